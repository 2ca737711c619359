// Start-up and shutdown: what they open and release, how a failed start-up undoes its steps,
// and that the cycle repeats.
#include "core/library_test.h"

#include "core/client_handle.h"
#include "core/driver_contract.h"

#include <win32emu/device.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using LifecycleTest = LibraryTest;

// The objects a started library holds: the device, the reader's and the stop event and the two
// queues' events; its lock and the queues' locks; the two queue records.
void ExpectStartedLibraryObjects() {
    sim::Counters live = sim::Snapshot();
    EXPECT_EQ(live.Handles(sim::HandleKind::Device), 1u);
    EXPECT_EQ(live.Handles(sim::HandleKind::Event), 4u);
    EXPECT_EQ(live.criticalSections, 3u);
    EXPECT_EQ(live.heapBlocks, 2u);
    EXPECT_EQ(live.TotalHandles(), 5u);
}

TEST_F(LifecycleTest, StartsAndShutsDownAgainAndAgain) {
    EXPECT_EQ(OvixShutdown(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(OvixInitialize(), 0u);
        ExpectStartedLibraryObjects();
        // A second start-up is harmless and opens nothing.
        EXPECT_EQ(OvixInitialize(), 0u);
        ExpectStartedLibraryObjects();
        void* handle = OpenHandle();
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(OvixShutdown(), 0u);
        ExpectNothingAlive();
        EXPECT_EQ(OvixShutdown(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    }
}

// The device is opened as the driver expects: all access, no sharing, opened always,
// overlapped. Nothing else can open it beside the library, and an open held by someone else
// keeps the library from starting, with the platform's status.
TEST_F(LifecycleTest, StartUpOpensTheDeviceUnsharedAndOverlapped) {
    ASSERT_EQ(OvixInitialize(), 0u);
    std::vector<sim::FileOpen> opens = sim::DeviceOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, std::u16string(quarnfd::kDevicePath));
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_EQ(opens[0].share, 0u);
    EXPECT_EQ(opens[0].disposition, static_cast<DWORD>(OPEN_ALWAYS));
    EXPECT_EQ(opens[0].flagsAndAttributes, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    EXPECT_TRUE(opens[0].opened);

    const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE beside = CreateFileW(quarnfd::kDevicePath, GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(beside, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ASSERT_EQ(OvixShutdown(), 0u);

    HANDLE held = CreateFileW(quarnfd::kDevicePath, GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OvixInitialize(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(held);
    EXPECT_EQ(OvixInitialize(), 0u);
}

// A platform handle the library closed twice (here its device, closed once behind its back
// before the shutdown closes it) stops the test with the emulation's report, which names the
// call and the handle.
TEST(LifecycleDeathTest, DoubleCloseOfAPlatformHandleStopsWithTheEmulationsReport) {
    EXPECT_DEATH(
        {
            sim::ResetMachine();
            quarnfd::StandInDriver driver;
            if (OvixInitialize() != 0) std::abort();
            CloseHandle(quarnfd::g_state.device);
            OvixShutdown();
        },
        "win32emu: CloseHandle: handle 0x[0-9a-f]+ was closed before this call");
}

struct StartUpFault {
    const char* step;
    const char* call;  // null: the nth heap allocation
    uint64_t nth;
    DWORD error;      // the last error the failing call leaves
    DWORD expected;   // OvixInitialize's status
};

TEST_F(LifecycleTest, FailedStartUpReturnsItsStatusLeavesNothingOpenAndCanBeRetried) {
    const StartUpFault faults[] = {
        {"library lock", "InitializeCriticalSectionAndSpinCount", 1, ERROR_NOT_ENOUGH_MEMORY,
         ERROR_NOT_ENOUGH_MEMORY},
        {"device open", "CreateFileW", 1, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"reader event", "CreateEventW", 1, ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {"stop event", "CreateEventW", 2, ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {"general queue block", nullptr, 1, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"general queue lock", "InitializeCriticalSectionAndSpinCount", 2,
         ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"general queue event", "CreateEventW", 3, ERROR_NO_SYSTEM_RESOURCES,
         ERROR_NOT_ENOUGH_MEMORY},
        {"class-4 queue block", nullptr, 2, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"class-4 queue lock", "InitializeCriticalSectionAndSpinCount", 3,
         ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"class-4 queue event", "CreateEventW", 4, ERROR_NO_SYSTEM_RESOURCES,
         ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const StartUpFault& fault : faults) {
        SCOPED_TRACE(fault.step);
        if (fault.call == nullptr) {
            sim::FailHeapAllocation(fault.nth);
        } else {
            sim::FailCall(fault.call, fault.nth, fault.error);
        }
        EXPECT_EQ(OvixInitialize(), fault.expected);
        sim::ClearFaults();
        ExpectNothingAlive();
        void* handle = nullptr;
        EXPECT_EQ(OvixOpenHandle(&handle), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

        ASSERT_EQ(OvixInitialize(), 0u);
        ExpectStartedLibraryObjects();
        ASSERT_EQ(OvixShutdown(), 0u);
    }
}

TEST_F(LifecycleTest, StartUpWithoutTheDriverFailsUntilTheDriverIsThere) {
    driver.reset();
    EXPECT_EQ(OvixInitialize(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ExpectNothingAlive();
    driver = std::make_unique<quarnfd::StandInDriver>();
    EXPECT_EQ(OvixInitialize(), 0u);
}

TEST_F(LifecycleTest, ShutdownFreesOpenHandlesAndLaterStartUpsRefuseTheirValues) {
    ASSERT_EQ(OvixInitialize(), 0u);
    void* first = OpenHandle();
    void* second = OpenHandle();
    ASSERT_EQ(OvixShutdown(), 0u);
    ExpectNothingAlive();

    EXPECT_EQ(OvixCloseHandle(first), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    ASSERT_EQ(OvixInitialize(), 0u);
    EXPECT_EQ(OvixCloseHandle(first), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OvixCloseHandle(second), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(quarnfd::RunHandleCall(second, true, [] { return DWORD{0}; }),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// An export called on another thread while start-up runs is refused as before start-up, or
// finds the library whole: never a start-up half seen. (The thread sanitizer checks that the
// flag both read is read safely.)
TEST_F(LifecycleTest, CallsDuringStartUpSeeEitherNoLibraryOrAllOfIt) {
    std::atomic<bool> starting{false};
    std::vector<DWORD> statuses;
    std::thread caller([&] {
        while (!starting) std::this_thread::yield();
        for (;;) {
            void* handle = nullptr;
            const DWORD status = OvixOpenHandle(&handle);
            statuses.push_back(status);
            if (status != ERROR_INVALID_FUNCTION) {
                if (status == ERROR_SUCCESS) statuses.push_back(OvixCloseHandle(handle));
                return;
            }
        }
    });
    starting = true;
    EXPECT_EQ(OvixInitialize(), 0u);
    caller.join();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(std::vector<DWORD>(statuses.end() - 2, statuses.end()), (std::vector<DWORD>{0, 0}));
    EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end() - 2,
                            [](DWORD status) { return status == ERROR_INVALID_FUNCTION; }));
}

}  // namespace
