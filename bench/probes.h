// What the benchmarks' receivers (the library's callbacks and the bare loops) report to the
// benchmark thread. Both sides use the same probes, so their cost cancels out of every ratio.
#ifndef BENCH_PROBES_H
#define BENCH_PROBES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace bench {

using Clock = std::chrono::steady_clock;

// Counts deliveries; the benchmark thread sleeps until a total is reached, and only the
// delivery that reaches it pays for a wake-up.
class DeliveryCounter {
public:
    void Add() {
        uint64_t now = ++count_;
        if (now < target_.load()) return;
        std::lock_guard<std::mutex> guard(lock_);
        reached_.notify_all();
    }
    // False when the total was not reached within the time.
    bool WaitFor(uint64_t total, std::chrono::milliseconds timeout) {
        target_.store(total);
        std::unique_lock<std::mutex> guard(lock_);
        bool reached = reached_.wait_for(guard, timeout, [&] { return count_.load() >= total; });
        target_.store(kNoTarget);
        return reached;
    }
    uint64_t Count() const { return count_.load(); }

private:
    static constexpr uint64_t kNoTarget = std::numeric_limits<uint64_t>::max();
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> target_{kNoTarget};
    std::mutex lock_;
    std::condition_variable reached_;
};

// The moment a receiver was entered, handed to the benchmark thread; the hand-over itself
// happens after the time was taken.
class EntryProbe {
public:
    void Enter() {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        enteredAt_ = now;
        entered_ = true;
        changed_.notify_all();
    }
    // The time of the next entry; false when none came within the time.
    bool WaitForEntry(std::chrono::milliseconds timeout, Clock::time_point* enteredAt) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, timeout, [&] { return entered_; })) return false;
        entered_ = false;
        *enteredAt = enteredAt_;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    Clock::time_point enteredAt_;
};

}  // namespace bench

#endif
