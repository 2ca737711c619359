#include "shared_behaviour/behaviour_test.h"

#include <algorithm>
#include <thread>

void BehaviourTest::SetUp() {
    driver = StartDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(OvixInitialize(), 0u);
    initialized = true;
    ASSERT_EQ(OvixOpenHandle(&handle), 0u);
}

void BehaviourTest::TearDown() {
    if (initialized) ShutdownNow();
    if (driver) ExpectNothingLeft(*driver);
    driver.reset();
}

void BehaviourTest::ShutdownNow() {
    EXPECT_EQ(OvixShutdown(), 0u);
    initialized = false;
    handle = nullptr;
}

std::vector<LoggedRequest> DriverControl::LogOf(uint32_t code) {
    std::vector<LoggedRequest> matching;
    for (LoggedRequest& request : Log()) {
        if (request.code == code) matching.push_back(std::move(request));
    }
    return matching;
}

std::vector<uint32_t> DriverControl::OutputLengthsOf(uint32_t code) {
    std::vector<uint32_t> lengths;
    for (const LoggedRequest& request : LogOf(code)) lengths.push_back(request.outputLength);
    return lengths;
}

bool DriverControl::WaitForCounts(const std::function<bool(const DriverCounts&)>& condition) {
    return WaitUntil([&] { return condition(Counts()); });
}

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

GUID kInterface = {0x10203040, 0x5060, 0x7080, {0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01}};

Bytes InterfaceBytes() {
    return {0x40, 0x30, 0x20, 0x10, 0x60, 0x50, 0x80, 0x70,
            0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};
}

Bytes Le16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }

Bytes Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes Le64(uint64_t value) {
    return Join({Le32(uint32_t(value)), Le32(uint32_t(value >> 32))});
}

Bytes Zeros(size_t count) { return Bytes(count, 0); }

Bytes Pattern(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

Bytes NotificationOf(uint32_t messageClass, uint32_t length, uint8_t first) {
    Bytes message = Pattern(length, first);
    const Bytes header = Join({Le32(length), Le32(messageClass)});
    std::copy(header.begin(), header.begin() + std::min<size_t>(length, header.size()),
              message.begin());
    return message;
}
