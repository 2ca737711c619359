#include "paired.h"

#include "statistics.h"

#include <atomic>

namespace bench {

bool Turns::Run(double* seconds) {
    std::vector<double> turn(sides_.size());
    *seconds = 0;
    for (size_t step = 0; step < sides_.size(); ++step) {
        const size_t side = (turns_ + step) % sides_.size();
        turn[side] = sides_[side]();
        if (turn[side] < 0) return false;
        *seconds += turn[side];
    }
    for (size_t side = 0; side < sides_.size(); ++side) times_[side].push_back(turn[side]);
    ++turns_;
    return true;
}

double Turns::TimeRatio(size_t a, size_t b) const {
    std::vector<double> ratios;
    for (size_t turn = 0; turn < turns_; ++turn) ratios.push_back(times_[a][turn] / times_[b][turn]);
    return Median(ratios);
}

double Turns::MedianSeconds(size_t side) const { return Median(times_[side]); }

PairedBlocks::PairedBlocks(Crew& crew, size_t perBlock, const Side& first, const Side& second)
    : crew_(crew),
      perBlock_(perBlock),
      turns_({[this, &first] { return TimeBlock(first); },
              [this, &second] { return TimeBlock(second); }}) {}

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
    double seconds = 0;
    turns_.Run(&seconds);
    return seconds;
}

double PairedBlocks::FirstNanoseconds() const {
    return turns_.MedianSeconds(0) * 1e9 / static_cast<double>(perBlock_);
}

double PairedBlocks::SecondNanoseconds() const {
    return turns_.MedianSeconds(1) * 1e9 / static_cast<double>(perBlock_);
}

}  // namespace bench
