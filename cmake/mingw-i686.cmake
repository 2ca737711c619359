# Cross-build for 32-bit Windows with Debian's mingw-w64 (posix threads flavour: the plain
# i686-w64-mingw32-g++ is the win32-threads one, where GCC's <mutex> and <thread> do not build).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
# For projects built along that enable C as well (GoogleTest for the Wine suite).
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
