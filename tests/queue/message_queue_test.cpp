// The message queue between the reader and the dispatcher: order, the event that tells a
// consumer the queue may hold messages, who owns a message, and a queue that could not be made.
#include "support/machine_test.h"

#include "core/heap.h"
#include "notify/message_queue.h"

#include <atomic>
#include <thread>

namespace {

using quarnfd::AllocateZeroed;
using quarnfd::FreeBlock;
using quarnfd::MessageQueue;

using MessageQueueTest = MachineTest;

void* NewMessage() { return AllocateZeroed(32); }

bool Signalled(const MessageQueue& queue) {
    return WaitForSingleObject(queue.GetEvent(), 0) == WAIT_OBJECT_0;
}

TEST_F(MessageQueueTest, PopsInPushOrderAndResetsTheEventOnlyWhenFoundEmpty) {
    MessageQueue queue;
    ASSERT_TRUE(queue.IsReady());
    EXPECT_FALSE(Signalled(queue));
    void* messages[3] = {NewMessage(), NewMessage(), NewMessage()};
    for (void* message : messages) ASSERT_TRUE(queue.Push(message));
    EXPECT_TRUE(Signalled(queue));
    for (void* message : messages) {
        EXPECT_EQ(queue.Pop(), message);
        // Still signalled after the last message left: only an empty pop resets it.
        EXPECT_TRUE(Signalled(queue));
        FreeBlock(message);
    }
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_FALSE(Signalled(queue));
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_FALSE(Signalled(queue));
}

// What a consumer that took the last message relies on: the event goes down with an empty
// queue, whether the event was set by a push or left set over a queue that Clear emptied, and
// stays up while a message waits.
TEST_F(MessageQueueTest, ResetIfEmptyResetsTheEventOfAnEmptyQueueOnly) {
    struct Case {
        const char* name;
        int pushes;
        int pops;
        bool clear;
        bool signalledAfter;
    };
    const Case cases[] = {
        {"last message taken", 1, 1, false, false},
        {"emptied by Clear", 2, 0, true, false},
        {"one of two taken", 2, 1, false, true},
        {"never filled", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageQueue queue;
        for (int i = 0; i < c.pushes; ++i) ASSERT_TRUE(queue.Push(NewMessage()));
        for (int i = 0; i < c.pops; ++i) FreeBlock(queue.Pop());
        if (c.clear) queue.Clear();
        queue.ResetIfEmpty();
        EXPECT_EQ(Signalled(queue), c.signalledAfter);
        queue.Clear();
    }
}

TEST_F(MessageQueueTest, NullMessageIsRefusedWithoutTouchingTheEvent) {
    MessageQueue queue;
    EXPECT_FALSE(queue.Push(nullptr));
    EXPECT_FALSE(Signalled(queue));
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST_F(MessageQueueTest, ClearFreesEveryMessageAndLeavesTheEventAlone) {
    MessageQueue queue;
    size_t blocksBefore = sim::Snapshot().heapBlocks;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(NewMessage()));
    queue.Clear();
    // Three messages and their three nodes are gone.
    EXPECT_EQ(sim::Snapshot().heapBlocks, blocksBefore);
    EXPECT_TRUE(Signalled(queue));

    // The list is whole again: a new push becomes the head, and only it comes out.
    void* message = NewMessage();
    ASSERT_TRUE(queue.Push(message));
    EXPECT_EQ(queue.Pop(), message);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_FALSE(Signalled(queue));
    FreeBlock(message);
}

TEST_F(MessageQueueTest, DestructionFreesWhatIsStillQueued) {
    {
        MessageQueue queue;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(queue.Push(NewMessage()));
    }
    ExpectNothingAlive();
}

TEST_F(MessageQueueTest, PushThatCannotGetANodeLeavesQueueAndMessageAsTheyWere) {
    MessageQueue queue;
    void* first = NewMessage();
    void* refused = NewMessage();
    ASSERT_TRUE(queue.Push(first));
    sim::FailHeapAllocation(1);
    EXPECT_FALSE(queue.Push(refused));
    EXPECT_EQ(queue.Pop(), first);
    EXPECT_EQ(queue.Pop(), nullptr);
    // Still the caller's to free.
    FreeBlock(refused);
    FreeBlock(first);
}

TEST_F(MessageQueueTest, PushWhoseEventCannotBeSetIsRefusedAndLeavesTheQueueAsItWas) {
    MessageQueue queue;
    void* refused = NewMessage();
    sim::FailCall("SetEvent", 1, ERROR_ACCESS_DENIED);
    // Appended, it would wait behind an event that does not say so until some later push.
    EXPECT_FALSE(queue.Push(refused));
    EXPECT_FALSE(Signalled(queue));
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_TRUE(queue.Push(NewMessage()));
    queue.Clear();
    FreeBlock(refused);
}

TEST_F(MessageQueueTest, PushBehindAQueuedMessageIsAnnouncedByTheEventAlreadySet) {
    MessageQueue queue;
    void* first = NewMessage();
    void* second = NewMessage();
    ASSERT_TRUE(queue.Push(first));
    // Set by the first push and reset by no pop since: the second needs no signal of its own,
    // so a signal that would fail cannot cost it.
    sim::FailCall("SetEvent", 1, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(queue.Push(second));
    EXPECT_TRUE(Signalled(queue));
    EXPECT_EQ(queue.Pop(), first);
    EXPECT_EQ(queue.Pop(), second);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_FALSE(Signalled(queue));
    FreeBlock(first);
    FreeBlock(second);
}

struct NotReadyCase {
    const char* failingCall;
};

TEST_F(MessageQueueTest, QueueWhoseLockOrEventCannotBeMadeIsInertAndReleasesNothingTwice) {
    const NotReadyCase cases[] = {{"InitializeCriticalSectionAndSpinCount"}, {"CreateEventW"}};
    for (const NotReadyCase& c : cases) {
        SCOPED_TRACE(c.failingCall);
        sim::FailCall(c.failingCall, 1, ERROR_NOT_ENOUGH_MEMORY);
        {
            MessageQueue queue;
            EXPECT_FALSE(queue.IsReady());
            EXPECT_EQ(queue.GetEvent(), nullptr);
            // The lock is already gone again when the event could not be made.
            EXPECT_EQ(sim::Snapshot().criticalSections, 0u);
            void* message = NewMessage();
            EXPECT_FALSE(queue.Push(message));
            EXPECT_EQ(queue.Pop(), nullptr);
            queue.Clear();
            FreeBlock(message);
        }
        sim::ClearFaults();
        ExpectNothingAlive();
    }
}

// A push on one thread against a pop of the empty queue, or a reset of it, on another: whichever
// goes first, the event must not end non-signalled while a message waits.
TEST_F(MessageQueueTest, PushRacingAnEmptyPopNeverHidesAQueuedMessage) {
    MessageQueue queue;
    constexpr int kRounds = 20000;
    std::atomic<int> round{-1};
    std::atomic<int> popsDone{-1};
    std::thread popper([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            if (r % 2 == 0) {
                FreeBlock(queue.Pop());
            } else {
                queue.ResetIfEmpty();
            }
            popsDone.store(r);
        }
    });
    int hidden = 0;
    for (int r = 0; r < kRounds; ++r) {
        void* message = NewMessage();
        round.store(r);
        ASSERT_TRUE(queue.Push(message));
        while (popsDone.load() < r) std::this_thread::yield();
        if (!Signalled(queue)) {
            // Non-signalled must mean empty.
            void* left = queue.Pop();
            if (left != nullptr) ++hidden;
            FreeBlock(left);
        }
        // Drain whatever the popper missed, so that each round starts empty.
        while (void* left = queue.Pop()) FreeBlock(left);
    }
    popper.join();
    EXPECT_EQ(hidden, 0);
}

}  // namespace
