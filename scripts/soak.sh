#!/usr/bin/env bash
# Runs the churn of the shared behavioural suite for SECONDS on each platform named (all three
# when none is): "wine" is the real DLL under Wine against the kernel stand-in, "asan" and "tsan"
# the host build under AddressSanitizer and ThreadSanitizer. Prints, per platform, the calls
# made, the messages delivered, and the process's handles and private bytes at the start and the
# end (on the host build those are the emulated process's: its handle table and its heap), then
# whether the run passed. Exits non-zero when any run failed. Not part of the test command.
#
# usage: scripts/soak.sh SECONDS [wine|asan|tsan]...
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ] || {
  echo "usage: scripts/soak.sh SECONDS [wine|asan|tsan]..." >&2
  exit 2
}
seconds=$1
shift
platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(wine asan tsan)
for platform in "${platforms[@]}"; do
  case $platform in
    wine | asan | tsan) ;;
    *) echo "soak: unknown platform '$platform' (wine, asan or tsan)" >&2; exit 2 ;;
  esac
done

filter=Reliability.ChurnWhileMessagesFlowDeliversEveryMessageOnceInOrder
# Time for the build, the prefix and the checks around the churn, past the churn itself.
limit=$((seconds + 600))
failed=0
for platform in "${platforms[@]}"; do
  log=$(mktemp)
  status=0
  case $platform in
    wine)
      QUARNFD_SOAK_SECONDS=$seconds QUARNFD_SUITE_TIMEOUT=$limit \
        kdriver/run-wine-driver-stage.sh --gtest_filter="$filter" > "$log" 2>&1 || status=$?
      ;;
    asan | tsan)
      { cmake --preset "$platform" && cmake --build --preset "$platform" -j 6 \
          --target shared_behaviour_tests; } > "$log" 2>&1 || status=$?
      if [ "$status" -eq 0 ]; then
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 QUARNFD_SOAK_SECONDS=$seconds \
          timeout "$limit" "build/$platform/tests/shared_behaviour/shared_behaviour_tests" \
          --gtest_filter="$filter" > "$log" 2>&1 || status=$?
      fi
      ;;
  esac
  grep '^soak:' "$log" | sed "s/^soak:/$platform:/" || true
  if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' "$log"; then
    echo "$platform: passed"
  else
    echo "$platform: FAILED (exit $status); the end of its output:"
    tail -n 40 "$log"
    failed=1
  fi
  rm -f "$log"
done
exit "$failed"
