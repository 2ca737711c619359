#!/bin/sh
# Runs the 32-bit test host against quarnfdapi.dll under Wine, in a fresh 64-bit prefix of its
# own (prefix.sh).
#
# usage: run-wine-tests.sh BUILD_DIR      (the windows preset's build folder)
set -eu

build=$(cd "${1:?usage: run-wine-tests.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/prefix.sh"
# The host's folder, as a product would install it: the DLL beside the host, the installer in drv\.
programs="quarnfdapi.dll quarnfd_wine_host.exe drv/quarninstfd.exe trust-standin/wintrust.dll"
require_built run-wine-tests "$build" $programs

make_wine_prefix quarnfd-wine
copy_built_files "$build" quarnfd-host $programs

# A local user's links, through the Unix file system, at the repair log's names for every UTC
# second of the next two minutes, all to one victim file that the elevated repair must not touch.
host=$WINEPREFIX/drive_c/quarnfd-host
printf 'precious, must stay as it is' > "$host/victim.txt"
now=$(date -u +%s)
for offset in $(seq -2 120); do
    name=$(date -u -d "@$((now + offset))" +%-S%-M%-H%-d%-m%Y)
    ln -sf "$host/victim.txt" "$WINEPREFIX/drive_c/windows/temp/quarn-win-driverinstaller-$name.log"
done
timeout 120 wine 'C:\quarnfd-host\quarnfd_wine_host.exe' log-links
find "$WINEPREFIX/drive_c/windows/temp" -maxdepth 1 -type l -name 'quarn-win-driverinstaller-*' -delete

# Local time 5:30 ahead of UTC (a POSIX zone, no time zone data needed), so that a log name
# built from local time shows.
TZ=QRN-5:30 timeout 240 wine 'C:\quarnfd-host\quarnfd_wine_host.exe'

# Once more, with a stand-in trust service in place of Wine's that swaps the file it is asked to
# verify.
cp "$host/trust-standin/wintrust.dll" "$WINEPREFIX/drive_c/windows/syswow64/wintrust.dll"
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wintrust=n" timeout 120 wine 'C:\quarnfd-host\quarnfd_wine_host.exe' trust-standin
