#!/usr/bin/env bash
# Builds the benchmarks with the release preset and runs the whole set: every figure is printed
# as `NAME ratio VALUE` or `NAME bytes VALUE`, then each against its target. Exits non-zero when
# a target is missed or a figure could not be measured. Extra arguments go to the benchmark
# program (for instance --benchmark_filter=request to run a part of the set).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quarnfd_bench -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
exec "$root/build/release/bench/quarnfd_bench" "$@"
