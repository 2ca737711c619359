#!/bin/sh
# Checks the built quarnfdapi.dll as a Windows loader and a Windows host will see it: a 32-bit
# DLL whose export table is exactly the published decorated names, whose imports are Windows
# system DLLs only (the trust service and the WOW64 redirection functions are looked up at run
# time, so they must not be imported), and which stays small once stripped. The host-facing .def
# and the import library must carry the same names. The DLL and ovixctl.exe carry the defences
# a binary scanner looks for: DEP, ASLR, no SEH handlers, and in the DLL a stack protector.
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
    # lld leaves ordinal 0 unused, with address 0: that exports nothing.
    llvm-readobj --coff-exports "$dll" |
        awk '/Export {/ { name = ""; rva = "" } /Name:/ { name = $2 } /RVA:/ { rva = $2 }
             /^}/ && rva != "0x0" { entries++; if (name == "") unnamed++ }
             END { printf "%d exported addresses, %d without a name\n", entries, unnamed; exit unnamed > 0 || entries == 0 }'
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

# ---- The PE as a Windows loader and a binary scanner read it ---------------------------------
# For the DLL and the command-line host that ship. 32-bit images have no high-entropy ASLR, and
# lld writes no load configuration for mingw-w64 (its runtime has none to fill), so there is no
# SafeSEH table and no control flow guard: the SEH stance is "no handlers", which Windows
# enforces by refusing any handler that claims to be in the image.
has_characteristic() {  # has_characteristic HEADERS_FILE NAME
    grep -q "IMAGE_DLL_CHARACTERISTICS_$2 " "$1" || { echo "IMAGE_DLL_CHARACTERISTICS_$2 is not set"; return 1; }
}
relocatable() {  # relocatable HEADERS_FILE
    has_characteristic "$1" DYNAMIC_BASE || return 1
    ! grep -q IMAGE_FILE_RELOCS_STRIPPED "$1" || { echo "the base relocations are stripped"; return 1; }
    [ $(($(sed -n 's/^ *BaseRelocationTableSize: //p' "$1"))) -gt 0 ] || { echo "no base relocation table"; return 1; }
}
registers_no_seh_handler() {  # registers_no_seh_handler HEADERS_FILE PE_FILE
    has_characteristic "$1" NO_SEH || return 1
    # A handler is registered by pushing the head of the thread's chain, fs:[0], and storing
    # the new frame there.
    llvm-objdump -d --no-show-raw-insn "$2" > "$work/code" || return 1
    ! grep -E '(, %fs:0$|push[lw]?[[:space:]]+%fs:0$)' "$work/code" || { echo "the code above registers an SEH frame"; return 1; }
}
for pe in quarnfdapi.dll ovixctl.exe; do
    llvm-readobj --file-headers "$build/$pe" > "$work/$pe.headers" 2>&1
    check "$pe: DEP (NX_COMPAT)" has_characteristic "$work/$pe.headers" NX_COMPAT
    check "$pe: ASLR (DYNAMIC_BASE, base relocations kept)" relocatable "$work/$pe.headers"
    check "$pe: no SEH handlers (NO_SEH set, no SEH frame in its code)" \
        registers_no_seh_handler "$work/$pe.headers" "$build/$pe"
done

# The stack protector's runtime is in the DLL (no libssp DLL is imported, as checked above), and
# its functions call its failure routine: found by the PDB's public symbols.
stack_protected() {
    llvm-pdbutil dump --publics "$build/quarnfdapi.pdb" > "$work/publics" || return 1
    location=$(grep -A1 '`___stack_chk_fail`' "$work/publics" | sed -n 's/.*addr = 0*\([0-9]*\):\([0-9]*\)$/\1 \2/p')
    [ -n "$location" ] || { echo "no ___stack_chk_fail in quarnfdapi.pdb"; return 1; }
    set -- $location
    llvm-readobj --sections "$dll" | sed -n 's/^ *VirtualAddress: //p' | sed -n "${1}p" > "$work/section"
    base=$(sed -n 's/^ *ImageBase: //p' "$work/quarnfdapi.dll.headers")
    target=$(printf '0x%x' $((base + $(cat "$work/section") + $2)))
    calls=$(grep -c "calll[[:space:]]*$target" "$work/code.dll")
    echo "___stack_chk_fail at $target, called from $calls places"
    [ "$calls" -gt 0 ]
}
llvm-objdump -d --no-show-raw-insn "$dll" > "$work/code.dll"
check "quarnfdapi.dll: stack protector linked in and called" stack_protected
echo "    quarnfdapi.dll: $(cat "$work/detail")"

sed -n '/^EXPORTS/,$p' "$build/quarnfdapi.def" | sed '1d; s/^[[:space:]]*//; /^$/d' > "$work/def_names"
check "host .def lists the published names" same_names "$work/def_names"

llvm-nm "$build/quarnfdapi.lib" 2> "$work/nm.err" | sed -n 's/^.* T __imp_//p' > "$work/import_names"
check "import library quarnfdapi.lib resolves the published names" same_names "$work/import_names"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
