// The one emulated machine every benchmark of a run shares: the bench driver behind the control
// device, the library initialised on it, and a device handle of the bare sequences' own; and,
// for the bare notification receivers that take turns with the library's, bench drivers of their
// own behind devices of their own.
#ifndef BENCH_BENCH_MACHINE_H
#define BENCH_BENCH_MACHINE_H

#include "bench_driver.h"

#include <win32emu/windows.h>

#include <memory>

namespace bench {

// A bench driver behind a device of its own: the messages posted to it reach the reads issued
// on that device alone, so that each receiver of a comparison has its own.
struct NotificationChannel {
    std::shared_ptr<BenchDriver> driver;
    HANDLE device;
};

class BenchMachine {
public:
    static constexpr int kBareChannels = 2;

    BenchMachine();
    // Shuts the library down and takes the devices off the machine.
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    BenchDriver& Driver() { return *driver_; }
    HANDLE BareDevice() const { return bareDevice_; }
    // 0 to kBareChannels - 1.
    NotificationChannel& BareChannel(int channel) { return bareChannels_[channel]; }

private:
    std::shared_ptr<BenchDriver> driver_;
    HANDLE bareDevice_;
    NotificationChannel bareChannels_[kBareChannels];
};

// The machine of this run; it exists while the benchmarks run.
BenchMachine& Machine();

}  // namespace bench

#endif
