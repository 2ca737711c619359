#!/bin/sh
# The whole Windows stage: set up the toolchain when missing, build quarnfdapi.dll with the
# windows preset, check its exports, imports, size and PE flags, run the test host under Wine,
# check the SDK a host developer installs, and that a second checkout builds the same bytes.
# Exits non-zero on any failure; the last line is the stage's total "N passed, M failed".
#
# usage: windows/run-windows-stage.sh        (from anywhere; builds in build/windows)
#        JOBS=N sets the build's parallelism (by default the cores, at most 8)
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The SDK's checks also build with clang and lld-link; the package's test kit holds the kernel
# stand-in, which the build makes with the 64-bit cross-compiler.
. kdriver/standin-prefix.sh
standin_toolchain lld-link=lld zip=zip || exit 1
cmake --preset windows > "$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build --preset windows -j "$jobs" > "$log" 2>&1 || { cat "$log"; exit 1; }
: > "$log"

status=0
step() {  # step TITLE COMMAND...: runs one part, keeping its output for the total
    echo "== $1"
    shift
    { "$@"; echo $? > "$log.status"; } 2>&1 | tr -d '\r' | tee -a "$log"
    [ "$(cat "$log.status")" -eq 0 ] || status=1
    rm -f "$log.status"
}
step "quarnfdapi.dll: exports, imports, size" sh windows/check-dll.sh build/windows
step "quarnfdapi.dll under Wine" sh windows/wine/run-wine-tests.sh build/windows
step "ovixctl.exe under Wine" sh tools/ovixctl/check-windows.sh build/windows
step "SDK: package, CMake package, version resources, examples under Wine" \
    sh windows/sdk/check-sdk.sh build/windows
step "SDK: the same bytes from a checkout elsewhere" sh windows/check-reproducible.sh build/windows "$jobs"

awk '/^[0-9]+ passed, [0-9]+ failed$/ { p += $1; f += $3 } END { printf "windows: %d passed, %d failed\n", p, f }' "$log"
exit $status
