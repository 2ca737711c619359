#!/bin/sh
# Writes the DLL's export list from the public header, so that every exported name is the one a
# Visual C++ host computes from the function's C++ signature.
#
# One translation unit takes the address of every function the header declares. clang, mangling
# the MSVC way, names the references as a Visual C++ host will look for them; mingw names them as
# the DLL defines them. Pairing the two by function name gives the linker's .def, whose lines
# alias each decorated name to mingw's symbol, so that only the decorated names are exported.
# The same references compiled as C, by both compilers, give the names a C host looks for
# (stdcall's _OvixInitialize@0): both import libraries import those under the decorated names too.
#
# usage: generate-exports.sh HEADER OUTDIR CLANGXX LLVM_NM MINGW_CXX MINGW_NM
# writes OUTDIR/export_references.cpp, OUTDIR/quarnfdapi-link.def (for the linker),
# OUTDIR/quarnfdapi.def (for hosts and the MSVC import library: decorated names only),
# OUTDIR/quarnfdapi-mingw.def (for mingw-w64 hosts: mingw's names and C's, imported by decorated
# name), OUTDIR/c-names/*.obj and their list OUTDIR/c-names.rsp (C's names, for the MSVC import
# library) and OUTDIR/export_references.c.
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
c_references=$outdir/export_references.c
{
    echo "/* Generated from $(basename "$header"): one reference to every exported function. */"
    echo "#include <$(basename "$header")>"
    echo "typedef void (*quarnfd_function)(void);"
    echo "extern const quarnfd_function quarnfdExportReferences[];"
    echo "const quarnfd_function quarnfdExportReferences[] = {"
    for name in $functions; do
        echo "    (quarnfd_function)&$name,"
    done
    echo "};"
} > "$c_references.tmp"
mv "$c_references.tmp" "$c_references"

"$clangxx" --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 -D_X86_=1 \
    -isystem /usr/share/mingw-w64/include -I"$include_dir" \
    -c "$references" -o "$outdir/export_references.msvc.obj"
"$mingw_cxx" -DUNICODE -I"$include_dir" -c "$references" -o "$outdir/export_references.gnu.o"
# The header is C99 as both compilers read it.
"$clangxx" -x c -std=c99 -pedantic-errors --target=i686-pc-windows-msvc -fgnuc-version=4.2.1 \
    -D_X86_=1 -isystem /usr/share/mingw-w64/include -I"$include_dir" \
    -c "$c_references" -o "$outdir/export_references.c.msvc.obj"
"$mingw_cxx" -x c -std=c99 -pedantic-errors -DUNICODE -I"$include_dir" \
    -c "$c_references" -o "$outdir/export_references.c.gnu.o"

# "?OvixInitialize@@YGKXZ" -> "OvixInitialize ?OvixInitialize@@YGKXZ"
"$llvm_nm" -u "$outdir/export_references.msvc.obj" | awk '{ print $NF }' | grep '^?Ovix' |
    sed -E 's/^\?([^@]+)@.*$/\1 &/' | sort > "$outdir/names.msvc"
# "__Z14OvixInitializev@0" -> "OvixInitialize _Z14OvixInitializev@0" (one underscore is the
# i386 symbol prefix, which .def files leave out)
"$mingw_nm" -u "$outdir/export_references.gnu.o" | awk '{ print $NF }' | grep '^__Z[0-9]*Ovix' |
    sed -E 's/^_//' |
    awk '{ match($0, /^_Z[0-9]+/); len = substr($0, 3, RLENGTH - 2) + 0;
           print substr($0, RLENGTH + 1, len), $0 }' | sort > "$outdir/names.gnu"

# "_OvixInitialize@0" -> "OvixInitialize OvixInitialize@0", from each compiler; they must agree.
c_names() {  # c_names NM OBJECT
    "$1" -u "$2" | awk '{ print $NF }' | grep '^_Ovix' | sed -E 's/^_//; s/^([^@]+)@.*$/\1 &/' | sort
}
c_names "$llvm_nm" "$outdir/export_references.c.msvc.obj" > "$outdir/names.c"
if ! c_names "$mingw_nm" "$outdir/export_references.c.gnu.o" | cmp -s - "$outdir/names.c"; then
    echo "generate-exports: clang and mingw-w64 name the header's functions differently in C" >&2
    exit 1
fi

expected=$(echo "$functions" | sort -u | wc -l)
paired=$(join "$outdir/names.msvc" "$outdir/names.gnu" | wc -l)
if [ "$(wc -l < "$outdir/names.msvc")" -ne "$expected" ] ||
   [ "$(wc -l < "$outdir/names.gnu")" -ne "$expected" ] || [ "$paired" -ne "$expected" ] ||
   [ "$(join "$outdir/names.msvc" "$outdir/names.c" | wc -l)" -ne "$expected" ]; then
    echo "generate-exports: $expected functions declared, but the MSVC, GNU and C names do not pair:" >&2
    join -a1 -a2 -e '(none)' -o 0,1.2,2.2 "$outdir/names.msvc" "$outdir/names.gnu" |
        join -a1 -a2 -e '(none)' -o 0,1.2,1.3,2.2 - "$outdir/names.c" >&2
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
# A C++ host built with mingw-w64 refers to mingw's names, and a C host to C's; the mingw-w64
# import library imports each of them under the decorated name, as a Visual C++ host's does.
{
    echo "LIBRARY quarnfdapi.dll"
    echo "EXPORTS"
    join "$outdir/names.msvc" "$outdir/names.gnu" | awk '{ printf "    %s == %s\n", $3, $2 }'
    join "$outdir/names.msvc" "$outdir/names.c" | awk '{ printf "    %s == %s\n", $3, $2 }'
} > "$outdir/quarnfdapi-mingw.def"
# For the MSVC import library, one object per function makes C's name and its __imp_ pointer weak
# aliases of the decorated ones, so that a C host imports what it calls and no more. llvm-dlltool
# can write such aliases too, but without the SafeSEH mark, and lld-link (as link.exe) refuses
# them in a /SAFESEH image, the default for 32-bit programs.
rm -rf "$outdir/c-names"
mkdir "$outdir/c-names"
: > "$outdir/c-names.rsp"
join "$outdir/names.msvc" "$outdir/names.c" | while read -r function decorated c_name; do
    {
        printf '\t.def "@feat.00"; .scl 3; .type 0; .endef\n\t.globl "@feat.00"\n"@feat.00" = 1\n'
        printf '\t.weak "_%s"\n"_%s" = "%s"\n' "$c_name" "$c_name" "$decorated"
        printf '\t.weak "__imp__%s"\n"__imp__%s" = "__imp_%s"\n' "$c_name" "$c_name" "$decorated"
    } > "$outdir/c-names/$function.s"
    # Without a timestamp in the object's header, so that the library is the same from any build.
    "$clangxx" --target=i686-pc-windows-msvc -mno-incremental-linker-compatible -c \
        -x assembler "$outdir/c-names/$function.s" -o "$outdir/c-names/$function.obj"
    echo "c-names/$function.obj" >> "$outdir/c-names.rsp"
done
