/*
 * Sets up the emulated machine and publishes it through g_machine, which Machine() dereferences
 * without a check, so it may be called only between the end of construction and the start of
 * destruction.
 */
#include "bench_machine.h"

#include "bare_platform.h"
#include "core/driver_contract.h"

#include <win32emu/sim.h>

#include <quarnfdapi.h>

namespace bench {

namespace {

BenchMachine* g_machine = nullptr;

}  // namespace

BenchMachine::BenchMachine() : driver_(std::make_shared<BenchDriver>()) {
    sim::ResetMachine();
    // Must precede OpenControlDevice, which opens this same path.
    sim::RegisterDevice(quarnfd::kDevicePath, driver_);
    bareDevice_ = OpenControlDevice();
    if (DWORD status = OvixInitialize(); status != ERROR_SUCCESS) Die("OvixInitialize", status);
    g_machine = this;
}

BenchMachine::~BenchMachine() {
    g_machine = nullptr;
    OvixShutdown();
    CloseHandle(bareDevice_);
    sim::UnregisterDevice(quarnfd::kDevicePath);
}

BenchMachine& Machine() { return *g_machine; }

}  // namespace bench
