#!/bin/sh
# Writes the DLL's export list from the public header, so that every exported name is the one a
# Visual C++ host computes from the function's C++ signature.
#
# One translation unit takes the address of every function the header declares. clang, mangling
# the MSVC way, names the references as a Visual C++ host will look for them; mingw names them as
# the DLL defines them. Pairing the two by function name gives the linker's .def, whose lines
# alias each decorated name to mingw's symbol, so that only the decorated names are exported.
#
# usage: generate-exports.sh HEADER OUTDIR CLANGXX LLVM_NM MINGW_CXX MINGW_NM
# writes OUTDIR/export_references.cpp, OUTDIR/quarnfdapi-link.def (for the linker),
# OUTDIR/quarnfdapi.def (for hosts and the import library: decorated names only) and
# OUTDIR/quarnfdapi-mingw.def (for mingw-w64 hosts: mingw's names, imported by decorated name).
set -eu

header=$1 outdir=$2 clangxx=$3 llvm_nm=$4 mingw_cxx=$5 mingw_nm=$6
include_dir=$(dirname "$header")
mkdir -p "$outdir"

functions=$(grep -oE 'WINAPI +Ovix[A-Za-z0-9_]+ *\(' "$header" | sed -E 's/^WINAPI +//; s/ *\($//')
if [ -z "$functions" ]; then
    echo "generate-exports: no exported function found in $header" >&2
    exit 1
fi

references=$outdir/export_references.cpp
{
    echo "// Generated from $(basename "$header"): one reference to every exported function."
    echo "#include <$(basename "$header")>"
    echo "extern void* const quarnfdExportReferences[];"
    echo "void* const quarnfdExportReferences[] = {"
    for name in $functions; do
        echo "    reinterpret_cast<void*>(&$name),"
    done
    echo "};"
} > "$references.tmp"
mv "$references.tmp" "$references"

"$clangxx" --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 -D_X86_=1 \
    -isystem /usr/share/mingw-w64/include -I"$include_dir" \
    -c "$references" -o "$outdir/export_references.msvc.obj"
"$mingw_cxx" -DUNICODE -I"$include_dir" -c "$references" -o "$outdir/export_references.gnu.o"

# "?OvixInitialize@@YGKXZ" -> "OvixInitialize ?OvixInitialize@@YGKXZ"
"$llvm_nm" -u "$outdir/export_references.msvc.obj" | awk '{ print $NF }' | grep '^?Ovix' |
    sed -E 's/^\?([^@]+)@.*$/\1 &/' | sort > "$outdir/names.msvc"
# "__Z14OvixInitializev@0" -> "OvixInitialize _Z14OvixInitializev@0" (one underscore is the
# i386 symbol prefix, which .def files leave out)
"$mingw_nm" -u "$outdir/export_references.gnu.o" | awk '{ print $NF }' | grep '^__Z[0-9]*Ovix' |
    sed -E 's/^_//' |
    awk '{ match($0, /^_Z[0-9]+/); len = substr($0, 3, RLENGTH - 2) + 0;
           print substr($0, RLENGTH + 1, len), $0 }' | sort > "$outdir/names.gnu"

expected=$(echo "$functions" | sort -u | wc -l)
paired=$(join "$outdir/names.msvc" "$outdir/names.gnu" | wc -l)
if [ "$(wc -l < "$outdir/names.msvc")" -ne "$expected" ] ||
   [ "$(wc -l < "$outdir/names.gnu")" -ne "$expected" ] || [ "$paired" -ne "$expected" ]; then
    echo "generate-exports: $expected functions declared, but the MSVC and GNU names do not pair:" >&2
    join -a1 -a2 -e '(none)' -o 0,1.2,2.2 "$outdir/names.msvc" "$outdir/names.gnu" >&2
    exit 1
fi

{
    echo "LIBRARY quarnfdapi.dll"
    echo "EXPORTS"
    join "$outdir/names.msvc" "$outdir/names.gnu" | awk '{ printf "    \"%s\" = %s\n", $2, $3 }'
} > "$outdir/quarnfdapi-link.def"
{
    echo "LIBRARY quarnfdapi.dll"
    echo "EXPORTS"
    awk '{ printf "    %s\n", $2 }' "$outdir/names.msvc"
} > "$outdir/quarnfdapi.def"
# A host built with mingw-w64 refers to mingw's names; its import library imports each of them
# under the decorated name, as a Visual C++ host's does.
{
    echo "LIBRARY quarnfdapi.dll"
    echo "EXPORTS"
    join "$outdir/names.msvc" "$outdir/names.gnu" | awk '{ printf "    %s == %s\n", $3, $2 }'
} > "$outdir/quarnfdapi-mingw.def"
