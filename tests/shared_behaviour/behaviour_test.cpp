/*
 * Gives the behaviour tests their common ground: a fixture that starts a driver and the library
 * and takes them down in reverse, helpers that poll and filter what the driver saw, and builders
 * for little-endian test bytes. It also measures the process's handles and private memory, and a
 * watchdog thread ends the process when a scenario hangs.
 */
#include "shared_behaviour/behaviour_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <psapi.h>
#endif

// A failed assertion leaves the function at once, and TearDown still runs. The driver pointer and
// the initialized flag tell it how far the setup came.
void BehaviourTest::SetUp() {
    driver = StartDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(OvixInitialize(), 0u);
    initialized = true;
    ASSERT_EQ(OvixOpenHandle(&handle), 0u);
}

// The library is shut down before the driver is checked for leftovers, and the driver is destroyed
// last. A test that has called ShutdownNow itself is not shut down twice.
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

// The condition is checked before the deadline, so one that already holds returns without
// sleeping, and a sleep that overruns the ten seconds is still followed by a last check.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

GUID kInterface = {0x10203040, 0x5060, 0x7080, {0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01}};

// The bytes of kInterface as they lie in memory: the first three fields are little-endian, so
// 0x10203040 becomes 40 30 20 10, and the last eight bytes keep their order.
Bytes InterfaceBytes() {
    return {0x40, 0x30, 0x20, 0x10, 0x60, 0x50, 0x80, 0x70,
            0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};
}

Bytes Le16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }

Bytes Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The low half goes first, which keeps the whole value little-endian.
Bytes Le64(uint64_t value) {
    return Join({Le32(uint32_t(value)), Le32(uint32_t(value >> 32))});
}

Bytes Zeros(size_t count) { return Bytes(count, 0); }

// The values wrap at 256: four bytes from 0xFE are FE, FF, 00, 01.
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

// The length counts the eight header bytes, which overwrite the start of the pattern, so the data
// begins at first + 8. A length below eight cuts the header short: with 4, just the length field
// fits.
Bytes NotificationOf(uint32_t messageClass, uint32_t length, uint8_t first) {
    Bytes message = Pattern(length, first);
    const Bytes header = Join({Le32(length), Le32(messageClass)});
    std::copy(header.begin(), header.begin() + std::min<size_t>(length, header.size()),
              message.begin());
    return message;
}

#if defined(_WIN32)
namespace {

// Wine 8 does not count a process's handles: its GetProcessHandleCount succeeds with 0, which no
// process with the library started has. There the handles are counted one value at a time;
// handle values are multiples of 4, handed out lowest first.
uint32_t CountHandlesByValue() {
    uint32_t count = 0;
    for (ULONG_PTR value = 4; value < 0x4000; value += 4) {
        DWORD flags;
        // The query fails for a value that is not an open handle, so the successes are the count.
        // The loop tries 4 to 0x3FFC, and handles above that are not counted.
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

}  // namespace
#endif

ProcessUsage MeasureProcess() {
    ProcessUsage usage;
    DWORD handles = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles)) << "error " << GetLastError();
#if defined(_WIN32)
    if (handles == 0) handles = CountHandlesByValue();
#endif
    usage.handles = handles;
    // The commit charge, which is the private bytes; the longer record's PrivateUsage repeats it,
    // and Wine fills only the short record for a 32-bit process.
    PROCESS_MEMORY_COUNTERS memory = {};
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        << "error " << GetLastError();
    usage.privateBytes = memory.PagefileUsage;
    return usage;
}

CallWatch::CallWatch(std::chrono::seconds deadline)
    : watcher([this, deadline] { Watch(deadline); }) {}

// The flag is set under the lock so that the watcher cannot miss it between testing it and going
// to sleep. The lock is released before the join because the watcher needs it to wake up and
// return.
CallWatch::~CallWatch() {
    {
        std::lock_guard<std::mutex> guard(lock);
        over = true;
    }
    ended.notify_all();
    watcher.join();
}

CallWatch::Thread& CallWatch::NewThread(const std::string& role) {
    std::lock_guard<std::mutex> guard(lock);
    // The list holds pointers, so the returned reference stays valid when the vector grows for
    // later threads.
    threads.push_back(std::make_unique<Thread>(role));
    return *threads.back();
}

uint64_t CallWatch::TotalCalls() {
    std::lock_guard<std::mutex> guard(lock);
    uint64_t total = 0;
    for (const auto& thread : threads) total += thread->Calls();
    return total;
}

void CallWatch::Watch(std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> guard(lock);
    // Returns with the lock held again, so the list cannot change while it is printed.
    if (ended.wait_for(guard, deadline, [this] { return over; })) return;
    std::printf("hang: the scenario did not end within %d s; calls in progress:\n",
                static_cast<int>(deadline.count()));
    for (const auto& thread : threads) {
        // Read once, so the null test and the printing use the same pointer even if the thread
        // moves on meanwhile.
        const char* call = thread->current;
        std::printf("  %s: %s (after %llu calls)\n", thread->role.c_str(),
                    call ? call : "between calls",
                    static_cast<unsigned long long>(thread->Calls()));
    }
    // _Exit does not promise to flush the streams, so the report is written out first. Ending this
    // way skips destructors, which could wait forever for the hung threads.
    std::fflush(stdout);
    std::_Exit(1);
}
