#!/usr/bin/env bash
# Builds the benchmarks with the release preset and runs the whole set: every figure is printed
# as `NAME ratio VALUE` or `NAME bytes VALUE`, then each against its target. Then, when Wine is
# installed, the same for the real DLL under Wine (bench/wine/run-wine-benchmarks.sh). Exits
# non-zero when a target is missed or a figure could not be measured on either platform.
#
# usage: bench/run-benchmarks.sh [--host-only] [BENCHMARK_OPTION]...
#        (the options go to the host's benchmark program, for instance
#        --benchmark_filter=request to run a part of its set; QUARNFD_WINE_ROUNDS sets the
#        rounds under Wine, 5 when unset)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root" || exit 2
wine=1
if [ "${1:-}" = "--host-only" ]; then
    wine=0
    shift
fi

cmake --preset release >/dev/null || exit 2
cmake --build --preset release --target quarnfd_bench -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null ||
    exit 2
"$root/build/release/bench/quarnfd_bench" "$@"
host=$?

status=$host
if [ "$wine" -eq 1 ] && command -v wine >/dev/null 2>&1; then
    echo
    echo "under Wine, the real DLL against the kernel stand-in:"
    bench/wine/run-wine-benchmarks.sh "${QUARNFD_WINE_ROUNDS:-5}"
    under_wine=$?
    [ "$status" -eq 0 ] && status=$under_wine
elif [ "$wine" -eq 1 ]; then
    echo "Wine is not installed: the figures under Wine were not measured"
fi
exit "$status"
