// Buffered device control on the emulated machine, against a driver scripted in each test.
#include "support/machine_test.h"

#include <win32emu/device.h>
#include <win32emu/windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Drives CreateFileW, DeviceIoControl, GetOverlappedResult and CancelIo against a driver that the
// test controls. The fixture registers a ScriptedDriver and opens it for overlapped use, and Issue
// sends a request through that handle. The request arrives in Dispatch, which stores it and runs
// the test's callback; the test completes it there, from another thread or after a cancel, and
// checks the output buffer, the OVERLAPPED and the event. Callbacks have to be set before the call
// that triggers them. The death tests at the end build their own machine and expect
// AddressSanitizer to stop bad buffer writes.
const WCHAR kPath[] = u"\\\\.\\TestDevice";
constexpr DWORD kCode = 0x00220004;
// The longest a test waits for a request or a cancel to show up; a wait that is met ends at once,
// so only a failing test takes this long.
constexpr auto kPatience = std::chrono::seconds(5);
// The fixture's own handle shares everything, so that tests can open more beside it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps every request it is given; answers through the test's own function, if any.
class ScriptedDriver : public sim::DeviceDriver {
public:
    // Runs inside Dispatch. Left empty, the request is not completed, and a call on an overlapped
    // handle fails with ERROR_IO_PENDING.
    std::function<void(const std::shared_ptr<sim::IoRequest>&)> onDispatch;
    // When set, it takes over the duty to complete the cancelled request, at once or later.
    std::function<void(const std::shared_ptr<sim::IoRequest>&)> onCancel;

    // The request is stored before the callback runs, so a test can fetch it by index even when
    // the callback completes it. The lock is released first because a callback may lead back into
    // this driver, and the mutex is not recursive.
    void Dispatch(const std::shared_ptr<sim::IoRequest>& request) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
        }
        changed.notify_all();
        if (onDispatch) onDispatch(request);
    }
    void Cancel(const std::shared_ptr<sim::IoRequest>& request) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            cancelled.push_back(request);
        }
        changed.notify_all();
        // Without a callback the cancel is honoured at once with a count of 0, so a caller waiting
        // for the result gets ERROR_OPERATION_ABORTED.
        if (onCancel)
            onCancel(request);
        else
            request->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    // The index counts requests from 0 in the order they were dispatched. A null result means that
    // the request did not arrive within kPatience.
    std::shared_ptr<sim::IoRequest> Request(size_t index) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, kPatience, [&] { return requests.size() > index; });
        return requests.size() > index ? requests[index] : nullptr;
    }
    size_t CancelCount() {
        std::lock_guard<std::mutex> guard(lock);
        return cancelled.size();
    }

    std::mutex lock;
    // Signalled for both lists, so a waiter has to test its own condition again after waking.
    std::condition_variable changed;
    // Holding the requests here keeps them alive after dispatch, which lets a test complete them
    // later.
    std::vector<std::shared_ptr<sim::IoRequest>> requests;
    std::vector<std::shared_ptr<sim::IoRequest>> cancelled;
};

// Plays the driver's answer: writes the text to the system buffer and completes with its length,
// without the terminator, so "late" counts 4 bytes. The text has to fit in the system buffer, and
// a test that compares the output as a string relies on a zero byte after the copied text.
void Answer(const std::shared_ptr<sim::IoRequest>& request, const char* text, DWORD status) {
    std::memcpy(request->SystemBuffer(), text, std::strlen(text));
    request->Complete(status, static_cast<DWORD>(std::strlen(text)));
}

class DeviceTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        driver = std::make_shared<ScriptedDriver>();
        // Registered before the open, since a path is found only while a device is registered
        // under it.
        sim::RegisterDevice(kPath, driver);
        device = CreateFileW(kPath, FILE_ALL_ACCESS, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Manual reset, so EventSet can look at the event repeatedly without using up the signal.
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        // The handle goes first: closing it cancels what is still pending, and the driver may then
        // complete requests that signal the event, so the event has to outlast this step.
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        CloseHandle(overlapped.hEvent);
        // Requests hold their file and the file its driver: let go of them all.
        driver->requests.clear();
        driver->cancelled.clear();
        driver.reset();
        MachineTest::TearDown();
    }

    // Sends the text without its terminator, so the default is 2 bytes of input. No byte count is
    // asked for here; tests read it with GetOverlappedResult. Calls share one OVERLAPPED and one
    // output buffer, so a request has to be finished before the next is issued.
    BOOL Issue(const char* input = "in") {
        return DeviceIoControl(device, kCode, const_cast<char*>(input),
                               static_cast<DWORD>(std::strlen(input)), output, sizeof output,
                               nullptr, &overlapped);
    }
    bool EventSet() { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }

    std::shared_ptr<ScriptedDriver> driver;
    HANDLE device = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped = {};
    // Eight zeroed bytes: an answer of up to 7 characters leaves a terminator behind it.
    char output[8] = {};
};

TEST_F(DeviceTest, OpenFindsOnlyRegisteredDevices) {
    // The registered path in another letter case finds the same device, so the lookup ignores
    // case.
    HANDLE same = CreateFileW(u"\\\\.\\testdevice", GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(same, INVALID_HANDLE_VALUE);
    // The two handles are the fixture's and the one just opened.
    EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Device), 2u);
    CloseHandle(same);

    HANDLE missing = CreateFileW(u"\\\\.\\Other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The first call removes the registration; the second finds nothing left to remove and says
    // so.
    EXPECT_TRUE(sim::UnregisterDevice(kPath));
    EXPECT_FALSE(sim::UnregisterDevice(kPath));
    EXPECT_EQ(CreateFileW(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The handle opened before keeps reaching the driver.
    driver->onDispatch = [](const auto& request) { request->Complete(ERROR_SUCCESS, 0); };
    EXPECT_TRUE(Issue());
}

struct SharingCase {
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    DWORD secondError;  // 0 when the second open succeeds
};

// Each open keeps what it asked for; a second open that the first one's sharing forbids, or
// that forbids what the first was granted, is refused with 32.
TEST_F(DeviceTest, OpensShareTheDeviceAsFilesDo) {
    // The fixture's open handle would take part in the sharing check, so it is closed first. The
    // member is reset so that TearDown does not close it a second time.
    CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    // In the third case the first open shares only reading, so the second's GENERIC_WRITE is
    // refused. In the fourth the first open shares everything, but the second shares only writing
    // while the first already reads, so it is refused as well.
    const SharingCase cases[] = {
        {"no sharing at all", FILE_ALL_ACCESS, 0, GENERIC_READ, kShareAll, ERROR_SHARING_VIOLATION},
        {"reader beside a reader", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
        {"writer beside a reader", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ,
         ERROR_SHARING_VIOLATION},
        {"second forbids the first's reading", GENERIC_READ, kShareAll, GENERIC_READ,
         FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        {"everything shared", FILE_ALL_ACCESS, kShareAll, FILE_ALL_ACCESS, kShareAll, 0},
    };
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE first = CreateFileW(kPath, c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // Cleared so that the 0 expected after a successful second open is not spoiled by an error
        // from an earlier case.
        SetLastError(0);
        HANDLE second = CreateFileW(kPath, c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.secondError != 0);
        EXPECT_EQ(GetLastError(), c.secondError);
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        CloseHandle(first);
    }
    // A closed open holds nothing: the device opens unshared again.
    HANDLE again = CreateFileW(kPath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS sets this error even though the open succeeds, so the handle and not the last
    // error tells whether it worked.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // a device exists
    CloseHandle(again);

    std::vector<sim::FileOpen> opens = sim::DeviceOpens();
    // Refused opens are logged too, which makes 2 + 2 * 5 = 12 entries. Entry 0 is the fixture's
    // and entry 1 the first open of the first case, so entry 2 is that case's refused second open.
    ASSERT_EQ(opens.size(), 2 + 2 * std::size(cases));  // the fixture's, two per case, the last
    const sim::FileOpen& refused = opens[2];
    EXPECT_EQ(refused.path, kPath);
    EXPECT_EQ(refused.access, static_cast<DWORD>(GENERIC_READ));
    EXPECT_EQ(refused.share, kShareAll);
    EXPECT_EQ(refused.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_FALSE(refused.opened);
    EXPECT_EQ(refused.lastError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(opens.back().flagsAndAttributes, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    EXPECT_TRUE(opens.back().opened);
}

TEST_F(DeviceTest, DriverSeesTheCallersRequest) {
    DWORD issuer = GetCurrentThreadId();
    driver->onDispatch = [](const auto& request) { request->MarkPending(); };
    char input[] = "abc";
    // Three bytes go in, without the terminator, and five may come out. The system buffer has to
    // cover the longer of the two, so the input is followed there by two zero bytes.
    ASSERT_FALSE(DeviceIoControl(device, kCode, input, 3, output, 5, nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    input[0] = 'X';  // the driver has its own copy

    auto request = driver->Request(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ControlCode(), kCode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->Input()), request->InputLength()),
              "abc");
    EXPECT_EQ(request->OutputLength(), 5u);
    EXPECT_EQ(request->IssuingThreadId(), issuer);
    // The system buffer starts as the input.
    EXPECT_EQ(std::memcmp(request->SystemBuffer(), "abc\0\0", 5), 0);
    // The first completion decides the request; a later one changes nothing and returns false.
    EXPECT_TRUE(request->Complete(ERROR_SUCCESS, 0));
    EXPECT_FALSE(request->Complete(ERROR_SUCCESS, 0));
}

// One way for a driver to finish a request, with what the caller must see. Success and warnings
// copy the data back, errors do not. An error given at once also leaves the OVERLAPPED looking
// pending, while an error given after the call returned is written to it.
struct CompletionCase {
    const char* name;
    bool pending;
    DWORD status;
    BOOL callResult;   // of DeviceIoControl
    DWORD callError;   // its last error when it fails
    BOOL finalResult;  // of GetOverlappedResult once complete
    bool copiedBack;
    bool overlappedWritten;
};

TEST_F(DeviceTest, CompletionFollowsBufferedRules) {
    // A mark that the call has to overwrite. Without it, a field that was never touched could pass
    // for one that the call had set to 0.
    const ULONG_PTR kBeforeTheCall = 0x5A5A;
    const CompletionCase cases[] = {
        {"at once, success", false, ERROR_SUCCESS, TRUE, 0, TRUE, true, true},
        {"at once, more data", false, ERROR_MORE_DATA, FALSE, ERROR_MORE_DATA, FALSE, true, true},
        {"at once, another warning", false, ERROR_NO_MORE_ITEMS, FALSE, ERROR_NO_MORE_ITEMS,
         FALSE, true, true},
        {"at once, error", false, ERROR_INSUFFICIENT_BUFFER, FALSE, ERROR_INSUFFICIENT_BUFFER,
         FALSE, false, false},
        {"pending, success", true, ERROR_SUCCESS, FALSE, ERROR_IO_PENDING, TRUE, true, true},
        {"pending, more data", true, ERROR_MORE_DATA, FALSE, ERROR_IO_PENDING, FALSE, true, true},
        {"pending, another warning", true, ERROR_NO_MORE_ITEMS, FALSE, ERROR_IO_PENDING, FALSE,
         true, true},
        {"pending, error", true, ERROR_INVALID_USER_BUFFER, FALSE, ERROR_IO_PENDING, FALSE, false,
         true},
    };
    for (const CompletionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(output, 0, sizeof output);
        // Set before the call, which clears it first thing.
        SetEvent(overlapped.hEvent);
        overlapped.Internal = overlapped.InternalHigh = kBeforeTheCall;
        // For a pending case the callback does nothing: returning with the request uncompleted is
        // what makes the call pend.
        driver->onDispatch = [&](const auto& request) {
            if (!c.pending) Answer(request, "answer", c.status);
        };
        // The driver keeps the requests of earlier cases, so the count before the call is the
        // index of this case's request.
        size_t index = driver->requests.size();
        SetLastError(0);
        EXPECT_EQ(Issue(), c.callResult);
        if (!c.callResult) {
            EXPECT_EQ(GetLastError(), c.callError);
        }
        DWORD bytes = 1234;
        if (c.pending) {
            EXPECT_FALSE(EventSet());
            EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
            auto request = driver->Request(index);
            ASSERT_TRUE(request);
            // Joining before the checks makes sure that the completion has happened, so the buffer
            // and the event can be read without waiting.
            std::thread([&] { Answer(request, "answer", c.status); }).join();
        }
        EXPECT_EQ(std::strcmp(output, "answer") == 0, c.copiedBack) << output;
        if (c.copiedBack) {
            EXPECT_EQ(output[6], '\0');
        }
        EXPECT_EQ(EventSet(), c.overlappedWritten);
        if (!c.overlappedWritten) {
            // Left as the call's start set it: pending, so only the call's result tells.
            EXPECT_EQ(overlapped.Internal, 0x103u);
            EXPECT_EQ(overlapped.InternalHigh, 0u);
            EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
            EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
            continue;
        }
        SetLastError(0);
        // Waiting cannot block here, as the request is already complete and its event set.
        EXPECT_EQ(GetOverlappedResult(device, &overlapped, &bytes, TRUE), c.finalResult);
        if (!c.finalResult) {
            EXPECT_EQ(GetLastError(), c.status);
        }
        // The driver names 6 bytes for "answer" in every case, but a request that ended in an
        // error reports 0.
        EXPECT_EQ(bytes, c.copiedBack ? 6u : 0u);
    }
}

TEST_F(DeviceTest, ByteCountNeverExceedsTheOutputBuffer) {
    // The bytes past the 3 the caller offers stand guard: a copy of the driver's count would
    // reach them.
    char small[8] = {0, 0, 0, 'g', 'g', 'g', 'g', 'g'};
    // Complete limits the count to the output length: the driver claims 100 and the caller offered
    // 3, so 3 bytes are copied and reported.
    driver->onDispatch = [](const auto& request) {
        std::memset(request->SystemBuffer(), 'x', request->OutputLength());
        request->Complete(ERROR_SUCCESS, 100);
    };
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, kCode, nullptr, 0, small, 3, &bytes, &overlapped));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::memcmp(small, "xxxggggg", 8), 0);
}

TEST_F(DeviceTest, AFaultyDriversCountReachesTheCallerButCopiesNoMore) {
    char small[4] = {};
    // Unlike Complete, this passes the driver's count on unchanged. The 100 reaches both the byte
    // count and InternalHigh, while the copy still stops at the 3 bytes offered, so small[3] stays
    // 0.
    driver->onDispatch = [](const auto& request) {
        std::memset(request->SystemBuffer(), 'x', request->OutputLength());
        request->CompleteWithUncheckedCount(ERROR_SUCCESS, 100);
    };
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, kCode, nullptr, 0, small, 3, &bytes, &overlapped));
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(overlapped.InternalHigh, 100u);
    EXPECT_EQ(std::memcmp(small, "xxx\0", 4), 0);
    // An error reports no count, faulty or not.
    driver->onDispatch = [](const auto& request) {
        request->CompleteWithUncheckedCount(ERROR_GEN_FAILURE, 100);
    };
    // Neither 0 nor the driver's 100, so finding 7 afterwards shows that the failed call did not
    // write the count at all.
    bytes = 7;
    EXPECT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, small, 3, &bytes, &overlapped));
    EXPECT_EQ(bytes, 7u);
}

TEST_F(DeviceTest, WaitingGetOverlappedResultReturnsALateCompletion) {
    driver->onDispatch = [](const auto& request) {
        // The thread outlives the callback and so holds its own reference to the request. The
        // delay lets the call return as pending before the answer comes.
        std::thread([request] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Answer(request, "late", ERROR_SUCCESS);
        }).detach();
    };
    ASSERT_FALSE(Issue());
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 4u);
    EXPECT_STREQ(output, "late");
}

TEST_F(DeviceTest, FileHandleIsSignalledWhenThereIsNoEvent) {
    // Kept and put back at the end, because TearDown closes the handle it finds in this field.
    HANDLE event = overlapped.hEvent;
    overlapped.hEvent = nullptr;
    ASSERT_FALSE(Issue());
    // Without an event the file handle itself shows the progress: not signalled while the request
    // is pending, signalled once it is complete.
    EXPECT_EQ(WaitForSingleObject(device, 0), WAIT_TIMEOUT);
    auto request = driver->Request(0);
    std::thread([&] { Answer(request, "ok", ERROR_SUCCESS); }).join();
    EXPECT_EQ(WaitForSingleObject(device, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 2u);
    overlapped.hEvent = event;
}

TEST_F(DeviceTest, MarkedPendingRequestPendsEvenWhenCompletedInDispatch) {
    driver->onDispatch = [](const auto& request) {
        // The mark decides what the call returns: ERROR_IO_PENDING, although the answer is already
        // there when Issue comes back. The result can then be fetched without waiting.
        request->MarkPending();
        Answer(request, "quick", ERROR_SUCCESS);
    };
    EXPECT_FALSE(Issue());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 5u);
}

TEST_F(DeviceTest, SynchronousCallWaitsForTheDriver) {
    // Opened without FILE_FLAG_OVERLAPPED, so the call below needs no OVERLAPPED and returns only
    // after the other thread has completed the request.
    HANDLE plain = CreateFileW(kPath, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    driver->onDispatch = [](const auto& request) {
        std::thread([request] { Answer(request, "sync", ERROR_SUCCESS); }).detach();
    };
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(plain, kCode, nullptr, 0, output, sizeof output, &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    EXPECT_STREQ(output, "sync");
    CloseHandle(plain);
}

// The handle goes while the driver still dispatches: the driver is told of the cancel when
// dispatch returns, whether or not the caller waits for the answer.
TEST_F(DeviceTest, SynchronousCallOnAFileClosedDuringDispatchIsCancelled) {
    HANDLE plain = CreateFileW(kPath, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    // The handle is closed on the caller's thread, inside the very call that uses it. No onCancel
    // is set, so the driver's default completes the request with ERROR_OPERATION_ABORTED, which is
    // the error the caller gets.
    driver->onDispatch = [&](const auto& request) {
        request->MarkPending();
        CloseHandle(plain);
    };
    BOOL result = TRUE;
    DWORD error = 0;
    // The call blocks until the request is complete, so it runs on a thread of its own and leaves
    // this one free to watch for the cancel.
    std::thread caller([&] {
        DWORD bytes = 0;
        result = DeviceIoControl(plain, kCode, nullptr, 0, output, sizeof output, &bytes, nullptr);
        error = GetLastError();
    });
    auto request = driver->Request(0);
    ASSERT_TRUE(request);
    bool told;
    {
        std::unique_lock<std::mutex> guard(driver->lock);
        // Cancel adds to the list under this lock before it notifies, and the condition is tested
        // before sleeping, so a cancel that came earlier is not missed.
        told = driver->changed.wait_for(guard, kPatience, [&] { return !driver->cancelled.empty(); });
    }
    // An untold driver never answers: answer for it, so that the caller's thread ends.
    if (!told) request->Complete(ERROR_GEN_FAILURE, 0);
    // After the join, result and error can be read without a lock.
    caller.join();
    EXPECT_TRUE(told);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// The calls are refused before they reach the driver, as the empty request list shows at the end.
// The error depends on the function: an event handle gives ERROR_INVALID_FUNCTION from
// DeviceIoControl but ERROR_INVALID_HANDLE from GetOverlappedResult and CancelIo. The null input
// is refused because its length is 4; other tests pass null with length 0 and succeed.
TEST_F(DeviceTest, BadCallsFail) {
    HANDLE event = overlapped.hEvent;
    EXPECT_FALSE(DeviceIoControl(event, kCode, nullptr, 0, nullptr, 0, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(DeviceIoControl(nullptr, kCode, nullptr, 0, nullptr, 0, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeviceIoControl(device, kCode, nullptr, 4, nullptr, 0, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetOverlappedResult(event, &overlapped, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CancelIo(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(driver->requests.empty());
}

TEST_F(DeviceTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    OVERLAPPED other = {};
    other.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Joined before Issue runs, so this request has index 0 and the test's own has index 1. The
    // request stays pending although the thread that issued it has ended.
    std::thread([&] {
        EXPECT_FALSE(DeviceIoControl(device, kCode, nullptr, 0, nullptr, 0, nullptr, &other));
    }).join();
    ASSERT_FALSE(Issue());
    auto otherRequest = driver->Request(0);
    auto ownRequest = driver->Request(1);

    EXPECT_TRUE(CancelIo(device));
    EXPECT_TRUE(ownRequest->IsCancelRequested());
    EXPECT_FALSE(otherRequest->IsCancelRequested());
    DWORD bytes = 1;
    // The driver's default has already completed the request as aborted inside CancelIo, so this
    // returns at once and sets the count from 1 to 0.
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(GetOverlappedResult(device, &other, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    // A second CancelIo does not tell the driver again.
    EXPECT_TRUE(CancelIo(device));
    EXPECT_EQ(driver->CancelCount(), 1u);

    // Completed before the test returns, because the request still refers to an OVERLAPPED on this
    // function's stack and to the event closed below.
    otherRequest->Complete(ERROR_SUCCESS, 0);
    EXPECT_TRUE(GetOverlappedResult(device, &other, &bytes, FALSE));
    CloseHandle(other.hEvent);
}

TEST_F(DeviceTest, CancelledRequestMayCompleteLaterFromAnotherThread) {
    // Declared outside the callback so that the test can join it; a std::thread destroyed while
    // still joinable ends the program.
    std::thread completer;
    driver->onCancel = [&](const std::shared_ptr<sim::IoRequest>& request) {
        completer = std::thread([request] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            request->Complete(ERROR_OPERATION_ABORTED, 0);
        });
    };
    ASSERT_FALSE(Issue());
    EXPECT_TRUE(CancelIo(device));
    DWORD bytes = 0;
    // CancelIo only passes the request to the driver and does not wait for it to finish. A look
    // without waiting therefore finds it incomplete, and the aborted status arrives only with the
    // waiting call.
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    completer.join();
}

TEST_F(DeviceTest, ClosingTheDeviceCancelsItsRequestsWhichStillComplete) {
    std::shared_ptr<sim::IoRequest> cancelled;
    // Only keeps the request, so the cancel stays unanswered until the test completes it.
    driver->onCancel = [&](const std::shared_ptr<sim::IoRequest>& request) { cancelled = request; };
    ASSERT_FALSE(Issue());
    CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    // CloseHandle tells the driver before it returns, so no wait is needed here.
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->IsCancelRequested());
    EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Device), 0u);
    // The request outlives the handle: completing it still reaches the caller.
    EXPECT_FALSE(EventSet());
    // The status given by the driver stands even after a cancel: completed with success, the
    // request copies its 5 bytes and sets the event.
    Answer(cancelled, "after", ERROR_SUCCESS);
    EXPECT_TRUE(EventSet());
    EXPECT_STREQ(output, "after");
    EXPECT_EQ(overlapped.InternalHigh, 5u);
}

#if defined(__SANITIZE_ADDRESS__)
// There is no fixture here, so the body resets the machine and registers the driver itself. The
// driver leaves the request pending while the caller's 16-byte buffer is freed; completing it then
// copies the 8 bytes of "too late" into freed memory, which AddressSanitizer has to report.
TEST(DeviceDeathTest, CompletionIntoAFreedBufferIsCaught) {
    EXPECT_DEATH(
        {
            sim::ResetMachine();
            auto driver = std::make_shared<ScriptedDriver>();
            sim::RegisterDevice(kPath, driver);
            HANDLE device = CreateFileW(kPath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS,
                                        FILE_FLAG_OVERLAPPED, nullptr);
            OVERLAPPED overlapped = {};
            auto* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 16));
            DeviceIoControl(device, kCode, nullptr, 0, buffer, 16, nullptr, &overlapped);
            HeapFree(GetProcessHeap(), 0, buffer);
            Answer(driver->Request(0), "too late", ERROR_SUCCESS);
        },
        "heap-use-after-free");
}

// Answers every request inside dispatch through the test's function, and keeps none, so that
// the kernel hands the next request the buffers of the last one.
class AnsweringDriver : public sim::DeviceDriver {
public:
    explicit AnsweringDriver(std::function<void(sim::IoRequest&)> answer)
        : answer(std::move(answer)) {}
    // The callback gets the buffer while the request is still open. The count of 0 sends no data
    // back, so the callback's own write is the only one that can go wrong.
    void Dispatch(const std::shared_ptr<sim::IoRequest>& request) override {
        answer(*request);
        request->Complete(ERROR_SUCCESS, 0);
    }
    // Nothing is left to cancel, as Dispatch completes a request before it returns.
    void Cancel(const std::shared_ptr<sim::IoRequest>&) override {}

    std::function<void(sim::IoRequest&)> answer;
};

// The requests a driver answers, each asking for `length` bytes on a handle of its own.
void Request(DWORD count, DWORD length) {
    HANDLE device = CreateFileW(kPath, FILE_ALL_ACCESS, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // As long as the length given to the driver, so the caller's own buffer is not what sets off a
    // report.
    std::vector<BYTE> output(length);
    for (DWORD i = 0; i < count; ++i) {
        DWORD bytes = 0;
        // The handle is synchronous, so one request is finished, and its buffers are free for
        // reuse, before the next is sent.
        DeviceIoControl(device, kCode, nullptr, 0, output.data(), length, &bytes, nullptr);
    }
    CloseHandle(device);
}

// The system buffers are the kernel's own: a driver's write past the output it was given is
// caught in a new buffer as in one that served an earlier request, and so is a write into the
// buffer of a request that is gone.
TEST(DeviceDeathTest, DriverWritesOutsideItsSystemBufferAreCaught) {
    struct Case {
        DWORD length;
        DWORD requestsBefore;
    };
    // With {5, 3} four requests are sent. The driver leaves alone those where served is 0, 1 and
    // 2, and at 3 it writes to index 5, one past the 5 bytes of output. With {5, 0} the very first
    // request does so.
    for (const Case& c : {Case{5, 0}, Case{5, 3}, Case{64, 0}, Case{64, 3}, Case{2000, 3}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes after " << c.requestsBefore);
        EXPECT_DEATH(
            {
                sim::ResetMachine();
                DWORD served = 0;
                auto overrun = [&](sim::IoRequest& request) {
                    if (served++ == c.requestsBefore)
                        request.SystemBuffer()[request.OutputLength()] = 1;
                };
                sim::RegisterDevice(kPath, std::make_shared<AnsweringDriver>(overrun));
                Request(c.requestsBefore + 1, c.length);
            },
            "AddressSanitizer");
    }
    // Once Request has returned, nothing holds the request any more, as the driver keeps no
    // reference. The pointer in kept then leads to a released buffer, so writing even its first
    // byte has to be caught.
    EXPECT_DEATH(
        {
            sim::ResetMachine();
            BYTE* kept = nullptr;
            auto keep = [&](sim::IoRequest& request) { kept = request.SystemBuffer(); };
            sim::RegisterDevice(kPath, std::make_shared<AnsweringDriver>(keep));
            Request(1, 64);
            kept[0] = 1;
        },
        "AddressSanitizer");
}
#endif

}  // namespace
