#!/bin/sh
# Checks that the SDK builds byte for byte the same wherever the checkout is: copies this
# checkout's files to a folder at another path and depth, builds there with the windows preset
# only what the SDK ships, packs it, and compares each shipped file and the ZIP with the ones in
# BUILD_DIR (built from this checkout, and packed again here with the same date).
#
# usage: check-reproducible.sh BUILD_DIR [JOBS]   (the windows preset's build folder, already
#        built; JOBS for the second build, 2 unless given)
# Prints one line per file and closes with "N passed, M failed"; exits non-zero on a failure.
set -u

build=$(cd "${1:?usage: check-reproducible.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=package/quarnfdapi-$version-win32.zip
shipped="quarnfdapi.dll quarnfdapi.dll.debug quarnfdapi.pdb quarnfdapi.def quarnfdapi.lib
lib/libquarnfdapi.dll.a ovixctl.exe testkit/quarnfd.sys testkit/standin-session.exe $zip"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/check.sh"

# Both ZIPs carry the commit's date; the copy has no history to read it from.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

copy=$work/another/place/quarnfdapi
mkdir -p "$copy"
if ! (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --) |
        tar -xf - -C "$copy"; then
    echo "FAIL copying the checkout to $copy"
    echo "0 passed, 1 failed"
    exit 1
fi

# Only the shipped targets are built before packing (no test programs, no GoogleTest).
start=$(date +%s)
if ! { (cd "$copy" && cmake --preset windows -DQUARNFD_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON &&
        cmake --build build/windows -j "$jobs" --target quarnfdapi ovixctl testkit_driver standin_session &&
        cd build/windows && cpack -G ZIP) &&
       (cd "$build" && cpack -G ZIP); } > "$work/build.log" 2>&1; then
    echo "FAIL building and packing the copy, or packing $build again"
    tail -n 30 "$work/build.log"
    echo "0 passed, 1 failed"
    exit 1
fi
echo "    the second build and both packs took $(( $(date +%s) - start )) s"

same_bytes() {  # same_bytes FILE: FILE under BUILD_DIR and under the copy's build folder
    cmp "$build/$1" "$copy/build/windows/$1" || return 1
    echo "$(wc -c < "$build/$1") bytes"
}
for file in $shipped; do
    check "$file is the same byte for byte" same_bytes "$file"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
