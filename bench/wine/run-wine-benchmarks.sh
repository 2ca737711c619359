#!/bin/sh
# The benchmarks under Wine: builds the kernel stand-in and the 32-bit benchmark host, makes a
# fresh 64-bit prefix, installs the stand-in's service with the 64-bit sc, runs the host (which
# starts and stops the service itself) and ends the prefix's server on every way out. Prints the
# figures as `NAME ratio VALUE` and their targets; exits with the host's code (1: a target missed).
#
# usage: bench/wine/run-wine-benchmarks.sh [ROUNDS]
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=$(nproc 2> /dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

sh windows/setup-toolchain.sh \
    x86_64-w64-mingw32-gcc=gcc-mingw-w64-x86-64-win32 \
    x86_64-w64-mingw32-g++=g++-mingw-w64-x86-64-win32

log=$(mktemp)
quiet() {  # quiet COMMAND...: its output only when it fails
    "$@" > "$log" 2>&1 || { status=$?; cat "$log" >&2; rm -f "$log"; exit "$status"; }
}
quiet bash kdriver/build-driver.sh build/kdriver
quiet cmake --preset windows
quiet cmake --build --preset windows -j "$jobs" --target quarnfd_wine_bench
rm -f "$log"

. windows/wine/prefix.sh
make_wine_prefix quarnfd-bench

copy_built_files build/kdriver windows/system32/drivers quarnfd.sys
timeout 60 /usr/lib/wine/wine64 sc create quarnfd type= kernel start= demand \
    binPath= 'C:\windows\system32\drivers\quarnfd.sys' > /dev/null
copy_built_files build/windows quarnfd-bench quarnfdapi.dll quarnfd_wine_bench.exe

# The host's code, not that of a pipe's last command: the output goes through a file.
output="$WINEPREFIX/bench-output.txt"
status=0
timeout 1200 wine 'C:\quarnfd-bench\quarnfd_wine_bench.exe' "$@" > "$output" 2>&1 || status=$?
tr -d '\r' < "$output"
[ "$status" -eq 124 ] && echo "wine benchmarks: the run did not end within 1200 s" >&2
exit "$status"
