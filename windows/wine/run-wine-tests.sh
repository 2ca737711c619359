#!/bin/sh
# Runs the 32-bit test host against quarnfdapi.dll under Wine, in a fresh 64-bit prefix of its
# own (a 32-bit process there runs under WOW64, as on 64-bit Windows). Headless; the prefix's
# server is ended and the prefix removed on every way out.
#
# usage: run-wine-tests.sh BUILD_DIR      (the windows preset's build folder)
set -eu

build=$(cd "${1:?usage: run-wine-tests.sh BUILD_DIR}" && pwd)
for file in quarnfdapi.dll quarnfd_wine_host.exe drv/quarninstfd.exe; do
    [ -f "$build/$file" ] || { echo "run-wine-tests: $build/$file is missing" >&2; exit 1; }
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quarnfd-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
end_prefix() {
    WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
    rm -rf "$prefix"
}
trap end_prefix EXIT
trap 'exit 130' INT TERM

timeout 180 wineboot -i > "$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log" >&2; rm -f "$prefix.boot.log"; exit 1; }
rm -f "$prefix.boot.log"
timeout 60 wineserver -w

# The host's folder, as a product would install it: the DLL beside the host, the installer in drv\.
host_dir="$prefix/drive_c/quarnfd-host"
mkdir -p "$host_dir/drv"
cp "$build/quarnfdapi.dll" "$build/quarnfd_wine_host.exe" "$host_dir/"
cp "$build/drv/quarninstfd.exe" "$host_dir/drv/"

# A local time zone far from UTC, so that a log name built from local time shows.
TZ=Pacific/Kiritimati timeout 240 wine 'C:\quarnfd-host\quarnfd_wine_host.exe'
