// The one emulated machine every benchmark of a run shares: the bench driver behind the control
// device, the library initialised on it, and a device handle of the bare sequences' own.
#ifndef BENCH_BENCH_MACHINE_H
#define BENCH_BENCH_MACHINE_H

#include "bench_driver.h"

#include <win32emu/windows.h>

#include <memory>

namespace bench {

class BenchMachine {
public:
    BenchMachine();
    // Shuts the library down and takes the device off the machine.
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    BenchDriver& Driver() { return *driver_; }
    HANDLE BareDevice() const { return bareDevice_; }

private:
    std::shared_ptr<BenchDriver> driver_;
    HANDLE bareDevice_;
};

// The machine of this run; it exists while the benchmarks run.
BenchMachine& Machine();

}  // namespace bench

#endif
