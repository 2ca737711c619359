// The process heap alone: a block taken on one thread and freed on another, the notification
// hand-over's pattern, against one taken and freed on the same thread. The platform heap's front
// end takes a block back from another thread at about the cost of a local free.
#include "bare_platform.h"
#include "benchmarks.h"
#include "probes.h"
#include "statistics.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr size_t kBlocks = 1000;
constexpr SIZE_T kBlockBytes = 64;  // a notification message's

// Two threads that, in every round and both at once, free the blocks of the round before and take
// as many anew: either each its own, or crossed, one taking them all and the other freeing them
// all, as the notification reader takes every message and the dispatcher frees it. Both ways
// free and take the same blocks in a round; only the thread that frees a block differs.
class BlockExchange {
public:
    BlockExchange() {
        for (int thread = 0; thread < 2; ++thread) {
            batches_[(kSetUpRound + 1) % 2][thread].resize(kBlocks);
            for (void*& block : batches_[kSetUpRound % 2][thread] = std::vector<void*>(kBlocks))
                block = Take();
        }
        partner_ = std::thread([this] { RunPartner(); });
    }
    ~BlockExchange() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        partner_.join();
        for (const std::vector<void*>& batch : batches_[generation_ % 2])
            for (void* block : batch) Free(block);
    }
    BlockExchange(const BlockExchange&) = delete;
    BlockExchange& operator=(const BlockExchange&) = delete;

    // One round on both threads; returns the time both spent in it, summed, in seconds.
    double Round(bool crossed) {
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(lock_);
            crossed_ = crossed;
            generation = ++generation_;
            partnerSeconds_ = -1;
        }
        changed_.notify_all();
        const double seconds = Step(0, crossed, generation);
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return partnerSeconds_ >= 0; });
        return seconds + partnerSeconds_;
    }

private:
    static void* Take() {
        void* block = HeapAlloc(GetProcessHeap(), 0, kBlockBytes);
        if (block == nullptr) Die("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
        return block;
    }
    static void Free(void* block) {
        if (!HeapFree(GetProcessHeap(), 0, block)) Die("HeapFree", GetLastError());
    }

    // Uncrossed, each thread frees its own blocks of the last round, one by one, each followed
    // by a take. Crossed, as the notification reader and dispatcher do, the first thread only
    // takes, the blocks of both, and the second only frees, the first thread's of the last round.
    double Step(int thread, bool crossed, uint64_t generation) {
        std::vector<void*>(&last)[2] = batches_[(generation - 1) % 2];
        std::vector<void*>(&next)[2] = batches_[generation % 2];
        const Clock::time_point start = Clock::now();
        if (!crossed) {
            for (size_t i = 0; i < kBlocks; ++i) {
                Free(last[thread][i]);
                next[thread][i] = Take();
            }
        } else if (thread == 0) {
            for (std::vector<void*>& batch : next)
                for (void*& block : batch) block = Take();
        } else {
            for (const std::vector<void*>& batch : last)
                for (void* block : batch) Free(block);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    void RunPartner() {
        uint64_t done = kSetUpRound;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return stopping_ || generation_ != done; });
            if (stopping_) return;
            done = generation_;
            const bool crossed = crossed_;
            guard.unlock();
            const double seconds = Step(1, crossed, done);
            guard.lock();
            partnerSeconds_ = seconds;
            changed_.notify_all();
        }
    }

    // [round % 2][thread]: the blocks each thread took in the last two rounds.
    std::vector<void*> batches_[2][2];
    std::mutex lock_;
    std::condition_variable changed_;
    // The round whose blocks the constructor takes.
    static constexpr uint64_t kSetUpRound = 1;
    uint64_t generation_ = kSetUpRound;
    bool crossed_ = false;
    double partnerSeconds_ = 0;
    bool stopping_ = false;
    std::thread partner_;
};

// Each way runs two rounds in a row and only the second counts: the first still frees blocks
// the other way left. The two ways take turns, and the figure is the median of the ratios within
// the turns, as for the paired requests (paired.h).
void HeapFreeOnOtherThread(benchmark::State& state) {
    BlockExchange exchange;
    auto measure = [&](bool crossed) {
        exchange.Round(crossed);
        return exchange.Round(crossed);
    };
    enum { kSameThread, kOtherThread };
    Turns turns({[&] { return measure(false); }, [&] { return measure(true); }});
    for (auto _ : state) {
        double seconds = 0;
        turns.Run(&seconds);
        state.SetIterationTime(seconds);
    }
    // Per block: a free and a take on each of the two threads.
    constexpr double kNanosecondsPerBlock = 1e9 / (2 * kBlocks);
    state.counters["ratio"] = turns.TimeRatio(kOtherThread, kSameThread);
    state.counters["same_thread_ns"] = turns.MedianSeconds(kSameThread) * kNanosecondsPerBlock;
    state.counters["other_thread_ns"] = turns.MedianSeconds(kOtherThread) * kNanosecondsPerBlock;
}

}  // namespace

void RegisterHeapBenchmarks() {
    benchmark::RegisterBenchmark("heap_free_on_other_thread", HeapFreeOnOtherThread)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->UseManualTime();
}

}  // namespace bench
