#!/bin/sh
# Builds the API fuzz target with clang (libFuzzer, ASan, UBSan) in build/fuzz and runs it on a
# copy of the seed corpus for a bounded time. Usage: fuzz/run-fuzz.sh [seconds] [extra libFuzzer
# options...]; the default is 60 seconds. Prints the executions run; exits non-zero on a finding.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARNFD_BUILD_FUZZ=ON -DQUARNFD_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target api_fuzzer -j"${FUZZ_BUILD_JOBS:-4}" >/dev/null

# The run adds what it finds to a working corpus, never to the seeds in the repository.
corpus="$build/corpus"
mkdir -p "$corpus" "$build/findings"
cp "$here/corpus/"* "$corpus/"
log="$build/fuzz.log"
status=0
# A hostile driver's byte count can make the library ask the heap for up to 4 GiB in one block.
# In the DLL's 32-bit process that request fails and the call returns 8; here it succeeds
# without touching the pages. So one large request is no finding, while growth of the memory
# in use still is (the RSS limit).
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/api_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=4352 -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/findings/" \
    "$@" "$corpus" >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "api_fuzzer: ${executions:-0} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs"
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "api_fuzzer: a finding; the input that shows it is in $build/findings/" >&2
fi
exit "$status"
