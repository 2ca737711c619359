# Visual C++ mode without Visual C++: clang compiles for i686-pc-windows-msvc (MSVC mangling,
# ABI and import library format) and lld-link links. With no MSVC runtime on this machine the
# programs bring their own entry point (examples/no_crt_entry.c; -DEXAMPLES_OWN_ENTRY_POINT=ON
# for the examples), and the Windows declarations and system import libraries are mingw-w64's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(MINGW_ROOT /usr/i686-w64-mingw32)

# No exceptions, RTTI or stack cookies: each would need the runtime.
set(CMAKE_C_FLAGS_INIT
    "-fgnuc-version=4.2.1 -D_X86_=1 -isystem /usr/share/mingw-w64/include -fno-stack-protector")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -fno-exceptions -fno-rtti")
# No default libraries (the objects name the absent MSVC runtime); mingw-w64's import libraries
# carry no SafeSEH tables, which lld-link would otherwise demand.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib -Wl,/safeseh:no")
set(CMAKE_C_STANDARD_LIBRARIES "${MINGW_ROOT}/lib/libkernel32.a ${MINGW_ROOT}/lib/libuser32.a"
    CACHE STRING "System import libraries")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}" CACHE STRING "System import libraries")
# The compiler check links no program, which would need the runtime's entry point.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
