# CPack runs this on the ZIP it made: the ZIP is written again from the staged SDK so that it
# depends on nothing but the files' contents. CPack's own stores each file's access and change
# times and its owner, and lists folders in the order the file system gives them. Here every
# file and folder gets one time, SOURCE_DATE_EPOCH when set, else the commit's, and folders one
# mode whatever the umask (install() sets the files'); the entries come sorted, without owners
# or extra times (zip -X), their times written as UTC.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CMAKE_CURRENT_LIST_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR epoch STREQUAL "")
    set(epoch 315532800)  # 1980-01-01, the first day a ZIP can hold
  endif()
endif()

get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
foreach(zip ${CPACK_PACKAGE_FILES})
  file(REMOVE ${zip})
  execute_process(
    COMMAND sh -c "find \"$1\" -type d -exec chmod 755 {} + && find \"$1\" -exec touch -h -d \"@$2\" {} + &&
                   find \"$1\" | LC_ALL=C sort | TZ=UTC zip -X -q \"$3\" -@"
            - ${top} ${epoch} ${zip}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${zip} again")
  endif()
endforeach()
