// Client handles and the call frame: the order of the checks, the list, and a record that a
// call in progress keeps alive after its close.
#include "core/library_test.h"

#include "core/client_handle.h"
#include "core/driver_contract.h"

#include <future>
#include <vector>

namespace {

using quarnfd::ClientHandle;
using quarnfd::g_state;
using quarnfd::IOCTL_OVIX_ECHO;
using quarnfd::RunHandleCall;
using quarnfd::ScriptedAnswer;
using quarnfd::SendDeviceRequest;

using HandleTest = LibraryTest;

constexpr DWORD kNotInitialised = ERROR_INVALID_FUNCTION;
constexpr DWORD kBadArgument = ERROR_INVALID_PARAMETER;
constexpr DWORD kNotOpen = ERROR_INVALID_HANDLE;

DWORD Echo() {
    static const char text[] = "ping";
    return SendDeviceRequest(IOCTL_OVIX_ECHO, text, sizeof text, nullptr, 0, nullptr);
}

std::vector<void*> HandleList() {
    std::vector<void*> records;
    EnterCriticalSection(&g_state.lock);
    for (ClientHandle* record = g_state.handleListHead; record != nullptr; record = record->next)
        records.push_back(record);
    LeaveCriticalSection(&g_state.lock);
    return records;
}

TEST_F(HandleTest, ChecksInitialisationThenArgumentsThenMembership) {
    void* stranger = reinterpret_cast<void*>(0x1234);
    bool workRan = false;
    auto work = [&] {
        workRan = true;
        return DWORD{0};
    };
    void* handleOut = stranger;
    // Before start-up, even the worst arguments get 1.
    EXPECT_EQ(OvixOpenHandle(nullptr), kNotInitialised);
    EXPECT_EQ(OvixCloseHandle(nullptr), kNotInitialised);
    EXPECT_EQ(RunHandleCall(nullptr, false, work), kNotInitialised);
    EXPECT_EQ(RunHandleCall(stranger, true, work), kNotInitialised);

    ASSERT_EQ(OvixInitialize(), 0u);
    EXPECT_EQ(OvixOpenHandle(nullptr), kBadArgument);
    EXPECT_EQ(OvixCloseHandle(nullptr), kBadArgument);
    EXPECT_EQ(RunHandleCall(nullptr, true, work), kBadArgument);
    // A bad argument is reported before the handle is looked at.
    EXPECT_EQ(RunHandleCall(stranger, false, work), kBadArgument);
    EXPECT_EQ(RunHandleCall(stranger, true, work), kNotOpen);
    EXPECT_EQ(OvixCloseHandle(stranger), kNotOpen);
    EXPECT_FALSE(workRan);

    sim::FailHeapAllocation(1);
    EXPECT_EQ(OvixOpenHandle(&handleOut), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(handleOut, nullptr);
    EXPECT_EQ(g_state.openHandleCount, 0);
}

TEST_F(HandleTest, ListHoldsTheNewestHandleFirst) {
    ASSERT_EQ(OvixInitialize(), 0u);
    void* first = OpenHandle();
    void* second = OpenHandle();
    void* third = OpenHandle();
    EXPECT_EQ(HandleList(), (std::vector<void*>{third, second, first}));
    EXPECT_EQ(g_state.openHandleCount, 3);

    // Unlinking from the middle, the head and the end keeps the rest in order.
    EXPECT_EQ(OvixCloseHandle(second), 0u);
    EXPECT_EQ(HandleList(), (std::vector<void*>{third, first}));
    EXPECT_EQ(OvixCloseHandle(third), 0u);
    EXPECT_EQ(OvixCloseHandle(first), 0u);
    EXPECT_TRUE(HandleList().empty());
    EXPECT_EQ(g_state.openHandleCount, 0);
    EXPECT_EQ(sim::Snapshot().heapBlocks, 2u);  // the queues alone
}

TEST_F(HandleTest, ClosingTwiceRefusesTheSecondClose) {
    ASSERT_EQ(OvixInitialize(), 0u);
    void* handle = OpenHandle();
    EXPECT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_EQ(OvixCloseHandle(handle), kNotOpen);
}

TEST_F(HandleTest, RequestRunsWithoutTheLibraryLockAndEachCallHasItsOwnReference) {
    ASSERT_EQ(OvixInitialize(), 0u);
    void* handle = OpenHandle();
    ClientHandle* record = static_cast<ClientHandle*>(handle);
    LONG countDuringWork = 0;
    bool lockFree = false;
    // Outlives the work: were the lock held across it, the other thread gets it once the call
    // has returned, instead of the work waiting for that thread forever.
    std::future<void> other;
    EXPECT_EQ(RunHandleCall(handle, true,
                            [&] {
                                countDuringWork = record->referenceCount;
                                // Another thread can take the lock while the work runs.
                                other = std::async(std::launch::async, [] {
                                    EnterCriticalSection(&g_state.lock);
                                    LeaveCriticalSection(&g_state.lock);
                                });
                                lockFree = other.wait_for(std::chrono::seconds(5)) ==
                                           std::future_status::ready;
                                return DWORD{ERROR_GEN_FAILURE};
                            }),
              static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(countDuringWork, 2);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(record->referenceCount, 1);
}

struct HeldCallCase {
    const char* name;
    DWORD requestStatus;
};

// The host closes a handle while a request on it waits in the driver: the close succeeds, the
// request ends normally, and only then does the record go.
TEST_F(HandleTest, CloseDuringARequestLeavesTheRecordToTheRequest) {
    const HeldCallCase cases[] = {{"request succeeds", ERROR_SUCCESS},
                                  {"request fails", ERROR_GEN_FAILURE}};
    ASSERT_EQ(OvixInitialize(), 0u);
    for (const HeldCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer held;
        held.timing = ScriptedAnswer::Timing::Held;
        driver->QueueAnswer(IOCTL_OVIX_ECHO, held);
        void* handle = OpenHandle();
        void* other = OpenHandle();
        auto call = std::async(std::launch::async, [&] { return RunHandleCall(handle, true, Echo); });
        std::shared_ptr<sim::IoRequest> request =
            driver->TakeHeldRequest(IOCTL_OVIX_ECHO, std::chrono::seconds(5));
        ASSERT_NE(request, nullptr);

        // A close that waited for the request would wait for ever: it runs on a thread of its own.
        auto close = std::async(std::launch::async, [&] { return OvixCloseHandle(handle); });
        Require(close.wait_for(std::chrono::seconds(5)) == std::future_status::ready,
                "the close while a request on the handle is held");
        EXPECT_EQ(close.get(), 0u);
        // Still alive for the request, and other calls still reach it...
        EXPECT_EQ(HandleList(), (std::vector<void*>{other, handle}));
        EXPECT_EQ(RunHandleCall(handle, true, [] { return DWORD{0}; }), 0u);
        // ...but a second close must not drop the request's reference.
        EXPECT_EQ(OvixCloseHandle(handle), kNotOpen);
        EXPECT_EQ(static_cast<ClientHandle*>(handle)->referenceCount, 1);

        request->Complete(c.requestStatus, 0);
        Require(call.wait_for(std::chrono::seconds(5)) == std::future_status::ready,
                "the held request's answer");
        EXPECT_EQ(call.get(), c.requestStatus);
        EXPECT_EQ(HandleList(), (std::vector<void*>{other}));
        EXPECT_EQ(OvixCloseHandle(handle), kNotOpen);
        EXPECT_EQ(RunHandleCall(handle, true, [] { return DWORD{0}; }), kNotOpen);
        EXPECT_EQ(OvixCloseHandle(other), 0u);
    }
}

}  // namespace
