/*
 * Resets the emulator before each test and compares its live-object counters with empty
 * afterwards.
 */
#include "support/machine_test.h"

void MachineTest::SetUp() { sim::ResetMachine(); }

void MachineTest::TearDown() { ExpectNothingAlive(); }

void MachineTest::ExpectNothingAlive() {
    sim::Counters live = sim::Snapshot();
    EXPECT_TRUE(live.Empty()) << "still alive: " << live.Describe();
}
