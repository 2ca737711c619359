#!/bin/sh
# Checks the SDK as a host developer gets it: cpack's ZIP and its file list; the packaged DLL
# stripped, small, and linked to its debug symbols; the import libraries as each toolchain's
# linker reads them; the CMake package as a fresh project finds it; the version resources as
# Windows reads them; and the examples, built from the unpacked ZIP alone with mingw-w64 and
# with clang and lld-link in MSVC mode, run under Wine against the kernel stand-in.
#
# usage: check-sdk.sh BUILD_DIR KDRIVER_BUILD_DIR
#        (the windows preset's build folder, and the folder where kdriver/build-driver.sh put
#        quarnfd.sys)
# Prints one line per check and closes with "N passed, M failed"; exits non-zero on a failure.
set -u

build=$(cd "${1:?usage: check-sdk.sh BUILD_DIR KDRIVER_BUILD_DIR}" && pwd)
kdriver=$(cd "${2:?usage: check-sdk.sh BUILD_DIR KDRIVER_BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
size_limit=163840  # 160 KiB

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
file_version=$(echo "$version.0.0.0" | cut -d. -f1-4)
top=quarnfdapi-$version-win32

work=$(mktemp -d)
. "$root/windows/check.sh"
. "$root/windows/wine/prefix.sh"
. "$root/kdriver/standin-prefix.sh"
# The prefix's clean-up joins this one only once make_wine_prefix has made it: before that,
# WINEPREFIX may name the user's own prefix.
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

same_text() {  # same_text EXPECTED_FILE ACTUAL_FILE
    diff "$1" "$2" > "$work/diff" && return 0
    echo "expected (<) and found (>) differ:"
    cat "$work/diff"
    return 1
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

give_up() {  # give_up DESCRIPTION [LOG]: a check the rest needs failed; ends the run
    echo "FAIL $1"
    [ $# -lt 2 ] || cat "$2"
    failed=$((failed + 1))
    finish
}

# ---- The package ------------------------------------------------------------------------------
zip=$build/package/$top.zip
rm -f "$zip"
if ! (cd "$build" && cpack -G ZIP) > "$work/cpack.log" 2>&1 || ! [ -f "$zip" ]; then
    give_up "cpack makes $top.zip" "$work/cpack.log"
fi
echo "PASS cpack makes $top.zip ($(wc -c < "$zip") bytes)"
passed=$((passed + 1))

cat > "$work/expected-files" << EOF
$top/LICENSE.txt
$top/README.txt
$top/bin/ovixctl.exe
$top/bin/quarnfdapi.dll
$top/bin/quarnfdapi.dll.debug
$top/bin/quarnfdapi.pdb
$top/examples/CMakeLists.txt
$top/examples/host_session.cpp
$top/examples/load_by_name.cpp
$top/examples/no_crt_entry.cpp
$top/examples/print.h
$top/include/quarnfdapi.h
$top/lib/cmake/quarnfdapi/quarnfdapiConfig.cmake
$top/lib/cmake/quarnfdapi/quarnfdapiConfigVersion.cmake
$top/lib/libquarnfdapi.dll.a
$top/lib/quarnfdapi.def
$top/lib/quarnfdapi.lib
EOF
cmake -E tar tf "$zip" | grep -v '/$' | sort > "$work/files"
check "the ZIP holds exactly the SDK's files" same_text "$work/expected-files" "$work/files"

(cd "$work" && cmake -E tar xf "$zip")
sdk=$work/$top
dll=$sdk/bin/quarnfdapi.dll

stripped_and_small() {
    i686-w64-mingw32-objdump -h "$dll" | awk '$2 ~ /^\.debug/ { print "debug section " $2; bad = 1 } END { exit bad }' || return 1
    i686-w64-mingw32-nm "$dll" 2>&1 | grep -q 'no symbols' || { echo "the DLL has a symbol table"; return 1; }
    bytes=$(wc -c < "$dll")
    echo "$bytes bytes ($(( (bytes + 1023) / 1024 )) KiB), limit $size_limit"
    [ "$bytes" -le "$size_limit" ]
}
check "bin/quarnfdapi.dll is stripped and at most 160 KiB" stripped_and_small
echo "    $(tail -n 1 "$work/detail")"

# objdump follows .gnu_debuglink only to a file whose checksum matches, as gdb does.
debug_symbols_linked() {
    i686-w64-mingw32-objdump --dwarf=follow-links -Wi "$dll" > "$work/dwarf" 2>&1
    grep -i 'warning' "$work/dwarf" && return 1
    grep -q 'loaded from .*/quarnfdapi.dll.debug)' "$work/dwarf" || { echo "no DWARF from quarnfdapi.dll.debug"; return 1; }
    grep -q 'DW_AT_name *:.*OvixInitialize' "$work/dwarf" || { echo "no debug entry for OvixInitialize"; return 1; }
}
check "bin/quarnfdapi.dll links to bin/quarnfdapi.dll.debug, which matches it and has its symbols" \
    debug_symbols_linked

# ---- Symbols for Windows debuggers --------------------------------------------------------------
# The DLL's CodeView entry names bin/quarnfdapi.pdb with the GUID and age that PDB carries, so a
# debugger loads it from beside the DLL; and the PDB maps each export into its function and a
# line of its source (the sources are recorded under C:\quarnfdapi\, the checkout's root).
codeview_names_packaged_pdb() {
    llvm-readobj --coff-debug-directory "$dll" > "$work/debug-directory" || return 1
    grep -q 'Type: CodeView' "$work/debug-directory" || { echo "no CodeView debug entry"; return 1; }
    name=$(sed -n 's/^ *PDBFileName: //p' "$work/debug-directory")
    [ "$name" = quarnfdapi.pdb ] || { echo "the CodeView entry names '$name'"; return 1; }
    # The GUID's first three fields are stored little-endian.
    guid=$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' "$work/debug-directory" |
        awk '{ print $4 $3 $2 $1 "-" $6 $5 "-" $8 $7 "-" $9 $10 "-" $11 $12 $13 $14 $15 $16 }')
    age=$(sed -n 's/^ *PDBAge: //p' "$work/debug-directory")
    llvm-pdbutil dump --summary "$sdk/bin/quarnfdapi.pdb" > "$work/pdb-summary" || return 1
    echo "CodeView entry: $name, GUID {$guid}, age $age"
    grep -q "GUID: {$guid}" "$work/pdb-summary" || { echo "bin/quarnfdapi.pdb has another GUID:"; cat "$work/pdb-summary"; return 1; }
    grep -q "Age: $age\$" "$work/pdb-summary" || { echo "bin/quarnfdapi.pdb has another age"; return 1; }
}
check "bin/quarnfdapi.dll's CodeView entry names bin/quarnfdapi.pdb, which matches it" codeview_names_packaged_pdb

exports_symbolized() {
    llvm-readobj --coff-exports "$dll" | awk '/Name: ./ { name = $2 } /RVA:/ && name != "" { print name, $2; name = "" }' \
        > "$work/export-addresses"
    [ -s "$work/export-addresses" ] || { echo "no exports"; return 1; }
    # Without the DWARF file beside it, so that the symbols can only come from the PDB.
    mkdir -p "$work/pdb-only"
    cp "$dll" "$sdk/bin/quarnfdapi.pdb" "$work/pdb-only/"
    status=0
    while read -r decorated rva; do
        plain=$(echo "$decorated" | sed 's/^?\([^@]*\)@.*/\1/')
        # One byte into the function.
        (cd "$work" && llvm-symbolizer --obj="$work/pdb-only/quarnfdapi.dll" --relative-address \
            "$(printf '0x%x' $((rva + 1)))") > "$work/symbol"
        function=$(sed -n 1p "$work/symbol") location=$(sed -n 2p "$work/symbol")
        file=${location%:*:*} line=${location#"$file":}
        line=${line%:*}
        source=$root/$(printf '%s' "${file#'C:\quarnfdapi\'}" | tr '\\' /)
        case $function in *"$plain"*) ;; *) printf '%s at %s: function %s\n' "$decorated" "$rva" "$function"; status=1; continue ;; esac
        case $file in 'C:\quarnfdapi\'*) ;; *) printf '%s at %s: source %s\n' "$decorated" "$rva" "$location"; status=1; continue ;; esac
        [ -f "$source" ] && [ "$line" -gt 0 ] && grep -q "WINAPI $plain(" "$source" ||
            { printf '%s at %s: %s is not where %s is defined\n' "$decorated" "$rva" "$location" "$plain"; status=1; }
        last="$decorated: $function, $location"
    done < "$work/export-addresses"
    printf '%s exports, the last %s\n' "$(wc -l < "$work/export-addresses")" "$last"
    return $status
}
check "bin/quarnfdapi.pdb gives every export's function and source line (llvm-symbolizer)" exports_symbolized
printf '    %s\n' "$(tail -n 1 "$work/detail")"

# ---- The import libraries, as each linker reads them -------------------------------------------
# A DLL that refers to every function of the packaged header, linked against one import library:
# its import table must name the packaged .def's names, all from quarnfdapi.dll.
sed -n '/^EXPORTS/,$p' "$sdk/lib/quarnfdapi.def" | sed '1d; s/^[[:space:]]*//; /^$/d' | sort > "$work/def-names"
references=$build/windows/exports/export_references.cpp
imports_of() {  # imports_of PE_FILE: the names it imports from quarnfdapi.dll, sorted
    llvm-readobj --coff-imports "$1" |
        awk '/Name: / { dll = tolower($2) } /Symbol: / && dll == "quarnfdapi.dll" { print $2 }' | sort
}
links_to_def_names() {  # links_to_def_names PE_FILE
    imports_of "$1" > "$work/imports"
    [ -s "$work/imports" ] || { echo "nothing imported from quarnfdapi.dll"; return 1; }
    same_text "$work/def-names" "$work/imports"
}
mingw_references() {
    i686-w64-mingw32-g++-posix -shared -nostdlib -I"$sdk/include" "$references" \
        "$sdk/lib/libquarnfdapi.dll.a" -o "$work/references-mingw.dll" || return 1
    links_to_def_names "$work/references-mingw.dll"
}
msvc_references() {
    clang++ --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 -D_X86_=1 \
        -isystem /usr/share/mingw-w64/include -I"$sdk/include" -c "$references" \
        -o "$work/references.obj" || return 1
    lld-link /nologo /dll /noentry /nodefaultlib /opt:noref /out:"$work/references-msvc.dll" \
        "$work/references.obj" "$sdk/lib/quarnfdapi.lib" || return 1
    links_to_def_names "$work/references-msvc.dll"
}
check "lib/libquarnfdapi.dll.a: GNU ld imports every function by its .def name" mingw_references
check "lib/quarnfdapi.lib: lld-link imports every function by its .def name" msvc_references

# ---- The CMake package, from fresh projects --------------------------------------------------
mingw_toolchain=$root/cmake/mingw-i686.cmake
msvc_toolchain=$here/clang-msvc-i686.cmake
mkdir -p "$work/probe"
cat > "$work/probe/CMakeLists.txt" << 'EOF'
cmake_minimum_required(VERSION 3.20)
project(find_quarnfdapi LANGUAGES CXX)
find_package(quarnfdapi 99 CONFIG QUIET)
message(STATUS "version 99 found: ${quarnfdapi_FOUND}")
find_package(quarnfdapi 1.0 CONFIG REQUIRED)
get_target_property(implib quarnfdapi::quarnfdapi IMPORTED_IMPLIB)
get_target_property(location quarnfdapi::quarnfdapi IMPORTED_LOCATION)
get_target_property(includes quarnfdapi::quarnfdapi INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "version ${quarnfdapi_VERSION}")
message(STATUS "implib ${implib}")
message(STATUS "location ${location}")
message(STATUS "includes ${includes}")
EOF
find_package_with() {  # find_package_with EXPECTED_IMPORT_LIBRARY CMAKE_ARGUMENT...
    implib=$1
    shift
    rm -rf "$work/probe/build"
    cmake -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$sdk" "$@" > "$work/probe.log" 2>&1 ||
        { cat "$work/probe.log"; return 1; }
    sed -n 's/^-- //p' "$work/probe.log" | grep -E '^(version|implib|location|includes)' > "$work/probe.out"
    cat > "$work/probe.expected" << EOF
version 99 found: 0
version $version
implib $sdk/lib/$implib
location $sdk/bin/quarnfdapi.dll
includes $sdk/include
EOF
    same_text "$work/probe.expected" "$work/probe.out"
}
check "find_package(quarnfdapi CONFIG) with mingw-w64: version $version, lib/libquarnfdapi.dll.a" \
    find_package_with libquarnfdapi.dll.a -DCMAKE_TOOLCHAIN_FILE="$mingw_toolchain"
check "find_package(quarnfdapi CONFIG) with clang in MSVC mode: version $version, lib/quarnfdapi.lib" \
    find_package_with quarnfdapi.lib -DCMAKE_TOOLCHAIN_FILE="$msvc_toolchain"
refuses_64_bit() {
    rm -rf "$work/probe/build"
    if cmake -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$sdk" \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++ > "$work/probe.log" 2>&1; then
        echo "a 64-bit project found the package"
        return 1
    fi
    grep -q "quarnfdapiConfig.cmake, version: $version (32bit)" "$work/probe.log" || { cat "$work/probe.log"; return 1; }
}
check "find_package(quarnfdapi CONFIG) turns a 64-bit project away" refuses_64_bit

# The examples, from the unpacked SDK alone.
build_examples() {  # build_examples NAME CMAKE_ARGUMENT...
    name=$1
    shift
    cmake -S "$sdk/examples" -B "$work/examples-$name" -DCMAKE_PREFIX_PATH="$sdk" \
        -DCMAKE_BUILD_TYPE=Release "$@" > "$work/examples-$name.log" 2>&1 &&
        cmake --build "$work/examples-$name" >> "$work/examples-$name.log" 2>&1 ||
        { cat "$work/examples-$name.log"; return 1; }
    imports_of "$work/examples-$name/host_session.exe" | grep -q '^?OvixInitialize@@YGKXZ$' ||
        { echo "host_session.exe does not import ?OvixInitialize@@YGKXZ from quarnfdapi.dll"; return 1; }
    [ -z "$(imports_of "$work/examples-$name/load_by_name.exe")" ] ||
        { echo "load_by_name.exe imports from quarnfdapi.dll"; return 1; }
}
check "examples build from the SDK with mingw-w64" build_examples mingw \
    -DCMAKE_TOOLCHAIN_FILE="$mingw_toolchain"
check "examples build from the SDK with clang and lld-link in MSVC mode" build_examples msvc \
    -DCMAKE_TOOLCHAIN_FILE="$msvc_toolchain" -DEXAMPLES_OWN_ENTRY_POINT=ON

# ---- Resources ---------------------------------------------------------------------------------
has_version_resource() {  # has_version_resource PE_FILE
    llvm-readobj --coff-resources "$1" > "$work/resources" || return 1
    grep -q 'Type: VERSIONINFO (ID 16)' "$work/resources" || { echo "no VERSIONINFO resource"; return 1; }
    grep -q 'Language: (ID 1033)' "$work/resources" || { echo "no U.S. English VERSIONINFO"; return 1; }
}
check "bin/quarnfdapi.dll has a VERSIONINFO resource (llvm-readobj)" has_version_resource "$dll"
check "bin/ovixctl.exe has a VERSIONINFO resource (llvm-readobj)" has_version_resource "$sdk/bin/ovixctl.exe"

# ---- Under Wine --------------------------------------------------------------------------------
checks=$build/sdk-checks
for program in version_probe.exe standin_session.exe; do
    [ -f "$checks/$program" ] || give_up "$checks/$program is missing"
done
[ -f "$kdriver/quarnfd.sys" ] || give_up "$kdriver/quarnfd.sys is missing"
booted=0
make_wine_prefix quarnfd-sdk > "$work/prefix.log" 2>&1 || booted=$?
# make_wine_prefix put its own clean-up alone on EXIT.
trap 'end_wine_prefix; rm -rf "$work"' EXIT
[ "$booted" -eq 0 ] || give_up "a Wine prefix boots" "$work/prefix.log"
install_kernel_standin "$kdriver"
drive_c=$WINEPREFIX/drive_c
cp -r "$sdk" "$drive_c/sdk"
cp "$checks/version_probe.exe" "$checks/standin_session.exe" "$drive_c/"
for name in mingw msvc; do
    mkdir -p "$drive_c/examples-$name"
    cp "$work/examples-$name"/*.exe "$work/examples-$name/quarnfdapi.dll" "$drive_c/examples-$name/" 2> /dev/null
done

wine_output() {  # wine_output OUTPUT_FILE EXPECTED_EXIT PROGRAM ARGUMENT...
    output=$1 expected_exit=$2
    shift 2
    code=0
    timeout 120 wine "$@" > "$output.raw" 2>&1 || code=$?
    tr -d '\r' < "$output.raw" > "$output"
    [ "$code" -eq "$expected_exit" ] && return 0
    echo "exit code $code, expected $expected_exit; output:"
    cat "$output"
    return 1
}

version_fields() {  # version_fields FILE_NAME TYPE DESCRIPTION
    cat > "$work/version.expected" << EOF
fixed file version $file_version
fixed product version $file_version
file type $2
translation 0409 1200
FileDescription: $3
FileVersion: $file_version
InternalName: ${1%.*}
LegalCopyright: Copyright (C) 2026 the quarnfdapi developers
OriginalFilename: $1
ProductName: quarnfdapi
ProductVersion: $version
EOF
    wine_output "$work/version.out" 0 'C:\version_probe.exe' "C:\\sdk\\bin\\$1" &&
        same_text "$work/version.expected" "$work/version.out"
}
check "GetFileVersionInfoW reads quarnfdapi.dll's version $file_version and its strings" \
    version_fields quarnfdapi.dll DLL "Client library of the quarnfd network filter driver"
check "GetFileVersionInfoW reads ovixctl.exe's version $file_version and its strings" \
    version_fields ovixctl.exe application "Command-line host of quarnfdapi"

ovixctl_version() {
    printf 'ovixctl %s\nquarnfdapi.dll file version %s\n' "$version" "$file_version" > "$work/ovixctl.expected"
    wine_output "$work/ovixctl.out" 0 'C:\sdk\bin\ovixctl.exe' --version &&
        same_text "$work/ovixctl.expected" "$work/ovixctl.out"
}
check "ovixctl --version shows its version and the loaded DLL's file version" ovixctl_version

# The stand-in lists two interfaces and holds one statistics message for the first reader.
cat > "$work/host_session.expected" << 'EOF'
driver version 1.0.0
2 interfaces
  {4F564958-0000-4000-8000-000000000001}  Ethernet  mtu 1500  mac 02:00:5E:4F:10:01  flags 0x00000000
  {4F564958-0000-4000-8000-000000000002}  Wi-Fi  mtu 1500  mac 02:00:5E:4F:10:02  flags 0x00000000
registered for notifications (mask before: 0x00000000)
echo sent: "hello from the example host"
blocked {4F564958-0000-4000-8000-000000000001}
notification: class 1, 48 bytes
notifications withdrawn
shut down cleanly
standin: 1 start and 1 stop requests, 0 pending reads, 0 held requests, 0 queued messages
EOF
cat > "$work/load_by_name.expected" << 'EOF'
resolved 5 functions by their decorated names
driver version 1.0.0
unloaded cleanly
standin: 0 start and 0 stop requests, 0 pending reads, 0 held requests, 1 queued messages
EOF
run_example() {  # run_example TOOLCHAIN EXAMPLE
    wine_output "$work/$2-$1.out" 0 'C:\standin_session.exe' "C:\\examples-$1\\$2.exe" &&
        same_text "$work/$2.expected" "$work/$2-$1.out"
}
for toolchain in mingw msvc; do
    for example in host_session load_by_name; do
        check "$example ($toolchain) under Wine against the kernel stand-in" \
            run_example "$toolchain" "$example"
    done
done

finish
