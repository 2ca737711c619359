#!/bin/sh
# The kernel-driver stage: the real quarnfdapi.dll, from a 32-bit host under WOW64, against the
# kernel stand-in loaded by Wine's winedevice.exe. Builds the driver and the 32-bit shared
# behavioural suite, makes a fresh 64-bit prefix, installs the driver's service with the 64-bit
# sc, runs the suite (which starts and stops the service itself) and ends the prefix's server on
# every way out. Prints the suite's output and closes with "N passed, M failed"; exits non-zero
# on any failure.
#
# usage: kdriver/run-wine-driver-stage.sh [GTEST_OPTION]...
#        (from anywhere; builds in build/kdriver and build/windows; the options go to the suite;
#        QUARNFD_SUITE_TIMEOUT, in seconds, replaces the suite's time limit of 420)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

. windows/wine/prefix.sh
. kdriver/standin-prefix.sh
standin_toolchain /usr/src/googletest/googletest/CMakeLists.txt=googletest
build_kernel_standin build/kdriver
echo "kdriver: $quiet_last_line"
build_windows_targets shared_behaviour_wine

make_wine_prefix quarnfd-kdriver
install_kernel_standin build/kdriver

copy_built_files build/windows quarnfd-suite quarnfdapi.dll shared_behaviour_wine.exe

output="$WINEPREFIX/suite-output.txt"
status=0
suite_timeout=${QUARNFD_SUITE_TIMEOUT:-420}
timeout "$suite_timeout" wine 'C:\quarnfd-suite\shared_behaviour_wine.exe' --gtest_color=no "$@" > "$output" 2>&1 ||
    status=$?
tr -d '\r' < "$output"
[ "$status" -eq 124 ] && echo "kdriver: the suite did not end within $suite_timeout s" >&2
awk '/^\[==========\] [0-9]+ tests? from .* ran/ { ran = $2 }
     /^\[  PASSED  \] [0-9]+ test/ { passed = $4 }
     END { printf "%d passed, %d failed\n", passed, ran - passed }' "$output" | tr -d '\r'
exit "$status"
