#!/usr/bin/env bash
# Sets up, builds and runs every test: the host suite under the Release, ASan+UBSan and TSan
# presets, then the Windows stage (the cross-built DLL, its checks, and the tests under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/setup-host.sh

for preset in release asan tsan; do
  echo "== host build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs"
done

echo "== Windows stage"
windows/run-windows-stage.sh

echo "== Wine stage with the kernel-mode stand-in driver"
kdriver/run-wine-driver-stage.sh
