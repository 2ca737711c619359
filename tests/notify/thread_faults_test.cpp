// The notification threads when one of their platform calls fails once: a stop still ends both
// threads before it returns and leaves the stop event clear for the next ones, and the reader
// keeps one read at a time. Faults count from the moment they are armed, on the host thread (0)
// or on the reader (the first thread the library starts, 1).
#include "notify_test.h"

#include <functional>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;

class ThreadFaultsTest : public NotifyTest {
protected:
    void SetUp() override {
        NotifyTest::SetUp();
        handle = OpenHandle();
        ASSERT_EQ(Register(handle, sink), 0u);
        ASSERT_TRUE(ReaderIdle());
    }

    // Withdraws the only registration on a thread of its own. With `release`, a thread the stop
    // waits for is held until then: a correct stop cannot return before, where one that no
    // longer waits returns at once.
    void WithdrawAndExpectTheThreadsEnded(const std::function<void()>& release = {}) {
        std::future<DWORD> withdrawal =
            std::async(std::launch::async, [this] { return Withdraw(handle); });
        if (release) {
            EXPECT_EQ(withdrawal.wait_for(milliseconds(100)), std::future_status::timeout)
                << "the stop returned while a notification thread still ran";
            release();
        }
        Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the withdrawal");
        EXPECT_EQ(withdrawal.get(), 0u);
        EXPECT_TRUE(NoThreads());
        EXPECT_EQ(driver->StopCount(), 1u);
    }

    // The dispatcher is inside a callback when the stop comes, and ends only once let go.
    Gate& HoldTheDispatcher() {
        Gate& gate = NewGate();
        sink.during = [&](void*) { gate.Pass(); };
        driver->QueueMessage(TaggedMessage(0, 1));
        EXPECT_TRUE(gate.WaitForWaiter());
        return gate;
    }

    // The driver finishes the reader's cancelled read only once let go, and the reader ends
    // only after that.
    void HoldTheCancelledRead() { driver->HoldCancellations(true); }
    void ReleaseTheCancelledRead() { EXPECT_EQ(driver->CompleteHeldCancellations(), 1u); }

    void* handle = nullptr;
    Sink& sink = NewSink(1);
};

TEST_F(ThreadFaultsTest, AFailedSignalOfTheStopIsGivenAgain) {
    sim::FailCallOnThread("SetEvent", 0, 1, ERROR_ACCESS_DENIED);
    WithdrawAndExpectTheThreadsEnded();
}

TEST_F(ThreadFaultsTest, AFailedWaitForTheDispatcherIsMadeAgain) {
    Gate& gate = HoldTheDispatcher();
    sim::FailCallOnThread("WaitForSingleObject", 0, 1, ERROR_ACCESS_DENIED);
    WithdrawAndExpectTheThreadsEnded([&] { gate.Open(); });
}

TEST_F(ThreadFaultsTest, AFailedWaitForTheReaderIsMadeAgain) {
    HoldTheCancelledRead();
    // The first wait is for the dispatcher, the second for the reader.
    sim::FailCallOnThread("WaitForSingleObject", 0, 2, ERROR_ACCESS_DENIED);
    WithdrawAndExpectTheThreadsEnded([&] { ReleaseTheCancelledRead(); });
}

TEST_F(ThreadFaultsTest, AFailedCancelOfThePendingReadIsMadeAgain) {
    // Otherwise the reader waits for a read the driver holds until a message comes.
    sim::FailCallOnThread("CancelIo", 1, 1, ERROR_NOT_FOUND);
    WithdrawAndExpectTheThreadsEnded();
}

TEST_F(ThreadFaultsTest, AFailedResetOfTheStopEventDoesNotEndTheNextThreads) {
    // The host thread's next ResetEvent is the stop's, once both threads have ended.
    sim::FailCallOnThread("ResetEvent", 0, 1, ERROR_ACCESS_DENIED);
    WithdrawAndExpectTheThreadsEnded();
    ASSERT_EQ(Register(handle, sink), 0u);
    ASSERT_TRUE(ReaderIdle());
    driver->QueueMessage(TaggedMessage(0, 2));
    EXPECT_TRUE(journal.WaitForCount(1));
}

TEST_F(ThreadFaultsTest, AFailedResetOfTheReadEventLeadsToNoSecondRead) {
    // The reader's next reset begins the pass after the first message: that read's event is
    // still set from the message's read.
    sim::FailCallOnThread("ResetEvent", 1, 1, ERROR_ACCESS_DENIED);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(journal.WaitForCount(1));
    ASSERT_TRUE(ReaderIdle());
    driver->QueueMessage(TaggedMessage(0, 2));
    EXPECT_TRUE(journal.WaitForCount(2));
    EXPECT_EQ(driver->MostPendingReads(), 1u);
}

}  // namespace
