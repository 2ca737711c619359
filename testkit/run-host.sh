#!/bin/sh
# Runs a 32-bit Windows host program under Wine against the quarnfd kernel stand-in: makes a
# 64-bit Wine prefix (a 32-bit program runs there under WOW64, as on 64-bit Windows), installs the
# stand-in's service, and runs the program through standin-session.exe, which scripts the
# stand-in, runs the program and prints what the stand-in saw. See README.txt beside this file.
#
# usage: run-host.sh [-s SCRIPT] [-t SECONDS] [-p PREFIX] PROGRAM.exe [ARGUMENT]...
#   -s SCRIPT   how the stand-in answers (README.txt); without it, its defaults
#   -t SECONDS  how long the program may run (60)
#   -p PREFIX   the Wine prefix to use and keep, made when missing; without it a fresh one in
#               the temporary folder, removed at the end
# Exits with the program's exit code; 2 when the session cannot be set up, the script is wrong
# or the program does not end in time; 3 when requests of the program were still pending in the
# stand-in after it ended.
set -u

kit=$(cd "$(dirname "$0")" && pwd)
usage() {
    echo "usage: run-host.sh [-s SCRIPT] [-t SECONDS] [-p PREFIX] PROGRAM.exe [ARGUMENT]..." >&2
    exit 2
}
script='' seconds=60 prefix=''
while getopts s:t:p: option; do
    case $option in
        s) script=$OPTARG ;;
        t) seconds=$OPTARG ;;
        p) prefix=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
case $seconds in '' | *[!0-9]*) usage ;; esac
[ -f "$1" ] || { echo "run-host: $1 is not a file" >&2; exit 2; }
[ -z "$script" ] || [ -f "$script" ] || { echo "run-host: $script is not a file" >&2; exit 2; }

# The 64-bit Wine: only its sc creates a kernel service that starts (the 32-bit one marks it
# WOW64).
wine64=${WINE64:-/usr/lib/wine/wine64}
for tool in wine wineboot wineserver winepath "$wine64"; do
    command -v "$tool" > /dev/null 2>&1 || {
        echo "run-host: $tool is missing; on Debian 12: dpkg --add-architecture i386 &&" \
            "apt-get update && apt-get install wine wine64 wine32:i386" >&2
        exit 2
    }
done

export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -n "$prefix" ]; then
    mkdir -p "$prefix" && WINEPREFIX=$(cd "$prefix" && pwd) || exit 2
    export WINEPREFIX
else
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quarnfd-testkit.XXXXXX") || exit 2
    export WINEPREFIX
    trap 'wineserver -k 2> /dev/null; rm -rf "$WINEPREFIX"' EXIT
    trap 'exit 130' INT TERM
fi

if ! [ -f "$WINEPREFIX/system.reg" ]; then
    timeout 180 wineboot -i > "$WINEPREFIX/boot.log" 2>&1 || {
        cat "$WINEPREFIX/boot.log" >&2
        echo "run-host: the Wine prefix $WINEPREFIX does not boot" >&2
        exit 2
    }
    # Until the first boot has settled, services may not be found yet.
    timeout 60 wineserver -w
fi
drivers=$WINEPREFIX/drive_c/windows/system32/drivers
mkdir -p "$drivers"
cp "$kit/quarnfd.sys" "$drivers/quarnfd.sys"
# sc's exit code says little (and the service may exist from an earlier run): the session
# reports a service it cannot open or start.
timeout 60 "$wine64" sc create quarnfd type= kernel start= demand \
    binPath= 'C:\windows\system32\drivers\quarnfd.sys' > /dev/null 2>&1

# The program and the script stay where they are, reached through Wine's Z: drive; the SDK's DLL
# is found on the PATH when none is beside the program.
program=$(winepath -w "$1")
shift
set -- "$program" "$@"
[ -z "$script" ] || set -- --script "$(winepath -w "$script")" "$@"
WINEPATH=$(winepath -w "$kit/../bin")
export WINEPATH
status=0
timeout $((seconds + 60)) wine "$kit/standin-session.exe" --timeout "$seconds" "$@" || status=$?
[ "$status" -ne 124 ] || echo "run-host: the session did not end" >&2
exit "$status"
