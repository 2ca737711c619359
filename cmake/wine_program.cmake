# quarnfd_wine_program(NAME SOURCE...): a 32-bit program that a Wine stage runs, built only when
# a stage asks for it, into the build folder's top beside quarnfdapi.dll. It sees the library's
# sources, the tests and the kernel stand-in's headers, and carries its runtime linked in; the
# caller names the libraries it links against.
function(quarnfd_wine_program name)
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE)
  target_link_options(${name} PRIVATE -static)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
