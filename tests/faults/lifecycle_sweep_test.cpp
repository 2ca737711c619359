// Start-up and shutdown, and handles opened and closed in between, with every allocation and
// platform call failing in turn.
#include "fault_sweep.h"

#include <quarnfdapi.h>

#include <gtest/gtest.h>

namespace {

using faults::Run;

class StartUpAndShutdown : public faults::Scenario {
public:
    void Play(Run& run) override {
        if (!run.Step("OvixInitialize", 0, OvixInitialize, faults::StartUpRule)) return;
        void* first = nullptr;
        void* second = nullptr;
        auto open = [](void** handle) {
            return [handle] {
                DWORD status = OvixOpenHandle(handle);
                if (status != 0) {
                    EXPECT_EQ(*handle, nullptr) << "a failed open stores null";
                }
                return status;
            };
        };
        if (!run.Step("OvixOpenHandle", 0, open(&first))) return;
        if (!run.Step("OvixOpenHandle", 0, open(&second))) return;
        if (!run.Step("OvixCloseHandle", 0, [&] { return OvixCloseHandle(first); })) return;
        // The second handle is still open: the shutdown drains it.
        run.Step("OvixShutdown", 0, OvixShutdown);
    }
};

TEST(FaultSweep, StartUpAndShutdown) {
    faults::SweepEveryPoint<StartUpAndShutdown>("start-up and shutdown");
}

}  // namespace
