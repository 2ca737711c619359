/*
 * Each Run publishes a body under a new generation number, wakes the workers and sleeps until the
 * last of them has merged its start and end times into the shared span.
 */
#include "crew.h"

#include <algorithm>

namespace bench {

Crew::Crew(int threads) {
    for (int worker = 0; worker < threads; ++worker) workers_.emplace_back([this, worker] { Work(worker); });
}

Crew::~Crew() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

double Crew::Run(const std::function<void(int)>& body) {
    std::unique_lock<std::mutex> guard(lock_);
    body_ = &body;
    running_ = Size();
    // Extremes that the first real times replace: workers busy from 2 to 5 ms and from 3 to 9 ms
    // give 7 ms.
    firstStart_ = Clock::time_point::max();
    lastEnd_ = Clock::time_point::min();
    ++generation_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return running_ == 0; });
    body_ = nullptr;
    return std::chrono::duration<double>(lastEnd_ - firstStart_).count();
}

void Crew::Work(int worker) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // The first generation is 1 and seen starts at 0, so a worker that gets here late still
        // joins the first run.
        changed_.wait(guard, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const std::function<void(int)>& body = *body_;
        guard.unlock();
        Clock::time_point start = Clock::now();
        body(worker);
        Clock::time_point end = Clock::now();
        guard.lock();
        firstStart_ = std::min(firstStart_, start);
        lastEnd_ = std::max(lastEnd_, end);
        if (--running_ == 0) changed_.notify_all();
    }
}

}  // namespace bench
