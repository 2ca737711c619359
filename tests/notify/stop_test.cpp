// When the notification threads stop: the last withdrawal, the last close, and the stops that
// meet a callback on the dispatcher itself or a registration on another thread.
#include "notify/notify_test.h"

#include "core/client_handle.h"

#include <atomic>
#include <future>

namespace {

using quarnfd::IOCTL_OVIX_STOP_NOTIFICATIONS;
using quarnfd::ScriptedAnswer;

using StopTest = NotifyTest;

TEST_F(StopTest, WithdrawingOneOfTwoKeepsTheThreadsAndTheLastStopsThem) {
    Gate gate;
    Sink older(journal, 1), newer(journal, 2);
    void* a = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, older), 0u);
    ASSERT_EQ(Register(b, newer), 0u);

    ASSERT_EQ(Withdraw(a), 0u);
    EXPECT_TRUE(ThreadsRunning());
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(journal.WaitForCount(1));
    EXPECT_EQ(journal.Entries()[0].sink, 2);

    // Hold the dispatcher in a callback while more messages queue up behind it.
    newer.during = [&](void*) { gate.Pass(); };
    driver->QueueMessage(TaggedMessage(0, 2));
    ASSERT_TRUE(gate.WaitForWaiter());
    driver->QueueMessage(TaggedMessage(0, 3));
    driver->QueueMessage(TaggedMessage(4, 4));
    ASSERT_TRUE(ReaderIdle());

    auto withdrawal = std::async(std::launch::async, [&] { return Withdraw(b); });
    ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, 1, kPatience));
    // The stop waits for the callback it found running.
    EXPECT_EQ(withdrawal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(withdrawal.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
    // The two messages never delivered are freed: the two records and the queues are left.
    EXPECT_EQ(journal.Count(), 2u);
    EXPECT_EQ(sim::Snapshot().heapBlocks, 4u);

    // Everything starts afresh with the next registration.
    newer.during = nullptr;
    ASSERT_EQ(Register(a, older), 0u);
    EXPECT_EQ(driver->StartCount(), 2u);
    driver->QueueMessage(TaggedMessage(0, 5));
    ASSERT_TRUE(journal.WaitForCount(3));
}

TEST_F(StopTest, ClosingTheLastHandleStopsTheThreadsBeforeItReturns) {
    Sink sink(journal, 1);
    void* handle = OpenHandle();
    ASSERT_EQ(Register(handle, sink), 0u);
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    ASSERT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_EQ(driver->CancellationCount(), 1u);
    EXPECT_EQ(sim::Snapshot().heapBlocks, 2u);
}

TEST_F(StopTest, ThreadsOutliveTheLastRegisteredHandleWhileAnotherIsOpen) {
    Sink sink(journal, 1);
    void* registered = OpenHandle();
    void* other = OpenHandle();
    ASSERT_EQ(Register(registered, sink), 0u);
    ASSERT_EQ(OvixCloseHandle(registered), 0u);
    EXPECT_TRUE(ThreadsRunning());

    // Messages still come and are freed with nobody to receive them.
    driver->QueueMessage(TaggedMessage(0, 1));
    driver->QueueMessage(TaggedMessage(4, 2));
    ASSERT_TRUE(ReaderIdle());
    ASSERT_TRUE(Eventually([] { return sim::Snapshot().heapBlocks == 4; }));  // + buffer, record
    EXPECT_EQ(journal.Count(), 0u);

    // A withdrawal on the unregistered handle finds nobody registered and stops them.
    ASSERT_EQ(Withdraw(other), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
}

struct SelfStopCase {
    const char* name;
    bool closeInsteadOfWithdraw;
};

// A callback ends the last registration or closes the last handle: the stop then runs on the
// dispatcher, which must not wait for itself.
TEST_F(StopTest, CallbackThatEndsTheLastRegistrationStopsWithoutWaitingForItself) {
    const SelfStopCase cases[] = {{"withdraw", false}, {"close the last handle", true}};
    for (const SelfStopCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t stops = driver->StopCount();
        size_t starts = driver->StartCount();
        Sink sink(journal, 1);
        void* handle = OpenHandle();
        std::atomic<bool> returned{false};
        DWORD status = 0xFFFF;
        sink.during = [&](void*) {
            status = c.closeInsteadOfWithdraw ? OvixCloseHandle(handle) : Withdraw(handle);
            returned = true;
        };
        ASSERT_EQ(Register(handle, sink), 0u);
        size_t delivered = journal.Count();
        driver->QueueMessage(TaggedMessage(0, 1));
        Require(Eventually([&] { return returned.load(); }), "the callback's call to return");
        EXPECT_EQ(status, 0u);
        // The reader is gone; the dispatcher ends on its own once its delivery is over.
        ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, stops + 1, kPatience));
        ASSERT_TRUE(Eventually([] { return sim::Snapshot().runningThreads == 0; }));
        EXPECT_TRUE(NoThreads());

        // A new registration starts new threads, and only one dispatcher delivers.
        Sink next(journal, 2);
        void* again = c.closeInsteadOfWithdraw ? OpenHandle() : handle;
        ASSERT_EQ(Register(again, next), 0u);
        EXPECT_EQ(driver->StartCount(), starts + 2);
        EXPECT_TRUE(ThreadsRunning());
        driver->QueueMessage(TaggedMessage(0, 2));
        ASSERT_TRUE(journal.WaitForCount(delivered + 2));
        ASSERT_TRUE(ReaderIdle());
        EXPECT_EQ(journal.Count(), delivered + 2);
        EXPECT_EQ(journal.Entries().back().sink, 2);
        ASSERT_EQ(OvixCloseHandle(again), 0u);
        EXPECT_TRUE(NoThreads());
    }
}

TEST_F(StopTest, ShutdownAfterADispatcherStoppedItselfWaitsForIt) {
    Gate gate;
    Sink sink(journal, 1);
    void* handle = OpenHandle();
    OpenHandle();  // still open at shutdown
    std::atomic<bool> returned{false};
    sink.during = [&](void*) {
        Withdraw(handle);
        returned = true;
        // Still delivering when the host shuts down.
        gate.Pass();
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    Require(Eventually([&] { return returned.load(); }), "the callback's call to return");
    ASSERT_TRUE(gate.WaitForWaiter());
    // No slot names the dispatcher that is ending, though it still runs.
    EXPECT_TRUE(SlotsEmpty());
    EXPECT_EQ(sim::Snapshot().runningThreads, 1u);
    auto shutdown = std::async(std::launch::async, [] { return OvixShutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(shutdown.get(), 0u);
    ExpectNothingAlive();
}

TEST_F(StopTest, CallbackThatWithdrawsAndRegistersAgainKeepsItsDispatcher) {
    Sink sink(journal, 1);
    void* handle = OpenHandle();
    std::atomic<int> calls{0};
    DWORD statuses[2] = {0xFFFF, 0xFFFF};
    sink.during = [&](void*) {
        if (calls++ != 0) return;
        statuses[0] = Withdraw(handle);
        statuses[1] = Register(handle, sink);
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    HANDLE dispatcher = g_state.dispatcherThread;
    driver->QueueMessage(TaggedMessage(0, 1));
    Require(Eventually([&] { return driver->StartCount() == 2; }), "the registration again");
    ASSERT_TRUE(journal.WaitForCount(1));
    driver->QueueMessage(TaggedMessage(0, 2));
    ASSERT_TRUE(journal.WaitForCount(2));
    EXPECT_EQ(statuses[0], 0u);
    EXPECT_EQ(statuses[1], 0u);
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_TRUE(ThreadsRunning());
    EXPECT_EQ(g_state.dispatcherThread, dispatcher);
}

// A host thread's stop waits for the dispatcher; a registration from that dispatcher's callback
// cannot wait for the stop in turn, and is refused.
TEST_F(StopTest, RegistrationFromACallbackWhileAnotherThreadStopsIsRefused) {
    Gate gate;
    Sink sink(journal, 1), other(journal, 2);
    void* handle = OpenHandle();
    void* unregistered = OpenHandle();
    std::atomic<DWORD> status{0xFFFF};
    sink.during = [&](void*) {
        gate.Pass();
        status = Register(unregistered, other);
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());
    auto withdrawal = std::async(std::launch::async, [&] { return Withdraw(handle); });
    ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, 1, kPatience));
    gate.Open();
    Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the withdrawal");
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_EQ(status.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(static_cast<quarnfd::ClientHandle*>(unregistered)->notificationMask, 0u);
    EXPECT_TRUE(NoThreads());
}

// A registration while a stop is under way waits for the stop, then starts the threads anew.
TEST_F(StopTest, RegistrationDuringAStopEndsWithRunningThreads) {
    Sink leaving(journal, 1), arriving(journal, 2);
    void* a = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, leaving), 0u);
    ScriptedAnswer held;
    held.timing = ScriptedAnswer::Timing::Held;
    driver->QueueAnswer(IOCTL_OVIX_STOP_NOTIFICATIONS, held);

    auto withdrawal = std::async(std::launch::async, [&] { return Withdraw(a); });
    // The reader is ending: its stop request waits in the driver.
    std::shared_ptr<sim::IoRequest> stop =
        driver->TakeHeldRequest(IOCTL_OVIX_STOP_NOTIFICATIONS, kPatience);
    ASSERT_NE(stop, nullptr);
    auto registration = std::async(std::launch::async, [&] { return Register(b, arriving); });
    EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(driver->StartCount(), 1u);

    stop->Complete(ERROR_SUCCESS, 0);
    ASSERT_EQ(withdrawal.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(registration.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_EQ(registration.get(), 0u);
    EXPECT_EQ(driver->StartCount(), 2u);
    EXPECT_TRUE(ThreadsRunning());
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(journal.WaitForCount(1));
    EXPECT_EQ(journal.Entries()[0].sink, 2);
}

}  // namespace
