// The request primitive when its wait for the answer cannot be made: the request is still the
// driver's, with the caller's buffer, the overlapped record on the caller's stack and the event,
// so the primitive must not return before the driver has finished it.
#include "core/library_test.h"

#include "core/driver_contract.h"

#include <future>

namespace {

using quarnfd::ScriptedAnswer;
using std::chrono::milliseconds;

TEST_F(LibraryTest, AWaitThatCannotBeMadeIsMadeAgainUntilTheDriverHasAnswered) {
    ASSERT_EQ(OvixInitialize(), 0u);
    void* handle = OpenHandle();
    ScriptedAnswer held;
    held.timing = ScriptedAnswer::Timing::Held;
    held.output = {2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0};
    driver->QueueAnswer(quarnfd::IOCTL_OVIX_GET_VERSION, held);
    auto version = std::make_unique<OVIX_VERSION>();

    // The host threads' next result query is the version request's.
    sim::FailCallOnThread("GetOverlappedResult", 0, 1, ERROR_ACCESS_DENIED);
    std::future<DWORD> request =
        std::async(std::launch::async, [&] { return OvixGetVersion(handle, version.get()); });
    std::shared_ptr<sim::IoRequest> taken =
        driver->TakeHeldRequest(quarnfd::IOCTL_OVIX_GET_VERSION, std::chrono::seconds(5));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(request.wait_for(milliseconds(100)), std::future_status::timeout)
        << "the request returned while the driver still held it";
    taken->Complete(ERROR_SUCCESS, 12);
    ASSERT_EQ(request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The wait made again finds the answer.
    EXPECT_EQ(request.get(), 0u);
    EXPECT_EQ(version->Major, 2u);
    EXPECT_EQ(version->Build, 9u);
}

}  // namespace
