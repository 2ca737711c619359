// The fixture every behavioural test stands on: a fresh emulated machine per test, and proof
// at the end that nothing the test or the library obtained is still alive.
#ifndef TESTS_SUPPORT_MACHINE_TEST_H
#define TESTS_SUPPORT_MACHINE_TEST_H

#include <gtest/gtest.h>
#include <win32emu/sim.h>

class MachineTest : public ::testing::Test {
public:
    // For tests that must see the counters at zero before their own end, and for fixtures of
    // their own that end on the emulated machine.
    static void ExpectNothingAlive();

protected:
    void SetUp() override;
    // Fails the test when a heap block, handle, lock, module, key or string is still alive.
    void TearDown() override;
};

#endif
