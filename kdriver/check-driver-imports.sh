#!/usr/bin/env bash
# Fails unless every function the driver imports is one that Wine's kernel DLLs really
# implement. Wine exports some kernel functions only as stubs that kill winedevice.exe when
# called; its PE builds keep a __wine_stub_NAME symbol for each of those, which is how they are
# told apart here. Usage: check-driver-imports.sh DRIVER.sys [WINE_PE_DIR]
set -euo pipefail

driver=$1
wine_pe_dir=${2:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
objdump=x86_64-w64-mingw32-objdump
nm=x86_64-w64-mingw32-nm

# "DLL function" lines from the import tables of a PE file.
imports_of() {
    "$objdump" -p "$1" | awk '
        /^\tDLL Name: / { dll = tolower($3); next }
        dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print dll, $3; next }
        /^$/ { dll = "" }'
}

exports_of() {
    "$objdump" -p "$1" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
        on && /^$/ { on = 0 }
        on { sub(/^\t\[ *[0-9]+\] /, ""); print }'
}


failures=0
imports=$(imports_of "$driver")
if [[ -z $imports ]]; then
    echo "check-driver-imports: no imports found in $driver" >&2
    exit 1
fi
for dll in $(awk '{ print $1 }' <<<"$imports" | sort -u); do
    pe=$(find "$wine_pe_dir" -maxdepth 1 -iname "$dll" -print -quit)
    if [[ -z $pe ]]; then
        echo "check-driver-imports: $dll is not one of Wine's DLLs in $wine_pe_dir" >&2
        failures=$((failures + 1))
        continue
    fi
    symbols=$("$nm" "$pe")
    if ! grep -q ' __wine_spec_unimplemented_stub$' <<<"$symbols"; then
        echo "check-driver-imports: $pe has no stub symbols, so its stubs cannot be told apart" >&2
        failures=$((failures + 1))
        continue
    fi
    exports=$(exports_of "$pe")
    stubs=$(sed -n 's/.* __wine_stub_//p' <<<"$symbols")
    for function in $(awk -v dll="$dll" '$1 == dll { print $2 }' <<<"$imports"); do
        if ! grep -qxF "$function" <<<"$exports"; then
            echo "check-driver-imports: $dll does not export $function" >&2
            failures=$((failures + 1))
        elif grep -qxF "$function" <<<"$stubs"; then
            echo "check-driver-imports: $dll!$function is only a stub in Wine" >&2
            failures=$((failures + 1))
        fi
    done
done
if ((failures > 0)); then
    exit 1
fi
echo "check-driver-imports: $(wc -l <<<"$imports") imports of $(basename "$driver") are implemented by Wine"
