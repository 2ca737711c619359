// The fixture of the shared behavioural suite: a driver in its state after loading, the library
// initialised with one client handle open, and at the end proof that the library left nothing
// behind on the platform it runs on.
#ifndef TESTS_SHARED_BEHAVIOUR_BEHAVIOUR_TEST_H
#define TESTS_SHARED_BEHAVIOUR_BEHAVIOUR_TEST_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "core/driver_contract.h"
#include "quarnfdapi.h"
#include "shared_behaviour/driver_control.h"

class BehaviourTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // For tests that end the library themselves; TearDown then only checks.
    void ShutdownNow();

    std::unique_ptr<DriverControl> driver;
    void* handle = nullptr;

private:
    bool initialized = false;
};

// The interface every request names, and its 16 bytes as they must reach the driver.
extern GUID kInterface;
Bytes InterfaceBytes();

Bytes Le16(uint16_t value);
Bytes Le32(uint32_t value);
Bytes Le64(uint64_t value);
Bytes Zeros(size_t count);
// `count` bytes counting up from `first`, wrapping at 256.
Bytes Pattern(size_t count, uint8_t first);
Bytes Join(std::initializer_list<Bytes> parts);

// A notification message: its length and class in the header, then a pattern that tells
// messages apart, through to `length` bytes.
Bytes NotificationOf(uint32_t messageClass, uint32_t length, uint8_t first);

#endif
