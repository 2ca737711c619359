// A stop whose platform calls fail once still ends both threads before it returns, and leaves the
// stop event clear for the threads of the next registration. Faults are counted from the moment
// they are armed, on the host thread (0) or the reader (the first thread started, 1).
#include "notify_test.h"

#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;

class StopFaultsTest : public NotifyTest {
protected:
    void SetUp() override {
        NotifyTest::SetUp();
        handle = OpenHandle();
        ASSERT_EQ(Register(handle, sink), 0u);
        ASSERT_TRUE(ReaderIdle());
    }

    // The withdrawal of the only registration, on a thread of its own.
    std::future<DWORD> WithdrawLater() {
        return std::async(std::launch::async, [this] { return Withdraw(handle); });
    }

    static void RequireDone(std::future<DWORD>& withdrawal) {
        Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the withdrawal");
    }

    // A correct stop cannot return while a thread it stops still runs; a stop that no longer
    // waits returns at once.
    static void ExpectStillWaiting(std::future<DWORD>& withdrawal) {
        EXPECT_EQ(withdrawal.wait_for(milliseconds(100)), std::future_status::timeout)
            << "the stop returned while a notification thread still ran";
    }

    void* handle = nullptr;
    Sink& sink = NewSink(1);
};

TEST_F(StopFaultsTest, AFailedSignalOfTheStopIsGivenAgain) {
    sim::FailCallOnThread("SetEvent", 0, 1, ERROR_ACCESS_DENIED);
    std::future<DWORD> withdrawal = WithdrawLater();
    RequireDone(withdrawal);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
}

TEST_F(StopFaultsTest, AFailedWaitForTheDispatcherIsMadeAgain) {
    // The dispatcher is inside a callback when the stop comes, so it ends only once let go.
    Gate& gate = NewGate();
    sink.during = [&](void*) { gate.Pass(); };
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());

    sim::FailCallOnThread("WaitForSingleObject", 0, 1, ERROR_ACCESS_DENIED);
    std::future<DWORD> withdrawal = WithdrawLater();
    ExpectStillWaiting(withdrawal);
    gate.Open();
    RequireDone(withdrawal);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_TRUE(NoThreads());
}

TEST_F(StopFaultsTest, AFailedWaitForTheReaderIsMadeAgain) {
    // The reader ends only once the driver has finished its cancelled read.
    driver->HoldCancellations(true);
    sim::FailCallOnThread("WaitForSingleObject", 0, 2, ERROR_ACCESS_DENIED);
    std::future<DWORD> withdrawal = WithdrawLater();
    ASSERT_TRUE(driver->WaitForCancellations(1, kPatience));
    ExpectStillWaiting(withdrawal);
    EXPECT_EQ(driver->CompleteHeldCancellations(), 1u);
    RequireDone(withdrawal);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_TRUE(NoThreads());
}

TEST_F(StopFaultsTest, AFailedCancelOfThePendingReadIsMadeAgain) {
    // Otherwise the reader waits for a read the driver holds until a message comes.
    sim::FailCallOnThread("CancelIo", 1, 1, ERROR_NOT_FOUND);
    std::future<DWORD> withdrawal = WithdrawLater();
    RequireDone(withdrawal);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
}

TEST_F(StopFaultsTest, AFailedResetOfTheStopEventDoesNotEndTheNextThreads) {
    // The host thread's next ResetEvent is the stop's, once both threads have ended.
    sim::FailCallOnThread("ResetEvent", 0, 1, ERROR_ACCESS_DENIED);
    std::future<DWORD> withdrawal = WithdrawLater();
    RequireDone(withdrawal);
    ASSERT_EQ(withdrawal.get(), 0u);

    ASSERT_EQ(Register(handle, sink), 0u);
    ASSERT_TRUE(ReaderIdle());
    driver->QueueMessage(TaggedMessage(0, 2));
    EXPECT_TRUE(journal.WaitForCount(1));
}

}  // namespace
