#!/bin/sh
# Checks the SDK as a host developer gets it: cpack's ZIP and its file list; the packaged DLL
# stripped, small, and linked to its debug symbols; the import libraries as each toolchain's
# linker reads them; the CMake package as a fresh project finds it; the version resources as
# Windows reads them; and, from the unpacked ZIP alone with mingw-w64 and with clang and lld-link
# in MSVC mode, the examples and fresh C and C++ projects, each run under Wine through the
# packaged test kit against the kernel stand-in, scripted.
#
# usage: check-sdk.sh BUILD_DIR      (the windows preset's build folder)
# Prints one line per check and closes with "N passed, M failed"; exits non-zero on a failure.
set -u

build=$(cd "${1:?usage: check-sdk.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
size_limit=163840  # 160 KiB

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
file_version=$(echo "$version.0.0.0" | cut -d. -f1-4)
top=quarnfdapi-$version-win32

work=$(mktemp -d)
. "$root/windows/check.sh"
. "$root/windows/wine/prefix.sh"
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
$top/CHANGELOG.md
$top/LICENSE.txt
$top/README.txt
$top/bin/WIRESHARK.txt
$top/bin/ovixctl.exe
$top/bin/quarnfd.lua
$top/bin/quarnfdapi.dll
$top/bin/quarnfdapi.dll.debug
$top/bin/quarnfdapi.pdb
$top/examples/CMakeLists.txt
$top/examples/c_host.c
$top/examples/clang-msvc-i686.cmake
$top/examples/host_session.cpp
$top/examples/load_by_name.cpp
$top/examples/no_crt_entry.c
$top/examples/print.h
$top/include/quarnfdapi.h
$top/lib/cmake/quarnfdapi/quarnfdapiConfig.cmake
$top/lib/cmake/quarnfdapi/quarnfdapiConfigVersion.cmake
$top/lib/libquarnfdapi.dll.a
$top/lib/quarnfdapi.def
$top/lib/quarnfdapi.lib
$top/testkit/README.txt
$top/testkit/quarnfd.sys
$top/testkit/run-host.sh
$top/testkit/standin-session.exe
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
        # One byte into the function. Its first instruction may belong to an inlined callee: the
        # last frame printed is the outermost, the export itself.
        (cd "$work" && llvm-symbolizer --obj="$work/pdb-only/quarnfdapi.dll" --relative-address \
            "$(printf '0x%x' $((rva + 1)))") | sed '/^$/d' | tail -n 2 > "$work/symbol"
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
# The references come as C++ and as C: both import libraries serve both languages' names.
references=$build/windows/exports/export_references
imports_of() {  # imports_of PE_FILE: the names it imports from quarnfdapi.dll, sorted
    llvm-readobj --coff-imports "$1" |
        awk '/Name: / { dll = tolower($2) } /Symbol: / && dll == "quarnfdapi.dll" { print $2 }' | sort
}
links_to_def_names() {  # links_to_def_names PE_FILE
    imports_of "$1" > "$work/imports"
    [ -s "$work/imports" ] || { echo "nothing imported from quarnfdapi.dll"; return 1; }
    same_text "$work/def-names" "$work/imports"
}
mingw_references() {  # mingw_references cpp|c
    i686-w64-mingw32-gcc-posix -shared -nostdlib -I"$sdk/include" "$references.$1" \
        "$sdk/lib/libquarnfdapi.dll.a" -o "$work/references-mingw-$1.dll" || return 1
    links_to_def_names "$work/references-mingw-$1.dll"
}
msvc_references() {  # msvc_references cpp|c
    clang --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 -D_X86_=1 \
        -isystem /usr/share/mingw-w64/include -I"$sdk/include" -c "$references.$1" \
        -o "$work/references-$1.obj" || return 1
    lld-link /nologo /dll /noentry /nodefaultlib /opt:noref /out:"$work/references-msvc-$1.dll" \
        "$work/references-$1.obj" "$sdk/lib/quarnfdapi.lib" || return 1
    links_to_def_names "$work/references-msvc-$1.dll"
}
for language in cpp c; do
    check "lib/libquarnfdapi.dll.a: GNU ld imports every function of a .$language host by its .def name" \
        mingw_references $language
    check "lib/quarnfdapi.lib: lld-link imports every function of a .$language host by its .def name" \
        msvc_references $language
done

# ---- The CMake package, from fresh projects --------------------------------------------------
mingw_toolchain=$root/cmake/mingw-i686.cmake
msvc_toolchain=$sdk/examples/clang-msvc-i686.cmake
mkdir -p "$work/probe"
cat > "$work/probe/CMakeLists.txt" << 'EOF'
cmake_minimum_required(VERSION 3.20)
# -DPROBE_LANGUAGE=C makes it a C project.
if(NOT PROBE_LANGUAGE)
  set(PROBE_LANGUAGE CXX)
endif()
project(find_quarnfdapi LANGUAGES ${PROBE_LANGUAGE})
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
for language in CXX C; do
    check "find_package(quarnfdapi CONFIG) in a $language project with mingw-w64: version $version, lib/libquarnfdapi.dll.a" \
        find_package_with libquarnfdapi.dll.a -DCMAKE_TOOLCHAIN_FILE="$mingw_toolchain" \
        -DPROBE_LANGUAGE=$language
    check "find_package(quarnfdapi CONFIG) in a $language project with clang in MSVC mode: version $version, lib/quarnfdapi.lib" \
        find_package_with quarnfdapi.lib -DCMAKE_TOOLCHAIN_FILE="$msvc_toolchain" -DPROBE_LANGUAGE=$language
done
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
    for program in host_session c_host; do
        imports_of "$work/examples-$name/$program.exe" | grep -q '^?OvixInitialize@@YGKXZ$' ||
            { echo "$program.exe does not import ?OvixInitialize@@YGKXZ from quarnfdapi.dll"; return 1; }
    done
    [ -z "$(imports_of "$work/examples-$name/load_by_name.exe")" ] ||
        { echo "load_by_name.exe imports from quarnfdapi.dll"; return 1; }
}
check "examples build from the SDK with mingw-w64" build_examples mingw \
    -DCMAKE_TOOLCHAIN_FILE="$mingw_toolchain"
check "examples build from the SDK with clang and lld-link in MSVC mode" build_examples msvc \
    -DCMAKE_TOOLCHAIN_FILE="$msvc_toolchain" -DEXAMPLES_OWN_ENTRY_POINT=ON

# Fresh projects, as a host developer starts one with the SDK alone: one source, valid C and
# C++, that asks the first interface's adapter for its link speed; built as C with CMake and with
# a plain compiler line, and as C++ with CMake, by both toolchains. Under Wine below, each runs
# through the test kit with the OID answer scripted.
fresh=$work/fresh
mkdir -p "$fresh/c" "$fresh/cpp"
cat > "$fresh/oid_host.c" << 'EOF'
#include <windows.h>
#include <quarnfdapi.h>

static void Say(const char* format, DWORD a, DWORD b) {
    char text[256];
    DWORD written = 0;
    const int length = wsprintfA(text, format, a, b);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)length, &written, NULL);
}

int main(void) {
    GUID ethernet = {0x4F564958, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    void* handle = NULL;
    DWORD speed = 0, written = 0, needed = 0, status;
    if ((status = OvixInitialize()) != 0 || (status = OvixOpenHandle(&handle)) != 0) {
        Say("start-up failed: %lu (%lu)\n", status, 0);
        return 1;
    }
    status = OvixQueryOid(handle, &ethernet, 0x00010107u, sizeof speed, &speed, &written, &needed);
    Say("query: status %lu, %lu bytes written\n", status, written);
    Say("link speed %lu x 100 bit/s, %lu more bytes needed\n", speed, needed);
    OvixCloseHandle(handle);
    OvixShutdown();
    return status == 0 ? 0 : 1;
}
EOF
cp "$fresh/oid_host.c" "$fresh/c/oid_host.c"
cp "$fresh/oid_host.c" "$fresh/cpp/oid_host.cpp"
for language in c cpp; do
    case $language in
        c) languages=C source=oid_host.c ;;
        cpp) languages=CXX source=oid_host.cpp ;;
    esac
    cat > "$fresh/$language/CMakeLists.txt" << EOF
cmake_minimum_required(VERSION 3.20)
project(fresh_$language LANGUAGES $languages)
find_package(quarnfdapi 1.0 CONFIG REQUIRED)
add_executable(oid_host $source)
target_link_libraries(oid_host PRIVATE quarnfdapi::quarnfdapi)
# mingw-w64: no runtime DLLs of the compiler beside the program.
if(MINGW)
  target_link_options(oid_host PRIVATE -static)
endif()
# Visual C++ mode without its runtime: the SDK's entry point, which is C.
if(OWN_ENTRY_POINT)
  enable_language(C)
  target_sources(oid_host PRIVATE \${OWN_ENTRY_POINT})
endif()
EOF
done
printf '%s\n' '?OvixCloseHandle@@YGKPAX@Z' '?OvixInitialize@@YGKXZ' '?OvixOpenHandle@@YGKPAPAX@Z' \
    '?OvixQueryOid@@YGKPAXPAU_GUID@@KK0PAK2@Z' '?OvixShutdown@@YGKXZ' > "$fresh/imports.expected"
imports_what_it_calls() {  # imports_what_it_calls BUILD
    imports_of "$fresh/build-$1/oid_host.exe" > "$fresh/imports" &&
        same_text "$fresh/imports.expected" "$fresh/imports"
}
fresh_cmake() {  # fresh_cmake c|cpp TOOLCHAIN CMAKE_ARGUMENT...
    language=$1 name=$1-$2
    shift 2
    cmake -S "$fresh/$language" -B "$fresh/build-$name" -DCMAKE_PREFIX_PATH="$sdk" \
        "$@" > "$fresh/$name.log" 2>&1 &&
        cmake --build "$fresh/build-$name" >> "$fresh/$name.log" 2>&1 ||
        { cat "$fresh/$name.log"; return 1; }
    imports_what_it_calls "$name"
}
for language in c cpp; do
    check "a fresh .$language project (find_package) builds with mingw-w64" \
        fresh_cmake $language mingw -DCMAKE_TOOLCHAIN_FILE="$mingw_toolchain"
    check "a fresh .$language project (find_package) builds with clang and lld-link in MSVC mode" \
        fresh_cmake $language msvc -DCMAKE_TOOLCHAIN_FILE="$msvc_toolchain" \
        -DOWN_ENTRY_POINT="$sdk/examples/no_crt_entry.c"
done
fresh_plain() {  # fresh_plain TOOLCHAIN COMPILER_COMMAND...
    name=plain-$1
    shift
    mkdir -p "$fresh/build-$name"
    (cd "$fresh/build-$name" && "$@") && imports_what_it_calls "$name"
}
check "a fresh .c file builds with one mingw-w64 gcc line" fresh_plain mingw \
    i686-w64-mingw32-gcc -std=c99 -Wall -Werror -I"$sdk/include" "$fresh/oid_host.c" \
    "$sdk/lib/libquarnfdapi.dll.a" -o oid_host.exe
# mingw-w64's system import libraries carry no SafeSEH tables, hence /safeseh:no.
check "a fresh .c file builds with one clang line, linked by lld-link in MSVC mode" fresh_plain msvc \
    clang --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 -D_X86_=1 \
    -isystem /usr/share/mingw-w64/include -fno-stack-protector -std=c99 -Wall -Werror \
    -I"$sdk/include" -fuse-ld=lld -nostdlib -Wl,/nodefaultlib -Wl,/safeseh:no \
    "$fresh/oid_host.c" "$sdk/examples/no_crt_entry.c" "$sdk/lib/quarnfdapi.lib" \
    /usr/i686-w64-mingw32/lib/libkernel32.a /usr/i686-w64-mingw32/lib/libuser32.a -o oid_host.exe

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
[ -f "$checks/version_probe.exe" ] || give_up "$checks/version_probe.exe is missing"
booted=0
make_wine_prefix quarnfd-sdk > "$work/prefix.log" 2>&1 || booted=$?
# make_wine_prefix put its own clean-up alone on EXIT.
trap 'end_wine_prefix; rm -rf "$work"' EXIT
[ "$booted" -eq 0 ] || give_up "a Wine prefix boots" "$work/prefix.log"
drive_c=$WINEPREFIX/drive_c
cp -r "$sdk" "$drive_c/sdk"
cp "$checks/version_probe.exe" "$drive_c/"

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

# The programs run through the packaged test kit, in this prefix. The notification reader's
# requests are left out of the comparison: how many it makes, and when, is the threads' timing.
kit_output() {  # kit_output OUTPUT_FILE EXPECTED_EXIT SCRIPT PROGRAM
    code=0
    "$sdk/testkit/run-host.sh" -p "$WINEPREFIX" -s "$3" "$4" > "$1.raw" 2>&1 || code=$?
    tr -d '\r' < "$1.raw" | grep -v -e '^  read$' -e '^standin: [0-9]* requests$' > "$1"
    [ "$code" -eq "$2" ] && return 0
    echo "exit code $code, expected $2; output:"
    cat "$1.raw"
    return 1
}
cat > "$work/examples.script" << 'EOF'
# The first interface's link speed, 1 Gbit/s; a statistics message once the host listens.
oid 0x00010107 data 80969800
when-reading post 1 00000000000000000000000000000000
EOF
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
standin: the program exited with 0
  version
  interfaces
  start
  echo
  block
  stop
standin: 1 start and 1 stop requests, 0 pending reads, 0 held requests, 0 queued messages
EOF
cat > "$work/c_host.expected" << 'EOF'
driver version 1.0.0
2 interfaces
link speed of {4F564958-0000-4000-8000-000000000001}: 10000000 x 100 bit/s (4 bytes written)
shut down cleanly
standin: the program ended before script line 3 was played
standin: the program exited with 0
  version
  interfaces
  query-oid 0x00010107
standin: 0 start and 0 stop requests, 0 pending reads, 0 held requests, 0 queued messages
EOF
cat > "$work/load_by_name.expected" << 'EOF'
resolved 5 functions by their decorated names
driver version 1.0.0
unloaded cleanly
standin: the program ended before script line 3 was played
standin: the program exited with 0
  version
standin: 0 start and 0 stop requests, 0 pending reads, 0 held requests, 0 queued messages
EOF
run_example() {  # run_example TOOLCHAIN EXAMPLE
    kit_output "$work/$2-$1.out" 0 "$work/examples.script" "$work/examples-$1/$2.exe" &&
        same_text "$work/$2.expected" "$work/$2-$1.out"
}
for toolchain in mingw msvc; do
    for example in host_session c_host load_by_name; do
        check "$example ($toolchain) under Wine through the test kit" run_example "$toolchain" "$example"
    done
done

# The fresh projects' programs find the SDK's DLL through the kit, none being beside them. Each
# answer the stand-in is scripted with reaches the host: the data, and each count.
cat > "$work/fresh.script" << 'EOF'
oid 0x00010107 written 3 needed 7 data 80969800
EOF
cat > "$work/fresh.expected" << 'EOF'
query: status 0, 3 bytes written
link speed 10000000 x 100 bit/s, 7 more bytes needed
standin: the program exited with 0
  query-oid 0x00010107
standin: 0 start and 0 stop requests, 0 pending reads, 0 held requests, 0 queued messages
EOF
run_fresh() {  # run_fresh BUILD
    kit_output "$work/fresh-$1.out" 0 "$work/fresh.script" "$fresh/build-$1/oid_host.exe" &&
        same_text "$work/fresh.expected" "$work/fresh-$1.out"
}
for build in c-mingw c-msvc plain-mingw plain-msvc cpp-mingw cpp-msvc; do
    check "fresh project $build under Wine through the test kit, the OID answer scripted" run_fresh $build
done

# Without a script the stand-in does not support the OID; a denied request fails with the
# status the script names; a held one waits for its release and gets the answer as it stands
# then (had it not been held, it would have had the data).
cat > "$work/deny.script" << 'EOF'
deny query-oid 0xC0000022
EOF
: > "$work/unscripted.script"
cat > "$work/held.script" << 'EOF'
oid 0x00010107 data 80969800
hold query-oid
after 300 deny query-oid 0xC0000022
after 0 release query-oid
EOF
cat > "$work/unscripted.expected" << 'EOF'
query: status 50, 0 bytes written
EOF
cat > "$work/deny.expected" << 'EOF'
query: status 5, 0 bytes written
EOF
cp "$work/deny.expected" "$work/held.expected"
query_fails() {  # query_fails CASE
    kit_output "$work/$1.out" 1 "$work/$1.script" "$fresh/build-c-mingw/oid_host.exe" &&
        grep '^query:' "$work/$1.out" > "$work/$1.query" &&
        same_text "$work/$1.expected" "$work/$1.query"
}
check "the kit's stand-in answers an unscripted OID query with 50" query_fails unscripted
check "the kit's stand-in fails a denied request with the script's status" query_fails deny
check "the kit's stand-in holds a request until the script's timed release" query_fails held
bad_script() {
    printf 'oid 0x00010107 data 8096980\nhold read\n' > "$work/bad.script"
    kit_output "$work/bad.out" 2 "$work/bad.script" "$fresh/build-c-mingw/oid_host.exe" || return 1
    sed -n 's/^standin: .*bad.script \(line [0-9]*\): .*$/\1/p' "$work/bad.out" > "$work/bad.lines"
    printf 'line 1\nline 2\n' > "$work/bad.expected"
    same_text "$work/bad.expected" "$work/bad.lines"
}
check "a wrong script stops the kit before the program runs, naming each wrong line" bad_script

finish
