// The fixture of the maintenance tests: a fresh machine per test, and at the end nothing left
// alive, trust-service states included.
#ifndef TESTS_MAINTENANCE_MAINTENANCE_TEST_H
#define TESTS_MAINTENANCE_MAINTENANCE_TEST_H

#include "support/machine_test.h"

#include <win32emu/machine.h>

#include <string>
#include <vector>

#include "maintenance/logger.h"

class MaintenanceTest : public MachineTest {
protected:
    void TearDown() override {
        EXPECT_EQ(sim::OpenTrustStates(), 0u) << "a verification state was never closed";
        MachineTest::TearDown();
    }
};

// Keeps every message, formatted, with the format it came with.
class RecordingLogger : public quarnfd::Logger {
public:
    struct Message {
        std::string format;
        std::string text;
    };
    void Log(const char* format, ...) const override;

    mutable std::vector<Message> messages;
};

// Text for assertion messages.
std::string Narrow(const std::u16string& text);

// The names of the machine calls made, in order.
std::vector<std::string> CallNames(const std::vector<sim::MachineCall>& calls);

// The names modules were asked for, in order.
std::vector<std::u16string> ModuleNames(const std::vector<sim::ModuleLoad>& loads);

#endif
