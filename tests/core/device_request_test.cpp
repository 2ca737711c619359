// The request primitive: one buffered request on a private event, whether the driver answers
// at once, later, or not at all.
#include "core/library_test.h"

#include "core/driver_contract.h"

#include <algorithm>
#include <array>
#include <future>
#include <vector>

namespace {

using quarnfd::ScriptedAnswer;
using quarnfd::SendDeviceRequest;

// Drives SendDeviceRequest directly, without a client handle, on a library started by the fixture.
// Tests script the driver's answer for a control code, or make a platform call fail, before
// sending the request, then compare the returned status and the count with what was scripted. Two
// of them also count live event handles to show that a request leaves none behind. The last test
// holds several requests in the driver together to show that their answers do not mix.
constexpr DWORD kCode = quarnfd::IOCTL_OVIX_GET_VERSION;

class DeviceRequestTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(OvixInitialize(), 0u);
    }
};

// Whether the bytes arrive is kept apart from the status because the two can differ:
// ERROR_MORE_DATA is returned as an error, yet its answer bytes are still expected in the caller's
// buffer.
struct AnswerCase {
    const char* name;
    ScriptedAnswer::Timing timing;
    DWORD status;
    bool copiedBack;  // the answer bytes reach the caller
};

TEST_F(DeviceRequestTest, ReturnsTheDriversStatusAndCountWhenAndHoweverItAnswers) {
    const AnswerCase cases[] = {
        {"success at once", ScriptedAnswer::Timing::InDispatch, ERROR_SUCCESS, true},
        {"success later", ScriptedAnswer::Timing::Later, ERROR_SUCCESS, true},
        {"failure at once", ScriptedAnswer::Timing::InDispatch, ERROR_GEN_FAILURE, false},
        {"failure later", ScriptedAnswer::Timing::Later, ERROR_NOT_SUPPORTED, false},
        {"warning later", ScriptedAnswer::Timing::Later, ERROR_MORE_DATA, true},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer answer;
        answer.status = c.status;
        answer.output = {1, 2, 3, 4, 5};
        answer.timing = c.timing;
        answer.delay = std::chrono::milliseconds(20);
        driver->QueueAnswer(kCode, answer);

        const BYTE input[3] = {7, 8, 9};
        std::array<BYTE, 8> output{};
        // A marker that differs from both 0 and the real count of 5, so an untouched count can be
        // told from a written one.
        DWORD bytes = 0xDEAD;
        EXPECT_EQ(SendDeviceRequest(kCode, input, sizeof input, output.data(), output.size(), &bytes),
                  c.status);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(bytes, 5u);
        } else {
            EXPECT_EQ(bytes, 0xDEADu);  // a failed request leaves the count alone
        }
        // Index 4 holds the last of the five answer bytes: 5 if the answer was copied, otherwise
        // the 0 the array started with.
        EXPECT_EQ(output[4], c.copiedBack ? 5 : 0);

        std::vector<quarnfd::LoggedRequest> log = driver->Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().input, (quarnfd::Bytes{7, 8, 9}));
        // The driver sees the buffer's full capacity of 8, not the 5 bytes it answers with.
        EXPECT_EQ(log.back().outputLength, 8u);
        // The private event is gone again.
        EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Event), 4u);
    }
}

TEST_F(DeviceRequestTest, CountIsOptional) {
    EXPECT_EQ(SendDeviceRequest(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS, nullptr, 0, nullptr, 0,
                                nullptr),
              0u);
}

TEST_F(DeviceRequestTest, PlatformFailuresPassThroughUnchanged) {
    struct PlatformFault {
        const char* call;
        DWORD error;
    };
    // The rows follow a request through its platform calls: creating the event, issuing the
    // request, collecting the result.
    const PlatformFault faults[] = {{"CreateEventW", ERROR_NO_SYSTEM_RESOURCES},
                                    {"DeviceIoControl", ERROR_ACCESS_DENIED},
                                    {"GetOverlappedResult", ERROR_INVALID_HANDLE}};
    for (const PlatformFault& fault : faults) {
        SCOPED_TRACE(fault.call);
        sim::FailCall(fault.call, 1, fault.error);
        DWORD bytes = 0xDEAD;
        EXPECT_EQ(SendDeviceRequest(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS, nullptr, 0, nullptr,
                                    0, &bytes),
                  fault.error);
        EXPECT_EQ(bytes, 0xDEADu);
        // The four events left are the library's own: the reader's, the stop event and one for
        // each of the two queues. A fifth would be the request's event left open.
        EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Event), 4u);
    }
}

TEST_F(DeviceRequestTest, ManyRequestsRunAtOnceEachOnItsOwnEvent) {
    ScriptedAnswer held;
    held.timing = ScriptedAnswer::Timing::Held;
    constexpr int kCalls = 4;
    // All the held answers are queued before any thread starts, so no request can reach the driver
    // ahead of its script.
    for (int i = 0; i < kCalls; ++i) driver->QueueAnswer(kCode, held);
    std::vector<std::future<DWORD>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::async(std::launch::async, [] {
            BYTE out[4];
            DWORD bytes = 0;
            DWORD status = SendDeviceRequest(kCode, nullptr, 0, out, sizeof out, &bytes);
            // Folds status and count into one value; a failed request yields 0xFFFFFFFF, which
            // cannot pass for a count from 1 to 4.
            return status == ERROR_SUCCESS ? bytes : 0xFFFFFFFFu;
        }));
    }
    std::vector<std::shared_ptr<sim::IoRequest>> requests;
    for (int i = 0; i < kCalls; ++i) {
        // No request is completed until all four have been taken. If the primitive ran them one at
        // a time, the second take would time out.
        requests.push_back(driver->TakeHeldRequest(kCode, std::chrono::seconds(5)));
        Require(requests.back() != nullptr, "every request held in the driver at once");
    }
    // Completed in reverse order, with a count apiece: each caller gets exactly one of them.
    for (int i = kCalls - 1; i >= 0; --i) requests[i]->Complete(ERROR_SUCCESS, i + 1);
    std::vector<DWORD> counts;
    for (auto& call : calls) {
        Require(call.wait_for(std::chrono::seconds(5)) == std::future_status::ready,
                "every request's answer");
        counts.push_back(call.get());
    }
    // Which thread's request reached the driver first is not fixed, so the counts may come back as
    // 2, 1, 4, 3. Sorting removes the order but still exposes a lost or duplicated answer.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<DWORD>{1, 2, 3, 4}));
}

}  // namespace
