#!/usr/bin/env bash
# Sets up, builds and runs every test: the host suites under the Release, ASan+UBSan and TSan
# presets, the Windows stage (the cross-built DLL, its checks, and the tests under Wine), the
# kernel-driver stage and the differential stage under Wine, and a short fuzzing run. Ends with
# the total of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
part=$(mktemp)
trap 'rm -f "$part"' EXIT
passed=0
failed=0

# Adds the counts of a part's closing line: ctest's summary or "[word: ]N passed, M failed".
count_part() {
  local line bad total
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$part" | tail -n 1 || true)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  else
    line=$(grep -E '^([a-z-]+: )?[0-9]+ passed, [0-9]+ failed$' "$part" | tail -n 1 || true)
    [ -n "$line" ] || { echo "test-all: no closing count in this part" >&2; exit 1; }
    line=${line#*: }
    bad=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
    total=$((${line%% passed*} + bad))
  fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

scripts/setup-host.sh

for preset in release asan tsan; do
  echo "== host build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs" | tee "$part"
  count_part
done

echo "== Windows stage"
windows/run-windows-stage.sh | tee "$part"
count_part

echo "== Wine stage with the kernel-mode stand-in driver"
kdriver/run-wine-driver-stage.sh | tee "$part"
count_part

echo "== Differential stage: the platform probe on the emulation and under Wine"
tests/differential/run-differential-stage.sh | tee "$part"
count_part

echo "== Fuzzing, bounded"
fuzz/run-fuzz.sh 60
passed=$((passed + 1))

# Every part has passed by now: a failing one stops the script.
echo "total: $passed passed, $failed failed"
