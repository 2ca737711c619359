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

. windows/wine/prefix.sh
. kdriver/standin-prefix.sh
standin_toolchain
build_kernel_standin build/kdriver
build_windows_targets quarnfd_wine_bench

make_wine_prefix quarnfd-bench

install_kernel_standin build/kdriver
copy_built_files build/windows quarnfd-bench quarnfdapi.dll quarnfd_wine_bench.exe

# The host's code, not that of a pipe's last command: the output goes through a file.
output="$WINEPREFIX/bench-output.txt"
status=0
timeout 1200 wine 'C:\quarnfd-bench\quarnfd_wine_bench.exe' "$@" > "$output" 2>&1 || status=$?
tr -d '\r' < "$output"
[ "$status" -eq 124 ] && echo "wine benchmarks: the run did not end within 1200 s" >&2
exit "$status"
