// Paired measurement: two sequences run in turn in short blocks on the same threads, so that
// whatever the machine does meanwhile (another program's burst, a change of clock speed, a move
// to another core) falls on both alike; the ratio of each pair of blocks is taken, and the
// median over the pairs is the benchmark's "ratio" counter.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include "probes.h"

#include <win32emu/windows.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Worker threads that run one block at a time, all together.
class Crew {
public:
    explicit Crew(int threads);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    int Size() const { return static_cast<int>(workers_.size()); }
    // Runs body(worker) on every worker at once and returns the wall time from the first
    // worker's start to the last one's end, in seconds.
    double Run(const std::function<void(int)>& body);

private:
    void Work(int worker);

    std::mutex lock_;
    std::condition_variable changed_;
    const std::function<void(int)>* body_ = nullptr;
    uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    Clock::time_point firstStart_;
    Clock::time_point lastEnd_;
    std::vector<std::thread> workers_;
};

// One side of a comparison: a block calls `operation(worker)` `perBlock` times in a row on each
// worker of the crew; a status other than 0 fails the benchmark. `before` and `after`, when
// set, run around each block on the benchmark's thread, outside the time.
struct Side {
    std::function<DWORD(int)> operation;
    std::function<void()> before;
    std::function<void()> after;
};

// Each iteration of the benchmark runs one block of each side, the order switching from one
// iteration to the next. Reports "ratio" (median of second / first over the pairs) and each
// side's median wall time per block operation ("first_ns", "second_ns"), which for a crew of
// n workers is the time n operations take together.
void ComparePaired(benchmark::State& state, Crew& crew, size_t perBlock, const Side& first,
                   const Side& second);

}  // namespace bench

#endif
