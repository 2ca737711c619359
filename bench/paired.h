// Paired measurement: two sequences run in turn in short blocks on the same threads, so that
// whatever the machine does meanwhile (another program's burst, a change of clock speed, a move
// to another core) falls on both alike; the ratio of each pair of blocks is taken, and the
// median over the pairs is the comparison's ratio.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include "crew.h"

#include "core/platform.h"

#include <cstddef>
#include <functional>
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

// The blocks of a comparison so far, one of each side per pair, the order switching from one
// pair to the next. Times are the wall time of a block, which for a crew of n workers is the
// time n x perBlock operations take together.
class PairedBlocks {
public:
    PairedBlocks(Crew& crew, size_t perBlock, const Side& first, const Side& second)
        : crew_(crew), perBlock_(perBlock), first_(first), second_(second) {}

    // Runs one block of each side; returns the two blocks' time together, in seconds.
    double RunPair();

    // ERROR_SUCCESS, or the status of an operation that failed.
    DWORD Failure() const { return failure_; }
    // Medians over the pairs: second / first, and each side's time per block operation.
    double Ratio() const;
    double FirstNanoseconds() const;
    double SecondNanoseconds() const;

private:
    double TimeBlock(const Side& side);

    Crew& crew_;
    const size_t perBlock_;
    const Side& first_;
    const Side& second_;
    bool firstGoesFirst_ = true;
    DWORD failure_ = ERROR_SUCCESS;
    std::vector<double> firstTimes_, secondTimes_, ratios_;
};

}  // namespace bench

#endif
