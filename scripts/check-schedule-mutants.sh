#!/usr/bin/env bash
# Proves that the schedule exploration finds the faults in tests/schedules/mutants: each patch is
# applied to a scratch copy of this tree, whose release build of the exploration must then fail
# the scenarios the patch's first line names. Prints, per fault, the schedule that found it.
#   scripts/check-schedule-mutants.sh [PATCH...]     (default: every patch there)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
scratch=${MUTANT_SCRATCH:-${TMPDIR:-/tmp}/quarnfd-schedule-mutants}
mkdir -p "$scratch"

patches=("$@")
[ ${#patches[@]} -gt 0 ] || patches=(tests/schedules/mutants/*.patch)

# The tree as it is now, tracked and new files alike. The build directory stays between runs; the
# copy keeps the files' times, so those that an earlier run patched are marked changed.
rm -rf "$scratch/tree"
mkdir -p "$scratch/tree"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$scratch/tree"
touch "$scratch/patched"
sed -n 's|^+++ b/||p' "${patches[@]}" >>"$scratch/patched"
sort -u "$scratch/patched" -o "$scratch/patched"
(cd "$scratch/tree" && xargs -r touch <"$scratch/patched")
cmake -S "$scratch/tree" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release >/dev/null

missed=0
for patch in "${patches[@]}"; do
    name=$(basename "$patch" .patch)
    filter=$(sed -n '1s/^Found by: //p' "$patch")
    [ -n "$filter" ] || { echo "$name: its first line names no scenarios (Found by: FILTER)"; exit 2; }
    patch -s -d "$scratch/tree" -p1 <"$patch"
    cmake --build "$scratch/build" -j 4 --target schedules_tests >/dev/null
    log="$scratch/$name.log"
    if "$scratch/build/tests/schedules/schedules_tests" --gtest_filter="$filter" >"$log" 2>&1; then
        echo "$name: NOT FOUND by $filter"
        missed=1
    else
        found=$(grep -m1 -oE '^seed [0-9]+ \(schedule [0-9]+ run\)|first schedule \(seed 0\)|^controlled run: strategy [a-z]+, seed [0-9]+' "$log" || true)
        # A failed check names its scenario; a run the scheduler ends stops in the last one begun.
        scenario=$(grep -m1 -oE '^\[  FAILED  \] [^ ]+' "$log" || grep -oE '^\[ RUN      \] [^ ]+' "$log" | tail -1)
        scenario=${scenario##* }
        echo "$name: found in ${scenario%,}, ${found:-see $log}"
    fi
    patch -s -R -d "$scratch/tree" -p1 <"$patch"
done
exit $missed
