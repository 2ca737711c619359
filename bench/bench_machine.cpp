#include "bench_machine.h"

#include "bare_platform.h"
#include "core/driver_contract.h"

#include <win32emu/sim.h>

#include <quarnfdapi.h>

namespace bench {

namespace {

BenchMachine* g_machine = nullptr;

constexpr const WCHAR* kBareChannelPaths[BenchMachine::kBareChannels] = {
    TEXT("\\\\.\\QuarnfdBenchBare0"), TEXT("\\\\.\\QuarnfdBenchBare1")};

}  // namespace

BenchMachine::BenchMachine() : driver_(std::make_shared<BenchDriver>()) {
    sim::ResetMachine();
    sim::RegisterDevice(quarnfd::kDevicePath, driver_);
    bareDevice_ = OpenControlDevice();
    for (int channel = 0; channel < kBareChannels; ++channel) {
        bareChannels_[channel].driver = std::make_shared<BenchDriver>();
        sim::RegisterDevice(kBareChannelPaths[channel], bareChannels_[channel].driver);
        bareChannels_[channel].device = OpenDevice(kBareChannelPaths[channel]);
    }
    if (DWORD status = OvixInitialize(); status != ERROR_SUCCESS) Die("OvixInitialize", status);
    g_machine = this;
}

BenchMachine::~BenchMachine() {
    g_machine = nullptr;
    OvixShutdown();
    for (int channel = 0; channel < kBareChannels; ++channel) {
        CloseHandle(bareChannels_[channel].device);
        sim::UnregisterDevice(kBareChannelPaths[channel]);
    }
    CloseHandle(bareDevice_);
    sim::UnregisterDevice(quarnfd::kDevicePath);
}

BenchMachine& Machine() { return *g_machine; }

}  // namespace bench
