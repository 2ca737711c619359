#!/bin/sh
# Runs the 32-bit test host against quarnfdapi.dll under Wine, in a fresh 64-bit prefix of its
# own (prefix.sh).
#
# usage: run-wine-tests.sh BUILD_DIR      (the windows preset's build folder)
set -eu

build=$(cd "${1:?usage: run-wine-tests.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/prefix.sh"
# The host's folder, as a product would install it: the DLL beside the host, the installer in drv\.
programs="quarnfdapi.dll quarnfd_wine_host.exe drv/quarninstfd.exe"
require_built run-wine-tests "$build" $programs

make_wine_prefix quarnfd-wine
copy_built_files "$build" quarnfd-host $programs

# Local time 5:30 ahead of UTC (a POSIX zone, no time zone data needed), so that a log name
# built from local time shows.
TZ=QRN-5:30 timeout 240 wine 'C:\quarnfd-host\quarnfd_wine_host.exe'
