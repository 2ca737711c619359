#include "paired.h"

#include "statistics.h"

#include <atomic>

namespace bench {

double PairedBlocks::TimeBlock(const Side& side) {
    std::atomic<DWORD> failure{ERROR_SUCCESS};
    if (side.before) side.before();
    double seconds = crew_.Run([&](int worker) {
        for (size_t i = 0; i < perBlock_; ++i) {
            if (DWORD status = side.operation(worker); status != ERROR_SUCCESS) failure.store(status);
        }
    });
    if (side.after) side.after();
    if (failure.load() != ERROR_SUCCESS) failure_ = failure.load();
    return seconds;
}

double PairedBlocks::RunPair() {
    double firstTime, secondTime;
    if (firstGoesFirst_) {
        firstTime = TimeBlock(first_);
        secondTime = TimeBlock(second_);
    } else {
        secondTime = TimeBlock(second_);
        firstTime = TimeBlock(first_);
    }
    firstGoesFirst_ = !firstGoesFirst_;
    firstTimes_.push_back(firstTime);
    secondTimes_.push_back(secondTime);
    ratios_.push_back(secondTime / firstTime);
    return firstTime + secondTime;
}

double PairedBlocks::Ratio() const { return Median(ratios_); }

double PairedBlocks::FirstNanoseconds() const {
    return Median(firstTimes_) * 1e9 / static_cast<double>(perBlock_);
}

double PairedBlocks::SecondNanoseconds() const {
    return Median(secondTimes_) * 1e9 / static_cast<double>(perBlock_);
}

}  // namespace bench
