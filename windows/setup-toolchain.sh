#!/bin/sh
# Installs what the Windows stage needs from Debian's packages, when any of it is missing: the
# mingw-w64 cross-compiler and its runtime, clang and lld that build with it, the LLVM tools,
# and Wine with its 32-bit half. Silent when everything is there; installing needs root.
# Other stages add what they need as arguments, each COMMAND_OR_PATH=PACKAGE.
#
# usage: setup-toolchain.sh [COMMAND_OR_PATH=PACKAGE]...
set -eu

missing=""
want() {  # want COMMAND_OR_PATH PACKAGE
    command -v "$1" > /dev/null 2>&1 || [ -e "$1" ] || missing="$missing $2"
}
for extra in "$@"; do
    want "${extra%%=*}" "${extra#*=}"
done
want cmake cmake
want i686-w64-mingw32-g++-posix g++-mingw-w64-i686
want clang++ clang
want ld.lld lld
want llvm-nm llvm
want llvm-dlltool llvm
want wine wine
[ -x /usr/lib/wine/wine64 ] || missing="$missing wine64"
dpkg-query -W -f='${Status}\n' wine32:i386 2> /dev/null | grep -q 'install ok installed' ||
    missing="$missing wine32:i386"

[ -z "$missing" ] && exit 0

packages=$(echo "$missing" | tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
echo "windows stage: installing $packages"
if [ "$(id -u)" -ne 0 ]; then
    echo "windows stage: these packages are missing and installing them needs root" >&2
    exit 1
fi
case " $packages " in
    *":i386 "*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
# Another installer may hold the package lock for a while; wait for it instead of failing.
if ! { apt-get -o DPkg::Lock::Timeout=300 update -qq &&
       apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends $packages; } > "$log" 2>&1; then
    cat "$log" >&2
    echo "windows stage: installing $packages failed" >&2
    exit 1
fi
