// Worker threads that run a block of work all at once and time it: the crew of the paired
// request benchmarks on both platforms.
#ifndef BENCH_CREW_H
#define BENCH_CREW_H

#include "probes.h"

#include <condition_variable>
#include <cstdint>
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

}  // namespace bench

#endif
