#!/bin/sh
# Checks the built quarnfdapi.dll as a Windows loader and a Windows host will see it: a 32-bit
# DLL whose export table is exactly the published decorated names, whose imports are Windows
# system DLLs only (the trust service and the WOW64 redirection functions are looked up at run
# time, so they must not be imported), and which stays small once stripped. The host-facing .def
# and the import library must carry the same names.
#
# usage: check-dll.sh BUILD_DIR      (the windows preset's build folder)
# Prints one line per check and closes with "N passed, M failed"; exits non-zero on a failure.
set -u

build=${1:?usage: check-dll.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
dll=$build/quarnfdapi.dll
objdump=i686-w64-mingw32-objdump
strip=i686-w64-mingw32-strip
size_limit=163840  # 160 KiB
allowed_imports="kernel32.dll advapi32.dll shell32.dll ole32.dll msvcrt.dll"
runtime_lookups="GetSystemWow64DirectoryW Wow64DisableWow64FsRedirection Wow64RevertWow64FsRedirection"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/check.sh"

same_names() {  # same_names ACTUAL_FILE: the names equal the published list, whatever the order
    sort "$1" > "$work/actual.sorted"
    if ! diff "$work/expected" "$work/actual.sorted" > "$work/diff"; then
        echo "expected (<) and found (>) differ:"
        cat "$work/diff"
        return 1
    fi
}

grep -v '^#' "$here/expected-exports.txt" | sort > "$work/expected"

if ! [ -f "$dll" ] || ! "$objdump" -p "$dll" > "$work/headers" 2> "$work/objdump.err"; then
    echo "FAIL $dll is missing or not readable as a PE file"
    cat "$work/objdump.err" 2>/dev/null
    echo "0 passed, 1 failed"
    exit 1
fi

is_pe32_i386() {
    grep -q 'file format pei-i386' "$work/headers" || { echo "not pei-i386"; return 1; }
    grep -q '^Magic[[:space:]]*010b' "$work/headers" || { echo "not a PE32 optional header"; return 1; }
    sed -n '/^Characteristics/,/^$/p' "$work/headers" | grep -qx '[[:space:]]*DLL' || { echo "not a DLL"; return 1; }
}
check "quarnfdapi.dll is a PE32 i386 DLL" is_pe32_i386

# The names of the export table, from "[Ordinal/Name Pointer] Table" to the next blank line.
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/headers" |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' > "$work/exports"
check "export table names are exactly the $(wc -l < "$work/expected") published decorated names" \
    same_names "$work/exports"

only_named_exports() {  # no export reachable by ordinal alone
    count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' "$work/headers" | head -1)
    echo "export address table holds 0x$count entries for $(wc -l < "$work/exports") names"
    [ -n "$count" ] && [ $((0x$count)) -eq "$(wc -l < "$work/exports")" ]
}
check "every export has a name" only_named_exports

sed -n 's/^[[:space:]]*DLL Name: //p' "$work/headers" > "$work/imported_dlls"
only_system_dlls() {
    status=0
    while read -r name; do
        lower=$(echo "$name" | tr 'A-Z' 'a-z')
        case " $allowed_imports " in
            *" $lower "*) ;;
            *) echo "imports $name, which is not one of: $allowed_imports"; status=1 ;;
        esac
    done < "$work/imported_dlls"
    [ -s "$work/imported_dlls" ] || { echo "no import table found"; status=1; }
    return $status
}
check "imports only Windows system DLLs ($(tr '\n' ' ' < "$work/imported_dlls"| sed 's/ $//'))" only_system_dlls

no_import_of() {  # no_import_of DLL
    ! grep -qix "$1" "$work/imported_dlls" || { echo "$1 is imported"; return 1; }
}
check "does not import WINTRUST.dll (loaded at run time)" no_import_of wintrust.dll

# Imported function names: the lines under each "DLL Name:" of the import tables.
sed -n '/^The Import Tables/,/^The Export Tables/p' "$work/headers" |
    awk 'NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' > "$work/imported_functions"
for function in $runtime_lookups; do
    check "does not import $function (looked up at run time)" \
        sh -c '! grep -qx "$1" "$2" || { echo "$1 is imported"; exit 1; }' - "$function" "$work/imported_functions"
done

small_when_stripped() {
    "$strip" -o "$work/stripped.dll" "$dll" || return 1
    bytes=$(wc -c < "$work/stripped.dll")
    echo "stripped size $bytes bytes ($(( (bytes + 1023) / 1024 )) KiB), limit $size_limit"
    [ "$bytes" -le "$size_limit" ]
}
check "at most 160 KiB stripped" small_when_stripped
echo "    quarnfdapi.dll: $(cat "$work/detail")"

sed -n '/^EXPORTS/,$p' "$build/quarnfdapi.def" | sed '1d; s/^[[:space:]]*//; /^$/d' > "$work/def_names"
check "host .def lists the published names" same_names "$work/def_names"

llvm-nm "$build/quarnfdapi.lib" 2> "$work/nm.err" | sed -n 's/^.* T __imp_//p' > "$work/import_names"
check "import library quarnfdapi.lib resolves the published names" same_names "$work/import_names"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
