// A request's round trip: OvixGetVersion against the platform sequence it wraps, measured in
// pairs of blocks (paired.h); and the pieces of what the library adds to it, each alone.
#include "bare_platform.h"
#include "bench_machine.h"
#include "benchmarks.h"
#include "library_side.h"
#include "paired.h"

#include "core/client_handle.h"
#include "core/library_state.h"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

namespace bench {

namespace {

using VersionAnswer = BenchDriver::VersionAnswer;

constexpr double kMinTimeSeconds = 0.4;
constexpr int kRepetitions = 5;

// Reports "ratio" (second / first), "first_ns" and "second_ns" (paired.h).
void ComparePaired(benchmark::State& state, Crew& crew, size_t perBlock, const Side& first,
                   const Side& second) {
    PairedBlocks blocks(crew, perBlock, first, second);
    for (auto _ : state) state.SetIterationTime(blocks.RunPair());
    if (blocks.Failure() != ERROR_SUCCESS) {
        state.SkipWithError(("an operation failed with " + std::to_string(blocks.Failure())).c_str());
        return;
    }
    state.counters["ratio"] = blocks.Ratio();
    state.counters["first_ns"] = blocks.FirstNanoseconds();
    state.counters["second_ns"] = blocks.SecondNanoseconds();
}

void BareAgainstLibrary(benchmark::State& state, VersionAnswer answer, int threads,
                        size_t perBlock) {
    Machine().Driver().SetVersionAnswer(answer);
    Crew crew(threads);
    LibraryHandles handles = OpenHandles(threads);
    ComparePaired(state, crew, perBlock, BareVersionSide(Machine().BareDevice()),
                  LibraryVersionSide(handles));
}

// The requesting handle is opened first, and the others after it, so that they all stand
// before it in the handle list; they are open only during the second side's blocks.
void AloneAgainstOthersOpen(benchmark::State& state, int others) {
    Machine().Driver().SetVersionAnswer(VersionAnswer::AtOnce);
    Crew crew(1);
    LibraryHandles requesting = OpenHandles(1);
    LibraryHandles otherHandles;
    Side withOthers = LibraryVersionSide(requesting);
    withOthers.before = [&] { otherHandles = OpenHandles(others); };
    withOthers.after = [&] { otherHandles.clear(); };
    ComparePaired(state, crew, 2000, LibraryVersionSide(requesting), withOthers);
}

void Register(const std::string& name, std::function<void(benchmark::State&)> body) {
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->MinTime(kMinTimeSeconds)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
}

// The pieces of the call frame (RunHandleCall) around the device request, each repeated alone on
// one open handle: a warm cache and an uncontended lock, so each is the least that piece costs.
// The argument checks: the call refused for a null output after them, before anything else.
void ArgumentChecks(benchmark::State& state) {
    LibraryHandles handles = OpenHandles(1);
    for (auto _ : state) benchmark::DoNotOptimize(OvixGetVersion(handles[0]->Get(), nullptr));
}

// The frame takes and drops the library lock twice: to reference the record and to release it.
void LockRoundTrips(benchmark::State& state) {
    for (auto _ : state) {
        for (int trip = 0; trip < 2; ++trip) {
            EnterCriticalSection(&quarnfd::g_state.lock);
            LeaveCriticalSection(&quarnfd::g_state.lock);
        }
    }
}

// Taken and given back under the lock, which the frame holds for both.
void Reference(benchmark::State& state) {
    LibraryHandles handles = OpenHandles(1);
    auto* record = static_cast<quarnfd::ClientHandle*>(handles[0]->Get());
    EnterCriticalSection(&quarnfd::g_state.lock);
    for (auto _ : state) {
        quarnfd::AddReference(record);
        quarnfd::ReleaseReference(record);
    }
    LeaveCriticalSection(&quarnfd::g_state.lock);
}

void HandleLookup(benchmark::State& state) {
    LibraryHandles handles = OpenHandles(1);
    void* handle = handles[0]->Get();
    EnterCriticalSection(&quarnfd::g_state.lock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        benchmark::DoNotOptimize(quarnfd::IsOpenHandle(handle));
    }
    LeaveCriticalSection(&quarnfd::g_state.lock);
}

}  // namespace

void RegisterRequestBenchmarks() {
    // Blocks of about a millisecond: long beside a block's start, short beside a burst of
    // another program's work.
    Register("request_at_once", [](benchmark::State& state) {
        BareAgainstLibrary(state, VersionAnswer::AtOnce, 1, 2000);
    });
    Register("request_later", [](benchmark::State& state) {
        BareAgainstLibrary(state, VersionAnswer::FromOtherThread, 1, 50);
    });
    for (int threads : {1, 2, 4, 8}) {
        Register("parallel_" + std::to_string(threads), [threads](benchmark::State& state) {
            BareAgainstLibrary(state, VersionAnswer::AtOnce, threads, 1000);
        });
    }
    for (int others : {64, 1024}) {
        Register("open_handles_" + std::to_string(others), [others](benchmark::State& state) {
            AloneAgainstOthersOpen(state, others);
        });
    }
    for (auto [name, body] : {std::pair{"request_piece_argument_checks", ArgumentChecks},
                              std::pair{"request_piece_lock_round_trips", LockRoundTrips},
                              std::pair{"request_piece_reference", Reference},
                              std::pair{"request_piece_handle_lookup", HandleLookup}}) {
        benchmark::RegisterBenchmark(name, body)->MinTime(0.1)->Repetitions(kRepetitions);
    }
}

}  // namespace bench
