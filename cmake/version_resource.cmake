# Windows file versions, all from the project's version: what Explorer's Details tab,
# GetFileVersionInfoW and Windows Installer's file-versioning rules read.
set(QUARNFD_COPYRIGHT "Copyright (C) 2026 the ${PROJECT_NAME} developers")

# quarnfd_version_resource(TARGET FILE_NAME DESCRIPTION): a VERSIONINFO resource for the DLL or
# program TARGET builds as FILE_NAME. The numeric versions have four parts, each 0 where the
# project's version has fewer.
function(quarnfd_version_resource target file_name description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(QUARNFD_FILE_TYPE VFT_DLL)
  else()
    set(QUARNFD_FILE_TYPE VFT_APP)
  endif()
  set(parts "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND parts 0)
    else()
      list(APPEND parts ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN parts "," QUARNFD_VERSION_COMMAS)
  list(JOIN parts "." QUARNFD_VERSION_DOTS)
  set(QUARNFD_FILE_DESCRIPTION "${description}")
  set(QUARNFD_ORIGINAL_FILENAME "${file_name}")
  get_filename_component(QUARNFD_INTERNAL_NAME "${file_name}" NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
