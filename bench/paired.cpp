#include "paired.h"

#include <algorithm>
#include <atomic>
#include <string>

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

namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

void ComparePaired(benchmark::State& state, Crew& crew, size_t perBlock, const Side& first,
                   const Side& second) {
    std::atomic<DWORD> failure{ERROR_SUCCESS};
    auto timeBlock = [&](const Side& side) {
        if (side.before) side.before();
        double seconds = crew.Run([&](int worker) {
            for (size_t i = 0; i < perBlock; ++i) {
                if (DWORD status = side.operation(worker); status != ERROR_SUCCESS)
                    failure.store(status);
            }
        });
        if (side.after) side.after();
        return seconds;
    };
    std::vector<double> firstTimes, secondTimes, ratios;
    bool firstGoesFirst = true;
    for (auto _ : state) {
        double firstTime, secondTime;
        if (firstGoesFirst) {
            firstTime = timeBlock(first);
            secondTime = timeBlock(second);
        } else {
            secondTime = timeBlock(second);
            firstTime = timeBlock(first);
        }
        firstGoesFirst = !firstGoesFirst;
        state.SetIterationTime(firstTime + secondTime);
        firstTimes.push_back(firstTime);
        secondTimes.push_back(secondTime);
        ratios.push_back(secondTime / firstTime);
    }
    if (failure.load() != ERROR_SUCCESS) {
        state.SkipWithError(("an operation failed with " + std::to_string(failure.load())).c_str());
        return;
    }
    const double perOperation = 1e9 / static_cast<double>(perBlock);
    state.counters["ratio"] = Median(ratios);
    state.counters["first_ns"] = Median(firstTimes) * perOperation;
    state.counters["second_ns"] = Median(secondTimes) * perOperation;
}

}  // namespace bench
