#!/bin/sh
# The differential stage: the platform probe, built against the emulation (release preset) and
# cross-built for Wine (windows preset), runs on both; under Wine its device cases reach the
# kernel stand-in. The two outputs are compared line by line: a line that differs fails unless
# allowed-differences.txt names its case, and an entry there whose case agrees fails too, so
# the list holds only what still differs. Closes with "differential: N passed, M failed".
#
# usage: tests/differential/run-differential-stage.sh   (from anywhere)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. windows/wine/prefix.sh
. kdriver/standin-prefix.sh
standin_toolchain
build_kernel_standin build/kdriver
build_windows_targets platform_probe_wine
quiet cmake --preset release
quiet cmake --build --preset release -j "$jobs" --target platform_probe

make_wine_prefix quarnfd-differential

# The prefix as the probe's emulated machine is set up: the driver's service with a text value,
# a file in the native system folder only, and the probe in its folder.
install_kernel_standin build/kdriver
timeout 60 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\quarnfd' /v ProbeText \
    /t REG_SZ /d hello /f /reg:64 > /dev/null
echo native > "$WINEPREFIX/drive_c/windows/system32/quarnfd-probe.txt"
mkdir -p "$WINEPREFIX/drive_c/quarnfd-probe"
cp build/windows/platform_probe_wine.exe "$WINEPREFIX/drive_c/quarnfd-probe/platform_probe.exe"

emulated="$WINEPREFIX/emulated.txt"
wine_output="$WINEPREFIX/wine.txt"
timeout 120 build/release/tests/differential/platform_probe > "$emulated" ||
    echo "differential: the emulated probe failed with $?" >&2
timeout 300 wine 'C:\quarnfd-probe\platform_probe.exe' < /dev/null 2>&1 | tr -d '\r' > "$wine_output" ||
    echo "differential: the probe under Wine failed" >&2

awk -v allowList=tests/differential/allowed-differences.txt '
    function name(line) { return substr(line, 1, index(line, ":") - 1) }
    BEGIN {
        while ((getline entry < allowList) > 0) {
            if (entry ~ /^#/ || entry ~ /^[ \t]*$/) continue
            split(entry, fields, /[ \t]+/)
            reason = substr(entry, length(fields[1]) + 1)
            sub(/^[ \t]+/, "", reason)
            allowed[fields[1]] = reason
        }
    }
    FNR == NR { emulated[name($0)] = $0; order[++count] = name($0); next }
    { wine[name($0)] = $0; if (!(name($0) in emulated)) order[++count] = name($0) }
    END {
        for (i = 1; i <= count; i++) {
            c = order[i]
            if (c in seen) continue
            seen[c] = 1
            same = (c in emulated) && (c in wine) && emulated[c] == wine[c]
            if (same && !(c in allowed)) { passed++; continue }
            if (same) {
                printf "STALE ALLOWANCE %s: both platforms agree now; remove its entry\n", c
                failed++
                continue
            }
            if (c in allowed) {
                printf "allowed %s: %s\n", c, allowed[c]
                passed++
                continue
            }
            printf "DIFFERS %s\n  emulation: %s\n  wine:      %s\n", c,
                (c in emulated) ? emulated[c] : "(no line)", (c in wine) ? wine[c] : "(no line)"
            failed++
        }
        for (c in allowed) {
            if (!(c in seen)) { printf "UNKNOWN ALLOWANCE %s: no such case\n", c; failed++ }
        }
        printf "differential: %d passed, %d failed\n", passed, failed
        exit failed != 0
    }' "$emulated" "$wine_output"
