# Cross-build for 32-bit Windows with clang and lld on mingw-w64's sysroot and GCC's runtime
# (cmake/clang-mingw/): the same target and runtime as cmake/mingw-i686.cmake, plus the PDB
# and the CodeView debug entry that Windows debuggers read.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/clang-mingw/${MINGW_PREFIX}-clang++)
# For projects built along that enable C as well (GoogleTest for the Wine suite).
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/clang-mingw/${MINGW_PREFIX}-clang)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)
# GCC's libstdc++, libgcc and libssp, and the winpthreads that its threads and locks are built
# on (GCC names it by itself, clang does not; lld finds it wherever it stands on the line).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L/usr/lib/gcc/${MINGW_PREFIX}/12-posix -lpthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L/usr/lib/gcc/${MINGW_PREFIX}/12-posix -lpthread")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
