// Registration and delivery: the rules of mask and callback, the start request and threads a
// registration brings up, who receives each message and in what order.
#include "notify/notify_test.h"

#include "core/client_handle.h"

#include <future>

namespace {

using quarnfd::ClientHandle;
using quarnfd::IOCTL_OVIX_START_NOTIFICATIONS;
using quarnfd::ScriptedAnswer;

using RegistrationTest = NotifyTest;

ClientHandle* Record(void* handle) { return static_cast<ClientHandle*>(handle); }

std::vector<DWORD> Tags(const std::vector<Delivery>& deliveries) {
    std::vector<DWORD> tags;
    for (const Delivery& delivery : deliveries) tags.push_back(TagOf(delivery.bytes));
    return tags;
}

TEST_F(RegistrationTest, IsRefusedBeforeStartUpWhateverTheArguments) {
    ASSERT_EQ(OvixShutdown(), 0u);
    Sink& sink = NewSink(0);
    EXPECT_EQ(OvixRegisterNotification(nullptr, 1, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(Register(reinterpret_cast<void*>(0x40), sink),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(RegistrationTest, MaskCallbackAndPreviousMaskFollowTheRules) {
    Sink& first = NewSink(1);
    Sink& second = NewSink(2);
    void* handle = OpenHandle();
    DWORD previous = 0xAA;

    EXPECT_EQ(OvixRegisterNotification(handle, 1, nullptr, nullptr, &previous),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OvixRegisterNotification(nullptr, 1, &Sink::Callback, nullptr, &previous),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Register(reinterpret_cast<void*>(0x40), first, 1, &previous),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(previous, 0xAAu);
    EXPECT_EQ(driver->StartCount(), 0u);

    // The first registration starts everything.
    EXPECT_EQ(Register(handle, first, 1, &previous), 0u);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(driver->StartCount(), 1u);
    ASSERT_TRUE(ThreadsRunning());
    HANDLE reader = g_state.readerThread, dispatcher = g_state.dispatcherThread;

    // A second one ORs its bits in and replaces callback and context, and starts nothing.
    EXPECT_EQ(Register(handle, second, 2, &previous), 0u);
    EXPECT_EQ(previous, 1u);
    EXPECT_EQ(driver->StartCount(), 1u);
    EXPECT_EQ(g_state.readerThread, reader);
    EXPECT_EQ(g_state.dispatcherThread, dispatcher);
    EXPECT_EQ(Record(handle)->notificationMask, 3u);
    driver->QueueMessage(TaggedMessage(0, 7));
    ASSERT_TRUE(journal.WaitForCount(1));
    EXPECT_EQ(journal.Entries()[0].sink, 2);

    // A zero mask withdraws, with or without a callback, and never stores one.
    EXPECT_EQ(OvixRegisterNotification(handle, 0, &Sink::Callback, first.Context(), &previous), 0u);
    EXPECT_EQ(previous, 3u);
    EXPECT_EQ(Record(handle)->notificationMask, 0u);
    EXPECT_EQ(Record(handle)->callback, nullptr);
    EXPECT_EQ(Record(handle)->context, nullptr);
    EXPECT_EQ(Register(handle, first, 4, &previous), 0u);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(OvixRegisterNotification(handle, 0, nullptr, nullptr, &previous), 0u);
    EXPECT_EQ(previous, 4u);
    EXPECT_EQ(Record(handle)->callback, nullptr);
}

TEST_F(RegistrationTest, EveryRegisteredHandleGetsEveryMessageNewestHandleFirst) {
    Sink& older = NewSink(1);
    Sink& newer = NewSink(2);
    Sink& unregistered = NewSink(3);
    void* a = OpenHandle();
    void* u = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, older), 0u);
    ASSERT_EQ(Register(b, newer), 0u);
    // Withdrawn again before any message: never delivered to.
    ASSERT_EQ(Register(u, unregistered), 0u);
    ASSERT_EQ(Withdraw(u), 0u);

    const DWORD classes[] = {0, 4, 7, 0xFFFFFFFF};
    std::vector<Bytes> sent;
    for (DWORD i = 0; i < 4; ++i) {
        sent.push_back(TaggedMessage(classes[i], i + 1, 32 + i));
        driver->QueueMessage(sent.back());
        // One at a time, so that the order of delivery is the order of sending.
        ASSERT_TRUE(journal.WaitForCount(2 * (i + 1)));
    }
    std::vector<Delivery> deliveries = journal.Entries();
    ASSERT_EQ(deliveries.size(), 8u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Delivery& first = deliveries[2 * i];
        const Delivery& second = deliveries[2 * i + 1];
        EXPECT_EQ(first.sink, 2);
        EXPECT_EQ(second.sink, 1);
        EXPECT_EQ(first.address, second.address);
        EXPECT_EQ(first.bytes, sent[i]);
        EXPECT_EQ(second.bytes, sent[i]);
        EXPECT_NE(first.threadId, GetCurrentThreadId());
        EXPECT_EQ(first.threadId, deliveries[0].threadId);
    }
}

TEST_F(RegistrationTest, GeneralQueueIsServedBeforeTheClass4Queue) {
    Gate& gate = NewGate();
    Sink& sink = NewSink(1);
    sink.onFirst = [&gate = gate](void*) {
        gate.Pass();
        return DWORD{0};
    };
    void* handle = OpenHandle();
    ASSERT_EQ(Register(handle, sink), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());
    // While the dispatcher is held, a class-4 message is queued ahead of three others.
    driver->QueueMessage(TaggedMessage(4, 2));
    for (DWORD tag = 3; tag <= 5; ++tag) driver->QueueMessage(TaggedMessage(0, tag));
    ASSERT_TRUE(ReaderIdle());
    gate.Open();
    ASSERT_TRUE(journal.WaitForCount(5));
    EXPECT_EQ(Tags(journal.Entries()), (std::vector<DWORD>{1, 3, 4, 5, 2}));
}

// A dispatcher that keeps up waits once a message: the delivery that leaves its queue empty
// resets the queue's event, so the wait after it sleeps instead of waking for an empty pop.
TEST_F(RegistrationTest, DispatcherThatKeepsUpWaitsOnceAMessage) {
    constexpr DWORD kMessages = 20;
    constexpr sim::ThreadOrdinal kDispatcher = 2;  // started right after the reader
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    sim::ResetCallCounts();
    ASSERT_EQ(Register(handle, sink), 0u);
    auto waits = [] { return sim::CallCountOnThread("WaitForMultipleObjects", kDispatcher); };
    ASSERT_TRUE(Eventually([&] { return waits() == 1; }));
    for (DWORD tag = 1; tag <= kMessages; ++tag) {
        driver->QueueMessage(TaggedMessage(tag % 2 == 0 ? 4 : 0, tag));
        ASSERT_TRUE(journal.WaitForCount(tag));
        // The wait that follows this delivery, and no other.
        ASSERT_TRUE(Eventually([&] { return waits() >= tag + 1; }));
    }
    ASSERT_TRUE(ReaderIdle());
    EXPECT_EQ(waits(), kMessages + 1);
}

TEST_F(RegistrationTest, FailedStartRequestChangesNothing) {
    Sink& sink = NewSink(1);
    void* handle = OpenHandle();
    ScriptedAnswer refusal;
    refusal.status = ERROR_NOT_READY;
    driver->QueueAnswer(IOCTL_OVIX_START_NOTIFICATIONS, refusal);
    DWORD previous = 0xAA;
    EXPECT_EQ(Register(handle, sink, 1, &previous), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(previous, 0xAAu);
    EXPECT_TRUE(NoThreads());
    EXPECT_EQ(Record(handle)->notificationMask, 0u);
    EXPECT_EQ(Record(handle)->callback, nullptr);
    EXPECT_EQ(Record(handle)->referenceCount, 1);

    EXPECT_EQ(Register(handle, sink), 0u);
    EXPECT_EQ(driver->StartCount(), 2u);
}

struct StartFailureCase {
    const char* name;
    const char* call;  // null: the first heap allocation (the read buffer)
    uint64_t nth;
    DWORD expected;
    bool readerRuns;  // a reader started by the failed call stays
};

TEST_F(RegistrationTest, BufferOrThreadThatCannotBeHadFailsTheRegistrationAndChangesNoFields) {
    const StartFailureCase cases[] = {
        {"read buffer", nullptr, 1, ERROR_NOT_ENOUGH_MEMORY, false},
        {"reader thread", "CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, false},
        {"dispatcher thread", "CreateThread", 2, ERROR_NOT_ENOUGH_MEMORY, true},
    };
    Sink& sink = NewSink(1);
    for (const StartFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = OpenHandle();
        size_t starts = driver->StartCount();
        size_t stops = driver->StopCount();
        size_t delivered = journal.Count();
        if (c.call == nullptr) {
            sim::FailHeapAllocation(c.nth);
        } else {
            sim::FailCall(c.call, c.nth, c.expected);
        }
        DWORD previous = 0xAA;
        EXPECT_EQ(Register(handle, sink, 1, &previous), c.expected);
        sim::ClearFaults();
        EXPECT_EQ(previous, 0xAAu);
        EXPECT_EQ(Record(handle)->notificationMask, 0u);
        EXPECT_EQ(Record(handle)->callback, nullptr);
        EXPECT_EQ(Record(handle)->referenceCount, 1);
        EXPECT_EQ(driver->StartCount(), starts + 1);
        // The start request stays in effect: no stop follows a failed start.
        EXPECT_EQ(driver->StopCount(), stops);
        EXPECT_EQ(g_state.readerThread != nullptr, c.readerRuns);
        EXPECT_EQ(g_state.dispatcherThread, nullptr);
        // A withdrawal stops nothing without a dispatcher: a reader left alone keeps running.
        EXPECT_EQ(Withdraw(handle), 0u);
        EXPECT_EQ(g_state.readerThread != nullptr, c.readerRuns);
        EXPECT_EQ(driver->StopCount(), stops);

        // A message that comes meanwhile waits in the queue or the driver for the dispatcher.
        driver->QueueMessage(TaggedMessage(0, 1));
        ASSERT_EQ(Register(handle, sink), 0u);
        // A reader that was left running needs no new start request.
        EXPECT_EQ(driver->StartCount(), starts + (c.readerRuns ? 1 : 2));
        ASSERT_TRUE(journal.WaitForCount(delivered + 1));
        ASSERT_EQ(OvixCloseHandle(handle), 0u);
        EXPECT_TRUE(ThreadsEnd());
        EXPECT_EQ(driver->StopCount(), stops + 1);
    }
}

// A callback runs on a record that the host closes meanwhile: the dispatcher's reference keeps
// it, and the dispatcher's own release frees it once the callback is over.
TEST_F(RegistrationTest, RecordClosedDuringItsCallbackGoesWhenTheDispatcherMovesOn) {
    Gate& gate = NewGate();
    Sink& older = NewSink(1);
    Sink& newer = NewSink(2);
    newer.onFirst = [&gate = gate](void*) {
        gate.Pass();
        return DWORD{0};
    };
    void* a = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, older), 0u);
    ASSERT_EQ(Register(b, newer), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());

    EXPECT_EQ(OvixCloseHandle(b), 0u);
    size_t blocks = sim::Snapshot().heapBlocks;
    EXPECT_EQ(Record(b)->referenceCount, 1);
    EXPECT_EQ(OvixCloseHandle(b), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    gate.Open();
    ASSERT_TRUE(journal.WaitForCount(2));
    // B's record and the message have gone.
    ASSERT_TRUE(Eventually([&] { return sim::Snapshot().heapBlocks == blocks - 2; }));
    EXPECT_EQ(g_state.handleListHead, Record(a));
    EXPECT_EQ(g_state.openHandleCount, 1);

    driver->QueueMessage(TaggedMessage(0, 2));
    ASSERT_TRUE(journal.WaitForCount(3));
    EXPECT_EQ(journal.Entries()[2].sink, 1);
    EXPECT_TRUE(ThreadsRunning());
}

// Shutdown releases references that are not its own; it must not do so under a running callback.
TEST_F(RegistrationTest, ShutdownWaitsForARunningCallbackBeforeItFreesAnyRecord) {
    Gate& gate = NewGate();
    Sink& older = NewSink(1);
    Sink& newer = NewSink(2);
    newer.during = [&gate = gate](void*) { gate.Pass(); };
    void* a = OpenHandle();
    void* b = OpenHandle();
    ASSERT_EQ(Register(a, older), 0u);
    ASSERT_EQ(Register(b, newer), 0u);
    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(gate.WaitForWaiter());

    auto shutdown = std::async(std::launch::async, [] { return OvixShutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Both records are still there (only the reader has ended meanwhile).
    EnterCriticalSection(&g_state.lock);
    EXPECT_TRUE(quarnfd::IsOpenHandle(a));
    EXPECT_TRUE(quarnfd::IsOpenHandle(b));
    LeaveCriticalSection(&g_state.lock);
    gate.Open();
    ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(shutdown.get(), 0u);
    EXPECT_EQ(driver->StopCount(), 1u);
    ExpectNothingAlive();
}

}  // namespace
