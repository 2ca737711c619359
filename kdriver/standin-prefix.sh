# Sourced by the stages that run 32-bit programs against the kernel stand-in under Wine, with
# windows/wine/prefix.sh: what each of them does before its own programs are built and run.
# A program then starts the service itself (kdriver/standin_service.h).
#
# usage: standin_toolchain [COMMAND_OR_PATH=PACKAGE]...   the cross-compilers, and what else
#        build_kernel_standin KDRIVER_BUILD_DIR              quarnfd.sys, quietly
#        build_windows_targets TARGET...                     the windows preset's, quietly
#        install_kernel_standin KDRIVER_BUILD_DIR            into the prefix made last
# and $jobs, the builds' parallelism: JOBS when set, else the cores, at most 8.

jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}
case $jobs in '' | *[!0-9]* | 0) echo "JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
[ -n "${JOBS:-}" ] || [ "$jobs" -le 8 ] || jobs=8

standin_toolchain() {
    sh windows/setup-toolchain.sh \
        x86_64-w64-mingw32-gcc=gcc-mingw-w64-x86-64-win32 \
        x86_64-w64-mingw32-g++=g++-mingw-w64-x86-64-win32 "$@"
}

# quiet COMMAND...: prints the command's output only when it fails, and then exits with its
# code; the last line of a command that succeeded is left in quiet_last_line.
quiet() {
    quiet_output=$(mktemp)
    "$@" > "$quiet_output" 2>&1 || {
        quiet_status=$?
        cat "$quiet_output" >&2
        rm -f "$quiet_output"
        exit "$quiet_status"
    }
    quiet_last_line=$(tail -n 1 "$quiet_output")
    rm -f "$quiet_output"
}

build_kernel_standin() {
    quiet bash kdriver/build-driver.sh "$1"
}

build_windows_targets() {
    quiet cmake --preset windows
    quiet cmake --build --preset windows -j "$jobs" --target "$@"
}

install_kernel_standin() {
    copy_built_files "$1" windows/system32/drivers quarnfd.sys
    # The 64-bit sc: the 32-bit one would mark the service as a WOW64 one, which does not start.
    # Its exit code says little; the program reports a service it cannot open or start.
    timeout 60 /usr/lib/wine/wine64 sc create quarnfd type= kernel start= demand \
        binPath= 'C:\windows\system32\drivers\quarnfd.sys' > /dev/null
}
