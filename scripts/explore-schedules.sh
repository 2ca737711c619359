#!/usr/bin/env bash
# A longer schedule exploration than the test command's: every notification scenario under
# SCHEDULES controlled schedules (default 100000), starting at seed FIRST (default 1), on the
# release build. A failing schedule prints its report and the command that replays it.
#   scripts/explore-schedules.sh [SCHEDULES [FIRST]]
set -euo pipefail
cd "$(dirname "$0")/.."

schedules=${1:-100000}
first=${2:-1}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target schedules_tests >/dev/null
SCHEDULES=$schedules SCHEDULE_FIRST=$first build/release/tests/schedules/schedules_tests
