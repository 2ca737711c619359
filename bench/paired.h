// Paired measurement: the sides of a comparison run in turn in short blocks, so that whatever
// the machine does meanwhile (another program's burst, a change of clock speed, a move to
// another core) falls on all of them alike; the ratio within each turn is taken, and the median
// over the turns is the comparison's ratio.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include "crew.h"

#include "core/platform.h"

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// One side of a comparison: a block calls `operation(worker)` `perBlock` times in a row on each
// worker of the crew; a status other than 0 fails the comparison. `before` and `after`, when
// set, run around each block on the calling thread, outside the time.
struct Side {
    std::function<DWORD(int)> operation;
    std::function<void()> before;
    std::function<void()> after;
};

// Sides measured in turns: every turn runs each side once, in an order that rotates from one
// turn to the next, and ratios are taken within a turn; a figure is the median over the turns.
// Each side answers the time it took, in seconds, or a negative value when it failed.
class Turns {
public:
    using TimedSide = std::function<double()>;

    explicit Turns(std::vector<TimedSide> sides) : sides_(std::move(sides)), times_(sides_.size()) {}

    // Runs one turn; false when a side failed, and the turn then does not count. Else `seconds`
    // is the time of the whole turn.
    bool Run(double* seconds);

    // Medians over the turns: side `a`'s time against side `b`'s, and one side's time.
    double TimeRatio(size_t a, size_t b) const;
    double MedianSeconds(size_t side) const;

private:
    const std::vector<TimedSide> sides_;
    std::vector<std::vector<double>> times_;  // for each side, its time in every counted turn
    size_t turns_ = 0;
};

// The blocks of a comparison so far, one of each side per pair, in turns (the order switching
// from one pair to the next). Times are the wall time of a block, which for a crew of n workers
// is the time n x perBlock operations take together.
class PairedBlocks {
public:
    // The sides must outlive the comparison.
    PairedBlocks(Crew& crew, size_t perBlock, const Side& first, const Side& second);
    PairedBlocks(const PairedBlocks&) = delete;
    PairedBlocks& operator=(const PairedBlocks&) = delete;

    // Runs one block of each side; returns the two blocks' time together, in seconds.
    double RunPair();

    // ERROR_SUCCESS, or the status of an operation that failed.
    DWORD Failure() const { return failure_; }
    // Medians over the pairs: second / first, and each side's time per block operation.
    double Ratio() const { return turns_.TimeRatio(1, 0); }
    double FirstNanoseconds() const;
    double SecondNanoseconds() const;

private:
    double TimeBlock(const Side& side);

    Crew& crew_;
    const size_t perBlock_;
    DWORD failure_ = ERROR_SUCCESS;
    Turns turns_;
};

}  // namespace bench

#endif
