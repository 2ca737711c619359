// The fixture of the library's behavioural tests: a fresh machine with the stand-in driver
// behind the control device; the library is shut down and the counters checked at the end.
#ifndef TESTS_CORE_LIBRARY_TEST_H
#define TESTS_CORE_LIBRARY_TEST_H

#include "support/machine_test.h"

#include "core/library_state.h"
#include <quarnfdapi.h>
#include <standin_driver.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

class LibraryTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        driver = std::make_unique<quarnfd::StandInDriver>();
    }
    void TearDown() override {
        if (quarnfd::g_state.initialized) {
            EXPECT_EQ(OvixShutdown(), 0u);
        }
        driver.reset();
        MachineTest::TearDown();
    }

    void* OpenHandle() {
        void* handle = nullptr;
        EXPECT_EQ(OvixOpenHandle(&handle), 0u);
        return handle;
    }

    // Polls `done` for up to `timeout`; true when it held.
    template <class Done>
    static bool Eventually(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // For a wait whose failure leaves a call blocked in the library: a test that returned then
    // would wait for that call for ever, so the failure ends the test program.
    static void Require(bool condition, const char* what) {
        if (condition) return;
        ADD_FAILURE() << "gave up waiting: " << what;
        std::fflush(stdout);
        std::_Exit(1);
    }

    std::unique_ptr<quarnfd::StandInDriver> driver;
};

#endif
