// A request's round trip: OvixGetVersion against the platform sequence it wraps.
#include "bare_platform.h"
#include "bench_machine.h"
#include "benchmarks.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

namespace {

using VersionAnswer = BenchDriver::VersionAnswer;

constexpr double kMinTimeSeconds = 0.1;
constexpr int kRepetitions = 7;

void BareRequests(benchmark::State& state) {
    OVIX_VERSION version;
    for (auto _ : state) {
        if (DWORD status = BareGetVersion(Machine().BareDevice(), &version); status != 0) {
            state.SkipWithError(("bare version request: " + std::to_string(status)).c_str());
            break;
        }
    }
}

void LibraryRequests(benchmark::State& state, void* handle) {
    OVIX_VERSION version;
    for (auto _ : state) {
        if (DWORD status = OvixGetVersion(handle, &version); status != 0) {
            state.SkipWithError(("OvixGetVersion: " + std::to_string(status)).c_str());
            break;
        }
    }
}

void LibraryRequestsOnOwnHandle(benchmark::State& state) {
    LibraryHandle handle;
    LibraryRequests(state, handle.Get());
}

// The requesting handle is opened first: the others are opened after it, so that they all
// stand before it in the handle list.
void LibraryRequestsWithOthersOpen(benchmark::State& state, int others) {
    LibraryHandle handle;
    std::vector<LibraryHandle> otherHandles(others);
    LibraryRequests(state, handle.Get());
}

template <class Body>
benchmark::internal::Benchmark* Register(const std::string& name, VersionAnswer answer,
                                         Body body) {
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [answer, body](benchmark::State& state) {
                                            Machine().Driver().SetVersionAnswer(answer);
                                            body(state);
                                        })
        ->MinTime(kMinTimeSeconds)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
}

}  // namespace

void RegisterRequestBenchmarks() {
    const struct {
        const char* name;
        VersionAnswer answer;
    } kAnswers[] = {{"request_at_once", VersionAnswer::AtOnce},
                    {"request_later", VersionAnswer::FromOtherThread}};
    for (const auto& each : kAnswers) {
        Register(std::string(each.name) + "_bare", each.answer, BareRequests);
        Register(std::string(each.name) + "_library", each.answer, LibraryRequestsOnOwnHandle);
    }
    for (int threads : {1, 2, 4, 8}) {
        std::string name = "parallel_" + std::to_string(threads);
        Register(name + "_bare", VersionAnswer::AtOnce, BareRequests)->Threads(threads);
        Register(name + "_library", VersionAnswer::AtOnce, LibraryRequestsOnOwnHandle)
            ->Threads(threads);
    }
    for (int others : {0, 64, 1024}) {
        Register("request_with_" + std::to_string(others) + "_others", VersionAnswer::AtOnce,
                 [others](benchmark::State& state) {
                     LibraryRequestsWithOthersOpen(state, others);
                 });
    }
}

}  // namespace bench
