// When the notification threads stop: the last withdrawal, the last close, and the stops that
// meet a callback on the dispatcher itself or a registration on another thread.
#include "notify/notify_test.h"

#include "core/client_handle.h"

#include <atomic>
#include <future>

namespace {

using quarnfd::IOCTL_OVIX_STOP_NOTIFICATIONS;
using quarnfd::ScriptedAnswer;

class StopTest : public NotifyTest {
protected:
    // Opens a handle for `sink`, whose first delivery runs `onFirst` on that handle; registers it,
    // has the driver send one message, and returns the handle once that callback has returned.
    void* RunInFirstDelivery(Sink& sink, std::function<DWORD(void* handle)> onFirst) {
        void* handle = OpenHandle();
        sink.onFirst = [handle, onFirst](void*) { return onFirst(handle); };
        EXPECT_EQ(Register(handle, sink), 0u);
        driver->QueueMessage(TaggedMessage(0, 1));
        Require(Eventually([&] { return sink.firstStatus != Sink::kNotRun; }),
                "the first callback to return");
        return handle;
    }
};

TEST_F(StopTest, WithdrawingOneOfTwoKeepsTheThreadsAndTheLastStopsThem) {
    Gate& gate = NewGate();
    Sink& older = NewSink(1);
    Sink& newer = NewSink(2);
    // The second message holds the dispatcher while more queue up behind it.
    newer.during = [&gate = gate](void* message) {
        DWORD tag;
        std::memcpy(&tag, static_cast<BYTE*>(message) + 8, sizeof tag);
        if (tag == 2) gate.Pass();
    };
    void* a = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, older), 0u);
    ASSERT_EQ(Register(b, newer), 0u);

    ASSERT_EQ(Withdraw(a), 0u);
    EXPECT_TRUE(ThreadsRunning());
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(journal.WaitForCount(1));
    EXPECT_EQ(journal.Entries()[0].sink, 2);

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
    ASSERT_EQ(Register(a, older), 0u);
    EXPECT_EQ(driver->StartCount(), 2u);
    driver->QueueMessage(TaggedMessage(0, 5));
    ASSERT_TRUE(journal.WaitForCount(3));
}

TEST_F(StopTest, ClosingTheLastHandleStopsTheThreadsBeforeItReturns) {
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    ASSERT_EQ(Register(handle, sink), 0u);
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    ASSERT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_EQ(driver->CancellationCount(), 1u);
    EXPECT_EQ(sim::Snapshot().heapBlocks, 2u);
}

// A call still runs on the last handle when the host closes it: the call's own release is the
// last one, and the threads are gone by the time the call returns.
TEST_F(StopTest, CallOnTheClosedLastHandleStopsTheThreadsAsItEnds) {
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    ASSERT_EQ(Register(handle, sink), 0u);
    ScriptedAnswer held;
    held.timing = ScriptedAnswer::Timing::Held;
    driver->QueueAnswer(quarnfd::IOCTL_OVIX_ECHO, held);
    auto call = std::async(std::launch::async, [handle] {
        return quarnfd::RunHandleCall(handle, true, [] {
            static const char text[] = "held";
            return quarnfd::SendDeviceRequest(quarnfd::IOCTL_OVIX_ECHO, text, sizeof text,
                                              nullptr, 0, nullptr);
        });
    });
    std::shared_ptr<sim::IoRequest> request =
        driver->TakeHeldRequest(quarnfd::IOCTL_OVIX_ECHO, kPatience);
    ASSERT_NE(request, nullptr);

    ASSERT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_TRUE(ThreadsRunning());
    EXPECT_EQ(driver->StopCount(), 0u);
    request->Complete(ERROR_SUCCESS, 0);
    ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(call.get(), 0u);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_EQ(g_state.openHandleCount, 0);
}

struct LoneReaderCase {
    const char* name;
    bool shutDown;  // else the last handle is closed
};

// The dispatcher could not be created, so the reader runs alone: the last close and the shutdown
// still end it, and it still tells the driver to stop.
TEST_F(StopTest, ReaderLeftAloneEndsWithTheLastCloseOrTheShutdown) {
    const LoneReaderCase cases[] = {{"close the last handle", false}, {"shut down", true}};
    for (const LoneReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!g_state.initialized) {
            ASSERT_EQ(OvixInitialize(), 0u);
        }
        size_t stops = driver->StopCount();
        Sink& sink = NewSink(1);
        void* handle = OpenHandle();
        sim::FailCall("CreateThread", 2, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_EQ(Register(handle, sink), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        sim::ClearFaults();
        ASSERT_NE(g_state.readerThread, nullptr);
        ASSERT_EQ(g_state.dispatcherThread, nullptr);
        ASSERT_TRUE(driver->WaitForPendingRead(kPatience));

        if (c.shutDown) {
            ASSERT_EQ(OvixShutdown(), 0u);
            ExpectNothingAlive();
        } else {
            ASSERT_EQ(OvixCloseHandle(handle), 0u);
            EXPECT_TRUE(NoThreads());
        }
        EXPECT_EQ(driver->StopCount(), stops + 1);
    }
}

TEST_F(StopTest, ThreadsOutliveTheLastRegisteredHandleWhileAnotherIsOpen) {
    Sink& sink = NewSink(1);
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

// The dispatcher ends only through its wait; a wait that keeps failing must not hide the stop.
TEST_F(StopTest, StopEndsTheDispatcherWhileItsWaitsFail) {
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    ASSERT_EQ(Register(handle, sink), 0u);
    sim::FailEveryCall("WaitForMultipleObjects", ERROR_INVALID_HANDLE);
    auto withdrawal = std::async(std::launch::async, [&] { return Withdraw(handle); });
    bool ended = withdrawal.wait_for(kPatience) == std::future_status::ready;
    // Waits that work again let a dispatcher that missed the stop see it after all.
    sim::ClearFaults();
    EXPECT_TRUE(ended);
    Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the withdrawal");
    EXPECT_EQ(withdrawal.get(), 0u);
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
        Sink& sink = NewSink(1);
        size_t delivered = journal.Count();
        bool close = c.closeInsteadOfWithdraw;
        void* handle = RunInFirstDelivery(sink, [this, close](void* own) {
            return close ? OvixCloseHandle(own) : Withdraw(own);
        });
        EXPECT_EQ(sink.firstStatus, 0u);
        // The reader is gone; the dispatcher ends on its own once its delivery is over.
        ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, stops + 1, kPatience));
        ASSERT_TRUE(Eventually([] { return sim::Snapshot().runningThreads == 0; }));
        EXPECT_TRUE(NoThreads());

        // A new registration starts new threads, and only one dispatcher delivers.
        Sink& next = NewSink(2);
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
        EXPECT_TRUE(ThreadsEnd());
    }
}

TEST_F(StopTest, ShutdownAfterADispatcherStoppedItselfWaitsForIt) {
    Gate& gate = NewGate();
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    OpenHandle();  // still open at shutdown
    sink.onFirst = [this, handle, &gate = gate](void*) {
        DWORD status = Withdraw(handle);
        // Still delivering when the host shuts down.
        gate.Pass();
        return status;
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    Require(gate.WaitForWaiter(), "the callback's call to return");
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
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    sink.onFirst = [this, handle, &sink = sink](void*) {
        DWORD status = Withdraw(handle);
        return status != 0 ? status : Register(handle, sink);
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    HANDLE dispatcher = g_state.dispatcherThread;
    driver->QueueMessage(TaggedMessage(0, 1));
    Require(Eventually([&] { return driver->StartCount() == 2; }), "the registration again");
    ASSERT_TRUE(journal.WaitForCount(1));
    driver->QueueMessage(TaggedMessage(0, 2));
    ASSERT_TRUE(journal.WaitForCount(2));
    EXPECT_EQ(sink.firstStatus, 0u);
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_TRUE(ThreadsRunning());
    EXPECT_EQ(g_state.dispatcherThread, dispatcher);
}

// A host thread's stop waits for the dispatcher; a registration from that dispatcher's callback
// cannot wait for the stop in turn, and is refused.
TEST_F(StopTest, RegistrationFromACallbackWhileAnotherThreadStopsIsRefused) {
    Gate& gate = NewGate();
    Sink& sink = NewSink(1);
    Sink& other = NewSink(2);
    void* handle = OpenHandle();
    void* unregistered = OpenHandle();
    sink.onFirst = [this, unregistered, &gate = gate, &other = other](void*) {
        gate.Pass();
        return Register(unregistered, other);
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());
    auto withdrawal = std::async(std::launch::async, [&] { return Withdraw(handle); });
    ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, 1, kPatience));
    gate.Open();
    Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the withdrawal");
    EXPECT_EQ(withdrawal.get(), 0u);
    EXPECT_EQ(sink.firstStatus, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(static_cast<quarnfd::ClientHandle*>(unregistered)->notificationMask, 0u);
    EXPECT_TRUE(NoThreads());
}

// A registration while a stop is under way waits for the stop, then starts the threads anew.
TEST_F(StopTest, RegistrationDuringAStopEndsWithRunningThreads) {
    Sink& leaving = NewSink(1);
    Sink& arriving = NewSink(2);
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

// A callback withdraws the only registration, so its dispatcher retires; while it is held, a host
// thread registers another handle and waits for that dispatcher to end. The callback then
// registers again: nothing is stopping, so it must not be refused, and both handles receive.
TEST_F(StopTest, CallbackRegisteringAgainWhileAHostThreadStartsIsNotRefused) {
    Gate& gate = NewGate();
    Sink& sink = NewSink(1);
    Sink& other = NewSink(2);
    void* handle = OpenHandle();
    void* starting = OpenHandle();
    sink.onFirst = [this, handle, &gate = gate, &sink = sink](void*) {
        DWORD status = Withdraw(handle);
        gate.Pass();
        return status != 0 ? status : Register(handle, sink);
    };
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    Require(gate.WaitForWaiter(), "the callback to withdraw");
    EXPECT_TRUE(SlotsEmpty());

    const uint64_t waitsBefore = sim::CallCountOnThread("WaitForSingleObject", 0);
    auto registration = std::async(std::launch::async, [&] { return Register(starting, other); });
    // The host's registration waits for the retired dispatcher, which is held in its callback.
    ASSERT_TRUE(Eventually(
        [&] { return sim::CallCountOnThread("WaitForSingleObject", 0) > waitsBefore; }));
    EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    gate.Open();
    Require(registration.wait_for(kPatience) == std::future_status::ready, "the registration");
    EXPECT_EQ(registration.get(), 0u);
    Require(Eventually([&] { return sink.firstStatus != Sink::kNotRun; }), "the callback");
    EXPECT_EQ(sink.firstStatus, 0u);

    EXPECT_EQ(driver->StartCount(), 2u);
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_TRUE(ThreadsRunning());
    size_t delivered = journal.Count();
    driver->QueueMessage(TaggedMessage(0, 2));
    ASSERT_TRUE(journal.WaitForCount(delivered + 2));
    ASSERT_TRUE(ReaderIdle());
    const std::vector<Delivery> entries = journal.Entries();
    ASSERT_EQ(entries.size(), delivered + 2);
    for (const Delivery& entry : entries) EXPECT_EQ(entry.threadId, entries[0].threadId);
}

struct ShutdownFromCallbackCase {
    const char* name;
    bool withdrawFirst;  // the dispatcher has retired when the callback shuts down
};

// Shutting down from a callback would have the dispatcher wait for itself: it is refused at once
// and nothing changes.
TEST_F(StopTest, ShutdownFromACallbackIsRefusedAndChangesNothing) {
    const ShutdownFromCallbackCase cases[] = {{"running dispatcher", false},
                                              {"retired dispatcher", true}};
    for (const ShutdownFromCallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t starts = driver->StartCount();
        size_t stops = driver->StopCount();
        Sink& sink = NewSink(1);
        bool withdrawFirst = c.withdrawFirst;
        void* handle = RunInFirstDelivery(sink, [this, withdrawFirst](void* own) {
            if (withdrawFirst && Withdraw(own) != 0) return Sink::kNotRun - 1;
            return OvixShutdown();
        });
        EXPECT_EQ(sink.firstStatus, static_cast<DWORD>(ERROR_POSSIBLE_DEADLOCK));
        EXPECT_TRUE(g_state.initialized);

        if (withdrawFirst) {
            ASSERT_TRUE(driver->WaitForRequests(IOCTL_OVIX_STOP_NOTIFICATIONS, stops + 1, kPatience));
            ASSERT_TRUE(ThreadsEnd());
            ASSERT_EQ(Register(handle, sink), 0u);
        } else {
            EXPECT_TRUE(ThreadsRunning());
            EXPECT_EQ(driver->StopCount(), stops);
        }
        size_t delivered = journal.Count();
        driver->QueueMessage(TaggedMessage(0, 2));
        ASSERT_TRUE(journal.WaitForCount(delivered + 1));
        EXPECT_EQ(driver->StartCount(), starts + (withdrawFirst ? 2 : 1));
        ASSERT_EQ(OvixCloseHandle(handle), 0u);
        EXPECT_TRUE(ThreadsEnd());
    }
}

struct FailedRestartCase {
    const char* name;
    bool refuseStartRequest;  // else the reader thread cannot be created
    DWORD status;
};

// A callback withdraws the only registration, so its dispatcher retires, then registers again and
// the start fails: the registration changes nothing, and the dispatcher still ends.
TEST_F(StopTest, FailedRegistrationFromACallbackLeavesItsDispatcherRetired) {
    const FailedRestartCase cases[] = {{"start request refused", true, ERROR_ACCESS_DENIED},
                                       {"no reader thread", false, ERROR_NOT_ENOUGH_MEMORY}};
    for (const FailedRestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t stops = driver->StopCount();
        Sink& sink = NewSink(1);
        void* handle = RunInFirstDelivery(sink, [this, &sink = sink, &c](void* own) {
            DWORD status = Withdraw(own);
            if (status != 0) return status;
            if (c.refuseStartRequest) {
                ScriptedAnswer refused;
                refused.status = c.status;
                driver->SetStandingAnswer(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS, refused);
            } else {
                sim::FailCall("CreateThread", 1, c.status);
            }
            return Register(own, sink);
        });
        sim::ClearFaults();
        driver->ClearStandingAnswer(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS);
        EXPECT_EQ(sink.firstStatus, c.status);
        EXPECT_EQ(static_cast<quarnfd::ClientHandle*>(handle)->notificationMask, 0u);
        EXPECT_TRUE(ThreadsEnd()) << "the dispatcher lives on after the failed registration";
        EXPECT_EQ(driver->StopCount(), stops + 1);

        // The next registration starts everything afresh.
        ASSERT_EQ(Register(handle, sink), 0u);
        size_t delivered = journal.Count();
        driver->QueueMessage(TaggedMessage(0, 2));
        ASSERT_TRUE(journal.WaitForCount(delivered + 1));
        ASSERT_EQ(OvixCloseHandle(handle), 0u);
        EXPECT_TRUE(ThreadsEnd());
    }
}

}  // namespace
