# What every Windows binary of the build shares.
#
# The PDB, the launcher and the flags below are clang's and lld's. A build folder configured
# before the windows preset moved to them keeps its old compiler in the cache.
if(NOT CMAKE_CXX_COMPILER MATCHES "/cmake/clang-mingw/")
  message(FATAL_ERROR "This build folder compiles with ${CMAKE_CXX_COMPILER}; the Windows build "
    "needs cmake/clang-mingw-i686.cmake. Configure it again: cmake --preset windows --fresh")
endif()

# Reproducible: two checkouts of one commit, wherever they are, built each in its own build
# folder, give the same bytes. No checkout's folder is written into objects, debug records or
# the PDB (cmake/clang-mingw/relative-paths), and lld's /Brepro makes the PE timestamps and the
# PDB's GUID a hash of the output instead of the clock (a symbol server still tells two builds
# apart by them).
foreach(step CXX_COMPILER C_COMPILER CXX_LINKER)
  set(CMAKE_${step}_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/clang-mingw/relative-paths ${PROJECT_SOURCE_DIR})
endforeach()
# The launcher sees the include folders only on the command line, not in a response file.
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
set(CMAKE_C_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
add_link_options(-Wl,-Xlink=-brepro)

# quarnfd_hardened_binary(TARGET): the loader's and the compiler's defences for a binary that
# ships. DEP and ASLR are lld's defaults for mingw-w64, named so a change of linker cannot drop
# them (high-entropy ASLR is for 64-bit images only). The stack protector's runtime, GCC's
# libssp, is linked in, so nothing but system DLLs is imported. "No SEH": no code in the image
# registers an SEH handler (i686 mingw-w64 unwinds with DWARF tables), so Windows may refuse
# any handler that claims to be in it; a SafeSEH table is no option, since lld makes one only
# when every object, GCC's runtime too, says which handlers it has.
set(QUARNFD_LIBSSP /usr/lib/gcc/i686-w64-mingw32/12-posix/libssp.a)
function(quarnfd_hardened_binary target)
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh)
  target_link_libraries(${target} PRIVATE ${QUARNFD_LIBSSP})
endfunction()
