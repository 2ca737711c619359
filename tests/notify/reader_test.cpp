// The reader on its own: started as registration starts it, stopped through the stop event,
// with the queues read directly by the test in place of the dispatcher.
#include "notify/notify_test.h"

#include "core/heap.h"
#include "notify/message_queue.h"
#include "notify/notification_threads.h"

#include <win32emu/schedule.h>

#include <algorithm>

namespace {

using quarnfd::IOCTL_OVIX_READ_NOTIFICATION;
using quarnfd::MessageQueue;
using quarnfd::ScriptedAnswer;

class ReaderTest : public NotifyTest {
protected:
    void StartReader() {
        void* buffer = quarnfd::AllocateZeroed(quarnfd::kInitialReadBufferSize);
        reader = CreateThread(nullptr, 0, quarnfd::NotificationReader, buffer, 0, nullptr);
        ASSERT_NE(reader, nullptr);
    }
    // True when the reader ended, with exit code 0, within `timeout`.
    bool StopReader(DWORD timeout = 5000) {
        SetEvent(g_state.stopEvent);
        if (WaitForSingleObject(reader, timeout) != WAIT_OBJECT_0) return false;
        DWORD exitCode = STILL_ACTIVE;
        GetExitCodeThread(reader, &exitCode);
        EXPECT_EQ(exitCode, 0u);
        CloseHandle(reader);
        reader = nullptr;
        ResetEvent(g_state.stopEvent);
        return true;
    }
    void TearDown() override {
        if (reader != nullptr) Require(StopReader(), "the reader to end");
        NotifyTest::TearDown();
    }

    // Everything in the queue, oldest first, as bytes; the blocks are freed. A block's length
    // is checked against the heap: freeing it gives back exactly the message's length.
    static std::vector<Bytes> Drain(MessageQueue& queue) {
        std::vector<Bytes> messages;
        while (void* message = queue.Pop()) {
            DWORD length;
            std::memcpy(&length, message, sizeof length);
            const BYTE* bytes = static_cast<const BYTE*>(message);
            messages.emplace_back(bytes, bytes + length);
            size_t heapBytes = sim::Snapshot().heapBytes;
            quarnfd::FreeBlock(message);
            EXPECT_EQ(heapBytes - sim::Snapshot().heapBytes, length) << "block of another length";
        }
        return messages;
    }

    HANDLE reader = nullptr;
};

TEST_F(ReaderTest, SortsMessagesByClassIntoExactCopies) {
    // Queued before the reader starts, so that the first reads complete inside the call.
    const DWORD classes[] = {0, 4, 3, 5, 4, 0xFFFFFFFF};
    std::vector<Bytes> general, class4;
    DWORD tag = 1;
    for (DWORD messageClass : classes) {
        Bytes message = TaggedMessage(messageClass, tag, 32 + tag * 7);
        (messageClass == 4 ? class4 : general).push_back(message);
        driver->QueueMessage(message);
        ++tag;
    }
    StartReader();
    ASSERT_TRUE(ReaderIdle());
    // Then one that completes a read that waited.
    Bytes late = TaggedMessage(4, 99, 100);
    class4.push_back(late);
    driver->QueueMessage(late);
    ASSERT_TRUE(ReaderIdle());

    EXPECT_EQ(Drain(*g_state.generalQueue), general);
    EXPECT_EQ(Drain(*g_state.class4Queue), class4);
}

TEST_F(ReaderTest, DropsMessagesShorterThanTheirHeader) {
    StartReader();
    driver->QueueMessage(TaggedMessage(0, 1, 20));
    driver->QueueMessage(TaggedMessage(0, 2, 31));
    driver->QueueMessage(TaggedMessage(0, 3, 32));
    ASSERT_TRUE(ReaderIdle());
    std::vector<Bytes> queued = Drain(*g_state.generalQueue);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(TagOf(queued[0]), 3u);
}

struct StatedLengthCase {
    const char* name;
    DWORD returned;  // bytes the driver returns
    DWORD stated;    // what the header's length field says
    DWORD block;     // the length of the block that reaches the queue
};

// Hosts take the header's length for the whole message. When it says more than the driver
// returned, the block is that long (up to the largest message) and zero past the driver's bytes,
// not the read buffer's leftovers; when it says less, the block keeps the returned length. The
// test reads each block to its full expected length, which the sanitizers guard.
TEST_F(ReaderTest, BlockReachesTheLengthTheHeaderStates) {
    const StatedLengthCase cases[] = {
        {"says less", 1000, 40, 1000},
        {"says more", 32, 100, 100},
        {"says the largest", 40, 16384, 16384},
        {"says more than the largest", 64, 0xFFFFFFFF, 16384},
        {"says nothing", 48, 0, 48},
        {"says one more after the buffer grew", 2100, 2101, 2101},
    };
    StartReader();
    DWORD tag = 1;
    for (const StatedLengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sent = TaggedMessage(0, tag++, c.returned);
        std::memcpy(sent.data(), &c.stated, sizeof c.stated);
        driver->QueueMessage(sent);
        ASSERT_TRUE(ReaderIdle());
        void* message = g_state.generalQueue->Pop();
        ASSERT_NE(message, nullptr);
        const BYTE* bytes = static_cast<const BYTE*>(message);
        Bytes expected = sent;
        expected.resize(c.block, 0);
        EXPECT_EQ(Bytes(bytes, bytes + c.block), expected);
        const size_t heapBytes = sim::Snapshot().heapBytes;
        quarnfd::FreeBlock(message);
        EXPECT_EQ(heapBytes - sim::Snapshot().heapBytes, c.block) << "block of another length";
    }
}

TEST_F(ReaderTest, GrowsItsBufferInStepsUntilTheMessageFitsAndKeepsThatSize) {
    sim::ResetCallCounts();
    StartReader();
    Bytes large = TaggedMessage(0, 1, 6000);
    driver->QueueMessage(large);
    ASSERT_TRUE(ReaderIdle());
    // A buffer that grew is progress: the larger read goes out with no pause (the pause is the
    // reader's one wait on the stop event alone).
    EXPECT_EQ(sim::CallCountOnThread("WaitForSingleObject", 1), 0u);
    driver->QueueMessage(TaggedMessage(0, 2, 40));
    ASSERT_TRUE(ReaderIdle());
    // 2048 and 4096 are too short; 6144 takes it, and so does every later read.
    std::vector<DWORD> sizes = ReadSizes();
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(std::vector<DWORD>(sizes.begin(), sizes.begin() + 3),
              (std::vector<DWORD>{2048, 4096, 6144}));
    EXPECT_TRUE(std::all_of(sizes.begin() + 3, sizes.end(), [](DWORD size) { return size == 6144; }));
    std::vector<Bytes> queued = Drain(*g_state.generalQueue);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], large);
}

TEST_F(ReaderTest, FailedGrowthKeepsTheOldBufferAndTriesAgainOnTheNextShortRead) {
    StartReader();
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    // The reader's next allocation is the larger buffer.
    sim::FailHeapAllocation(1);
    driver->QueueMessage(TaggedMessage(0, 1, 3000));
    ASSERT_TRUE(ReaderIdle());
    EXPECT_EQ(ReadSizes(), (std::vector<DWORD>{2048, 2048, 4096, 4096}));
    EXPECT_EQ(Drain(*g_state.generalQueue).size(), 1u);
}

struct LostMessageCase {
    const char* name;
    uint64_t failingAllocation;  // counted from the completion of the read
};

TEST_F(ReaderTest, MessageThatCannotBeCopiedOrQueuedIsLostAndTheNextOneComes) {
    const LostMessageCase cases[] = {{"copy", 1}, {"queue node", 2}};
    StartReader();
    DWORD tag = 1;
    for (const LostMessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ReaderIdle());
        sim::FailHeapAllocation(c.failingAllocation);
        driver->QueueMessage(TaggedMessage(0, tag++));
        ASSERT_TRUE(ReaderIdle());
        sim::ClearFaults();
        driver->QueueMessage(TaggedMessage(0, tag));
        ASSERT_TRUE(ReaderIdle());
        std::vector<Bytes> queued = Drain(*g_state.generalQueue);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(TagOf(queued[0]), tag);
        ++tag;
    }
}

TEST_F(ReaderTest, StopCancelsThePendingReadAndTellsTheDriverOnce) {
    StartReader();
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    ASSERT_TRUE(StopReader());
    EXPECT_EQ(driver->CancellationCount(), 1u);
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_EQ(driver->StartCount(), 0u);
    // The read buffer is gone: only the queues' records are left.
    EXPECT_EQ(sim::Snapshot().heapBlocks, 2u);
}

struct CancelledReadCase {
    const char* name;
    bool firstWaitFails;  // the reader's wait for the cancelled read fails before waiting
};

// The platform may finish a cancelled read after CancelIo has returned; until it has, the
// buffer and the overlapped record still belong to the read.
TEST_F(ReaderTest, WaitsForTheCancelledReadBeforeLettingGoOfItsBuffer) {
    const CancelledReadCase cases[] = {{"the wait works", false}, {"the wait fails once", true}};
    for (const CancelledReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t stops = driver->StopCount();
        size_t cancellations = driver->CancellationCount();
        driver->HoldCancellations(true);
        sim::ResetCallCounts();
        StartReader();
        ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
        // The reader's next result query is the one for the cancelled read.
        if (c.firstWaitFails)
            sim::FailCallOnThread("GetOverlappedResult", 1, 1, ERROR_INVALID_PARAMETER);
        SetEvent(g_state.stopEvent);
        ASSERT_TRUE(driver->WaitForCancellations(cancellations + 1, kPatience));
        EXPECT_EQ(WaitForSingleObject(reader, 100), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(driver->StopCount(), stops);
        EXPECT_EQ(driver->CompleteHeldCancellations(), 1u);
        ASSERT_TRUE(StopReader());
        EXPECT_EQ(driver->StopCount(), stops + 1);
        sim::ClearFaults();
        driver->HoldCancellations(false);
    }
}

// A wait that fails leaves the read out; issuing the next one over it would put two reads on the
// one overlapped record. The reader takes the read back first, then issues the next.
TEST_F(ReaderTest, WaitThatFailsTakesItsReadBackBeforeTheNextRead) {
    sim::ResetCallCounts();
    sim::FailCallOnThread("WaitForMultipleObjects", 1, 1, ERROR_INVALID_HANDLE);
    StartReader();
    ASSERT_TRUE(driver->WaitForCancellations(1, kPatience));
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    EXPECT_EQ(ReadSizes().size(), 2u);
    EXPECT_EQ(driver->CancellationCount(), 1u);

    driver->QueueMessage(TaggedMessage(0, 1));
    ASSERT_TRUE(ReaderIdle());
    std::vector<Bytes> queued = Drain(*g_state.generalQueue);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(TagOf(queued[0]), 1u);
}

struct EndlessFailureCase {
    const char* name;
    bool oversizedMessage;  // else every read fails at once with ERROR_GEN_FAILURE
};

// With reads that fail at once the reader never waits for a read, yet it must still end.
TEST_F(ReaderTest, NoticesTheStopWhileEveryReadFailsAtOnce) {
    const EndlessFailureCase cases[] = {{"driver fails every read", false},
                                        {"message too large for 16384 bytes", true}};
    for (const EndlessFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer failure;
        failure.status = ERROR_GEN_FAILURE;
        if (c.oversizedMessage) {
            driver->QueueMessage(TaggedMessage(0, 1, 20000));
        } else {
            driver->SetStandingAnswer(IOCTL_OVIX_READ_NOTIFICATION, failure);
        }
        driver->ClearLog();
        StartReader();
        ASSERT_TRUE(Eventually([&] { return ReadSizes().size() > 10; }));
        bool ended = StopReader(1000);
        EXPECT_TRUE(ended);
        if (c.oversizedMessage) {
            std::vector<DWORD> sizes = ReadSizes();
            EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u);
            EXPECT_EQ(sizes.back(), 16384u);
        }
        if (!ended) {
            // Reads that wait again let the stop be seen; the oversized message has no way out.
            Require(!c.oversizedMessage, "the reader to end");
            driver->ClearStandingAnswer(IOCTL_OVIX_READ_NOTIFICATION);
            Require(StopReader(), "the reader to end once reads wait again");
        }
        driver->ClearStandingAnswer(IOCTL_OVIX_READ_NOTIFICATION);
    }
}

// On the emulated clock of a controlled run, where a pause takes exactly its length and nothing
// else takes more than a fraction of a millisecond: after a read that succeeds, the failures that
// follow pause from the shortest again, not from the longest the failures before it reached.
TEST(ReaderPauseTest, ReadThatSucceedsEndsTheLongPauses) {
    constexpr int kFailuresBefore = 8;  // past the longest pause
    constexpr int kFailuresAfter = 3;
    sim::ResetMachine();
    sim::ScheduleOptions options;
    size_t readsSoonAfter = 0;
    sim::RunControlled(options, [&] {
        quarnfd::StandInDriver driver;
        EXPECT_EQ(OvixInitialize(), 0u);
        ScriptedAnswer failure;
        failure.status = ERROR_GEN_FAILURE;
        for (int i = 0; i < kFailuresBefore; ++i)
            driver.QueueAnswer(IOCTL_OVIX_READ_NOTIFICATION, failure);
        HANDLE reader = CreateThread(nullptr, 0, quarnfd::NotificationReader,
                                     quarnfd::AllocateZeroed(quarnfd::kInitialReadBufferSize), 0,
                                     nullptr);
        // Time for every failure and its pause; the read after them is held.
        Sleep(2000);
        const size_t readsBefore = driver.RequestCount(IOCTL_OVIX_READ_NOTIFICATION);
        EXPECT_EQ(readsBefore, size_t{kFailuresBefore + 1});
        for (int i = 0; i < kFailuresAfter; ++i)
            driver.QueueAnswer(IOCTL_OVIX_READ_NOTIFICATION, failure);
        driver.QueueMessage(quarnfd::StandInDriver::MakeMessage(0, 32));
        // Pauses of 1, 2 and 4 ms fit here, one of the longest does not.
        Sleep(30);
        readsSoonAfter = driver.RequestCount(IOCTL_OVIX_READ_NOTIFICATION) - readsBefore;
        SetEvent(g_state.stopEvent);
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
        ResetEvent(g_state.stopEvent);
        EXPECT_EQ(OvixShutdown(), 0u);
    });
    // The failures and the next read, held again.
    EXPECT_EQ(readsSoonAfter, size_t{kFailuresAfter + 1});
    EXPECT_TRUE(sim::Snapshot().Empty()) << sim::Snapshot().Describe();
}

}  // namespace
