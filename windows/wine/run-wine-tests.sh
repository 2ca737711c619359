#!/bin/sh
# Runs the 32-bit test host against quarnfdapi.dll under Wine, in a fresh 64-bit prefix of its
# own (prefix.sh).
#
# usage: run-wine-tests.sh BUILD_DIR      (the windows preset's build folder)
set -eu

build=$(cd "${1:?usage: run-wine-tests.sh BUILD_DIR}" && pwd)
for file in quarnfdapi.dll quarnfd_wine_host.exe drv/quarninstfd.exe; do
    [ -f "$build/$file" ] || { echo "run-wine-tests: $build/$file is missing" >&2; exit 1; }
done

. "$(dirname "$0")/prefix.sh"
make_wine_prefix quarnfd-wine
prefix=$WINEPREFIX

# The host's folder, as a product would install it: the DLL beside the host, the installer in drv\.
host_dir="$prefix/drive_c/quarnfd-host"
mkdir -p "$host_dir/drv"
cp "$build/quarnfdapi.dll" "$build/quarnfd_wine_host.exe" "$host_dir/"
cp "$build/drv/quarninstfd.exe" "$host_dir/drv/"

# Local time 5:30 ahead of UTC (a POSIX zone, no time zone data needed), so that a log name
# built from local time shows.
TZ=QRN-5:30 timeout 240 wine 'C:\quarnfd-host\quarnfd_wine_host.exe'
