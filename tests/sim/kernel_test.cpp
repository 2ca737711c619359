// The emulated kernel: events, waits, threads, locks, the heap, the fault plan and counters.
#include "support/machine_test.h"

#include <win32emu/windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using KernelTest = MachineTest;

// One row of the table for an event: how it is created and what two polls in a row must return.
// The second poll tells the modes apart, since a successful wait clears an auto-reset event and
// leaves a manual-reset one set.
struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    DWORD firstWait;   // with a zero time-out, before any SetEvent
    DWORD secondWait;  // right after the first
};

TEST_F(KernelTest, EventStateFollowsResetMode) {
    const EventCase cases[] = {
        {"manual, set", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual, clear", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"auto, set", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto, clear", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        // From here the initial state no longer matters, so the expected results depend on the
        // reset mode alone.
        ASSERT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // Set and reset with no wait between: the signal is withdrawn in both modes, and the poll
        // that follows must find nothing.
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST_F(KernelTest, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyIt) {
    HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, TRUE, nullptr),
                        CreateEventW(nullptr, FALSE, TRUE, nullptr)};
    // The events start clear, set, set. The first call reports index 1 and clears that event only,
    // so the second call still finds index 2 and the third finds nothing.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    // Set in the order 2, 0, yet index 0 is reported first: the place in the array decides, not
    // the order of the signals.
    SetEvent(events[2]);
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    for (HANDLE event : events) CloseHandle(event);
}

TEST_F(KernelTest, WaitAllNeedsEveryObjectAndRefusesDuplicates) {
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
    // A failed wait-all consumes nothing.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
    // The single wait above consumed event 0, so it must be set again before the wait-all can
    // succeed.
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    // A successful wait-all does consume: the auto-reset event is clear again. The manual-reset
    // one stays set, so the call below with the same handle twice has a signalled object and can
    // fail only because of the duplicate.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    HANDLE twice[2] = {events[1], events[1]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE event : events) CloseHandle(event);
}

TEST_F(KernelTest, TimedWaitExpiresAfterItsTime) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    // Only the lower bound is checked, because a busy machine may wake the thread any amount
    // later. The steady clock cannot be set back, so a clock change does not distort the measured
    // time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // Duplicates are refused for a wait-all only. A wait-any accepts the same handle twice and
    // times out like any other.
    HANDLE both[2] = {event, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
    CloseHandle(event);
}

// A call on a closed handle value stops the process, naming the call and the handle, whether
// the value reaches a lookup or a close.
TEST_F(KernelTest, StaleHandleIsReportedAndStops) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    char expected[96];
    // The message holds the handle's value, so the expected text is built at run time, and rebuilt
    // in the same buffer for each call name. Each death statement runs in a child process, which
    // is why the test can go on after it with its own handles unchanged.
    std::snprintf(expected, sizeof expected, "SetEvent: handle %p was closed", event);
    EXPECT_DEATH(SetEvent(event), expected);
    std::snprintf(expected, sizeof expected, "CloseHandle: handle %p was closed", event);
    EXPECT_DEATH(CloseHandle(event), expected);
    std::snprintf(expected, sizeof expected, "WaitForMultipleObjects: handle %p was closed", event);
    // The closed handle stands behind an event that is already set. A wait-any that returned at
    // the first signalled object, without looking up the rest, would survive and fail this check.
    HANDLE handles[2] = {CreateEventW(nullptr, TRUE, TRUE, nullptr), event};
    EXPECT_DEATH(WaitForMultipleObjects(2, handles, FALSE, 0), expected);
    CloseHandle(handles[0]);
    // Values never handed out are only invalid.
    EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0))));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KernelTest, BadHandlesAndArgumentsFail) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stale = event;
    ASSERT_TRUE(CloseHandle(event));
    // With reporting off, a closed handle gives an ordinary failure and an error code instead of
    // ending the process, so the calls below can be checked without a child process.
    sim::ReportStaleHandles(false);

    // Clears the error left by earlier calls, so that the code read next must come from the wait.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // One unusable entry is enough to fail the whole wait.
    HANDLE mixed[2] = {GetCurrentProcess(), stale};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(stale));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(SetEvent(stale));
    EXPECT_FALSE(ResetEvent(nullptr));
    // The count written is 0 after any failure, a refused handle's included.
    DWORD written = 1;
    EXPECT_FALSE(WriteFile(stale, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);
    // The array still holds a closed handle, yet the error names the parameter: a count of zero is
    // refused before the handles matter.
    EXPECT_EQ(WaitForMultipleObjects(0, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The process pseudo handle is not counted and closing it is harmless.
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

// The exit code carries the outcome to the test: 42 if the event was set within five seconds, 1 if
// the wait timed out or failed. The limit keeps a lost signal from leaving the thread behind for
// good.
DWORD WINAPI WaitThenExit(LPVOID parameter) {
    HANDLE go = static_cast<HANDLE>(parameter);
    return WaitForSingleObject(go, 5000) == WAIT_OBJECT_0 ? 42 : 1;
}

TEST_F(KernelTest, ThreadIsWaitableAndReportsItsExitCode) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenExit, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // There is no race in this count: the thread cannot finish before the event is set, short of
    // its five-second limit.
    EXPECT_EQ(sim::Snapshot().runningThreads, 1u);
    EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Thread), 1u);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // The variable started at 0, so the call must have written the running state into it.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(sim::Snapshot().runningThreads, 0u);
    // A finished thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST_F(KernelTest, ThreadRunsOnAfterItsHandleIsClosed) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitThenExit, go, 0, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    // The counter follows threads, not handles: closing the only handle neither ends the thread
    // nor hides it.
    EXPECT_EQ(sim::Snapshot().runningThreads, 1u);
    SetEvent(go);
    // With its handle closed there is nothing left to wait on, so the test polls the counter, for
    // at most 5000 short sleeps. The event is closed only after this loop, because the thread may
    // still be waiting on it.
    for (int i = 0; i < 5000 && sim::Snapshot().runningThreads != 0; ++i) Sleep(1);
    EXPECT_EQ(sim::Snapshot().runningThreads, 0u);
    CloseHandle(go);
}

DWORD WINAPI SetErrorAndReport(LPVOID parameter) {
    // Differs from the 5 set by the creating thread, so a value shared between the threads would
    // show on either side.
    SetLastError(777);
    *static_cast<DWORD*>(parameter) = GetLastError();
    return 0;
}

TEST_F(KernelTest, LastErrorBelongsToEachThread) {
    SetLastError(5);
    DWORD seenThere = 0;
    HANDLE thread = CreateThread(nullptr, 0, SetErrorAndReport, &seenThere, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(seenThere, 777u);
    // The 5 must survive both the other thread's 777 and this thread's own successful calls to
    // create and wait.
    EXPECT_EQ(GetLastError(), 5u);
    CloseHandle(thread);
}

// Waits for threads that are each to return 0, checks that they did, and closes them.
void ExpectThreadsReturnZero(const HANDLE* threads, DWORD count, DWORD milliseconds) {
    // On failure this returns from the helper alone: the calling test goes on, and the exit codes
    // are not looked at.
    ASSERT_EQ(WaitForMultipleObjects(count, threads, TRUE, milliseconds), WAIT_OBJECT_0);
    for (DWORD i = 0; i < count; ++i) {
        // Starts at 1, so that a call which writes nothing cannot pass for a thread that returned
        // 0.
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(threads[i], &code));
        EXPECT_EQ(code, 0u) << "thread " << i;
        CloseHandle(threads[i]);
    }
}

// Consumers that each wait on a shared auto-reset event and their own stop event.
struct HandOverRound {
    HANDLE work;
    // Atomic because the consumers add to it while the test polls it, with no lock between them.
    std::atomic<int> taken{0};
};

// The argument of one consumer thread. It lives on the test's stack and is used through a pointer,
// so the thread must end before the test returns.
struct Consumer {
    HandOverRound* round;
    HANDLE stop;
};

// Takes signals until its own stop event is set. The work event comes first in the array, so when
// both are set the wait reports the work and the stop is seen on a later pass. The return value 0
// therefore means an orderly stop, and 1 a wait that ended in any other way.
DWORD WINAPI TakeUntilStopped(LPVOID parameter) {
    auto* consumer = static_cast<Consumer*>(parameter);
    const HANDLE waits[2] = {consumer->round->work, consumer->stop};
    for (;;) {
        DWORD result = WaitForMultipleObjects(2, waits, FALSE, 10000);
        if (result == WAIT_OBJECT_0 + 1) return 0;
        if (result != WAIT_OBJECT_0) return 1;  // timed out or failed: a signal went missing
        ++consumer->round->taken;
    }
}

TEST_F(KernelTest, AutoResetSignalWakesExactlyOneOfManyWaiters) {
    HandOverRound round;
    round.work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Consumer consumers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        // The stop event is manual-reset and belongs to one consumer, so setting it cannot be used
        // up by another one.
        consumers[i] = {&round, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        threads[i] = CreateThread(nullptr, 0, TakeUntilStopped, &consumers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    constexpr int kSignals = 500;
    for (int signal = 1; signal <= kSignals; ++signal) {
        ASSERT_TRUE(SetEvent(round.work));
        // Each signal is taken before the next, so that none merges into one still set.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline turns a lost signal into a failed check instead of an endless loop.
        while (round.taken.load() < signal && std::chrono::steady_clock::now() < deadline)
            Sleep(0);
        // Equality catches both faults: a lower count means that nobody woke, a higher one that a
        // single signal released two waiters.
        ASSERT_EQ(round.taken.load(), signal) << "signal " << signal << " was not taken once";
    }
    EXPECT_EQ(WaitForSingleObject(round.work, 0), WAIT_TIMEOUT);
    for (Consumer& consumer : consumers) SetEvent(consumer.stop);
    // The threads must have ended before the events are closed and the count is read for the last
    // time. A second taker that arrived too late for the check in the loop still shows in that
    // final count.
    ExpectThreadsReturnZero(threads, 4, 10000);
    for (Consumer& consumer : consumers) CloseHandle(consumer.stop);
    EXPECT_EQ(round.taken.load(), kSignals);
    CloseHandle(round.work);
}

struct SharedCount {
    CRITICAL_SECTION lock;
    long value = 0;  // guarded by the lock only: a broken lock shows as a race or a lost step
    // Changed outside the lock, so its total rests on the interlocked calls alone.
    LONG volatile interlocked = 0;
};

DWORD WINAPI CountUnderLock(LPVOID parameter) {
    auto* shared = static_cast<SharedCount*>(parameter);
    for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&shared->lock);
        EnterCriticalSection(&shared->lock);  // recursive for its owner
        ++shared->value;
        // The first leave only undoes the inner enter. The lock becomes free for other threads at
        // the second one, so enters and leaves must stay paired.
        LeaveCriticalSection(&shared->lock);
        LeaveCriticalSection(&shared->lock);
        // Two steps up and one down add 1 per pass, so both counters must end at the same total.
        InterlockedIncrement(&shared->interlocked);
        InterlockedIncrement(&shared->interlocked);
        InterlockedDecrement(&shared->interlocked);
    }
    return 0;
}

// Eight threads keep several waiting at once, so that releases meet waiters and woken threads
// that others overtake; with no spin every contended take waits in the kernel.
TEST_F(KernelTest, CriticalSectionExcludesOtherThreadsAndIsRecursive) {
    constexpr int kThreads = 8;
    // The same work runs without spinning and with a long spin, so that both ways of waiting for
    // the lock are used.
    for (DWORD spinCount : {0u, 4000u}) {
        SCOPED_TRACE(spinCount);
        SharedCount shared;
        ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&shared.lock, spinCount));
        // Holds in the second round too, because the first one deleted its lock.
        EXPECT_EQ(sim::Snapshot().criticalSections, 1u);
        HANDLE threads[kThreads];
        for (HANDLE& thread : threads)
            thread = CreateThread(nullptr, 0, CountUnderLock, &shared, 0, nullptr);
        ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 20000), WAIT_OBJECT_0);
        // Eight threads of 2000 passes give 16000. The value is a plain long, so two threads
        // inside the lock at once could overwrite each other's step and leave it lower.
        EXPECT_EQ(shared.value, kThreads * 2000);
        EXPECT_EQ(shared.interlocked, kThreads * 2000);
        // The call returns the value after the change, 15999 here, not the one before it.
        EXPECT_EQ(InterlockedDecrement(&shared.interlocked), kThreads * 2000 - 1);
        for (HANDLE thread : threads) CloseHandle(thread);
        DeleteCriticalSection(&shared.lock);
    }
}

TEST_F(KernelTest, HeapCountsBlocksAndHonoursZeroing) {
    HANDLE heap = GetProcessHeap();
    auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    void* plain = HeapAlloc(heap, 0, 28);
    // A request for zero bytes still yields a block of its own: it is not null, it counts as a
    // block and it must be freed.
    void* empty = HeapAlloc(heap, 0, 0);
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, plain);
    unsigned char zeros[100] = {};
    EXPECT_EQ(std::memcmp(zeroed, zeros, sizeof zeros), 0);
    sim::Counters live = sim::Snapshot();
    EXPECT_EQ(live.heapBlocks, 3u);
    // 100 + 28 + 0: the counter adds the sizes asked for, with no rounding or bookkeeping.
    EXPECT_EQ(live.heapBytes, 128u);
    EXPECT_FALSE(live.Empty());
    EXPECT_NE(live.Describe().find("3 heap blocks"), std::string::npos) << live.Describe();
    EXPECT_TRUE(HeapFree(heap, 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, plain));
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    // Freeing null succeeds and has no effect on a block.
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

// Blocks of many sizes taken and given back in an order unlike the one they came in, on
// several threads at once: every block stays known to the heap and the counts stay exact.
DWORD WINAPI ChurnHeapBlocks(LPVOID parameter) {
    // The parameter is the number itself, cast to a pointer, and is never dereferenced. The test
    // passes 3 to 6.
    const auto seed = static_cast<size_t>(reinterpret_cast<uintptr_t>(parameter));
    HANDLE heap = GetProcessHeap();
    constexpr size_t kBlocks = 3000;
    // Each thread gets its own table, so the threads share nothing but the heap, and the 3000
    // pointers need no room in the stack frame.
    static thread_local void* blocks[kBlocks];
    // Sizes run from 0 to 96 in an order set by the seed: with seed 3, block 40 gets 120 % 97 = 23
    // bytes.
    for (size_t i = 0; i < kBlocks; ++i) blocks[i] = HeapAlloc(heap, 0, (i * seed) % 97);
    // Frees every second block and refills the gaps with small ones, so that blocks of different
    // ages and sizes lie mixed.
    for (size_t i = 1; i < kBlocks; i += 2) HeapFree(heap, 0, blocks[i]);
    for (size_t i = 1; i < kBlocks; i += 2) blocks[i] = HeapAlloc(heap, 0, 8);
    // The test comes before the decrement, so the loop visits 2999 down to 0 and stops. An
    // unsigned index could not end on a check for i >= 0.
    for (size_t i = kBlocks; i-- > 0;)
        if (!HeapFree(heap, 0, blocks[i])) return 1;
    return 0;
}

TEST_F(KernelTest, HeapKeepsCountsExactThroughChurnOnSeveralThreads) {
    HANDLE heap = GetProcessHeap();
    void* kept[500];
    size_t keptBytes = 0;
    for (size_t i = 0; i < 500; ++i) {
        // Sizes 0 to 499 add up to 124750 bytes. These blocks stay live while the threads work, so
        // a miscount by a thread shows against a known remainder.
        kept[i] = HeapAlloc(heap, 0, i);
        keptBytes += i;
    }
    HANDLE threads[4];
    for (size_t i = 0; i < 4; ++i)
        threads[i] = CreateThread(nullptr, 0, ChurnHeapBlocks,
                                  reinterpret_cast<LPVOID>(static_cast<uintptr_t>(i + 3)), 0, nullptr);
    ExpectThreadsReturnZero(threads, 4, 60000);
    // The threads gave back everything they took, so only the 500 kept blocks may remain, the
    // zero-byte one included.
    EXPECT_EQ(sim::Snapshot().heapBlocks, 500u);
    EXPECT_EQ(sim::Snapshot().heapBytes, keptBytes);
    for (size_t i = 0; i < 500; i += 2) EXPECT_TRUE(HeapFree(heap, 0, kept[i]));
    for (size_t i = 1; i < 500; i += 2) EXPECT_TRUE(HeapFree(heap, 0, kept[i]));
}

// Two threads that hand blocks one way through a slot: the one whose turn it is takes each
// block, the other frees it. Halfway the direction turns.
struct OneWayHandOver {
    // Null means empty. Otherwise the slot owns the block, and whoever exchanges it out must free
    // it.
    std::atomic<void*> slot{nullptr};
    // Index of the end that allocates at present; the other one frees.
    std::atomic<int> producer{0};
    std::atomic<bool> stop{false};
};

struct HandOverEnd {
    OneWayHandOver* handOver;
    int index;
};

// Runs one end until told to stop, reading its role afresh on each pass, so the test can turn the
// direction without restarting a thread. Returns 1 as soon as the heap refuses a block.
DWORD WINAPI HandBlocksOneWay(LPVOID parameter) {
    auto* end = static_cast<HandOverEnd*>(parameter);
    OneWayHandOver& handOver = *end->handOver;
    HANDLE heap = GetProcessHeap();
    while (!handOver.stop.load()) {
        if (handOver.producer.load() == end->index) {
            // The last block has not been taken yet; checking first avoids an allocation that
            // could not be handed over.
            if (handOver.slot.load() != nullptr) continue;
            // Both may produce for a moment while the direction turns.
            void* block = HeapAlloc(heap, 0, 64);
            // A failed exchange overwrites this variable with the slot's content, so it is set to
            // null anew on each pass.
            void* empty = nullptr;
            // If the other end filled the slot in the meantime, this block was never published and
            // is still owned here, so it is freed at once.
            if (!handOver.slot.compare_exchange_strong(empty, block) && !HeapFree(heap, 0, block))
                return 1;
        } else if (void* block = handOver.slot.exchange(nullptr)) {
            // The exchange took the block out in one step, so no other thread can free it as well.
            if (!HeapFree(heap, 0, block)) return 1;
        }
    }
    return 0;
}

// Each thread counts the blocks it takes and frees, so one that only frees counts below zero:
// a query that sums the threads' counts while blocks move one way may be off by the blocks that
// moved meanwhile (many, if the query is preempted), but never wraps below zero, which would
// also stay in the peak.
TEST_F(KernelTest, HeapCountsStaySaneWhileBlocksMoveBetweenThreads) {
    OneWayHandOver handOver;
    HandOverEnd ends[2] = {{&handOver, 0}, {&handOver, 1}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = CreateThread(nullptr, 0, HandBlocksOneWay, &ends[i], 0, nullptr);
    size_t mostBlocks = 0;
    size_t mostBytes = 0;
    PROCESS_MEMORY_COUNTERS memory = {};
    constexpr int kQueries = 100000;
    for (int query = 0; query < kQueries; ++query) {
        // At query 50000 the second thread, which has only been freeing, becomes the producer, so
        // counts that were drifting apart start to move back.
        if (query == kQueries / 2) handOver.producer = 1;
        // The highest readings are kept and checked at the end: blocks from the snapshot, bytes
        // from the process memory query. A single wrapped reading is enough to fail.
        mostBlocks = std::max(mostBlocks, sim::Snapshot().heapBlocks);
        ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory));
        mostBytes = std::max(mostBytes, memory.WorkingSetSize);
    }
    // Must come before the wait below, since the threads have no other way to end normally.
    handOver.stop = true;
    ExpectThreadsReturnZero(threads, 2, 10000);
    // Far above anything this test holds, far below a count wrapped past zero.
    constexpr size_t kWrapped = size_t{1} << 48;
    EXPECT_LT(mostBlocks, kWrapped);
    EXPECT_LT(mostBytes, kWrapped);
    EXPECT_LT(memory.PeakWorkingSetSize, kWrapped);
    // A last block may be left in the slot. Both threads are meant to have ended by now, and an
    // empty slot is harmless because freeing null succeeds.
    HeapFree(GetProcessHeap(), 0, handOver.slot.load());
}

#if defined(__SANITIZE_ADDRESS__)
TEST(KernelDeathTest, WritesJustOutsideABlockAreCaught) {
    // Valid indexes are 0 to 23, so -1 and 24 are the nearest bytes outside. Volatile keeps the
    // compiler from dropping writes that are never read back.
    auto* block = static_cast<volatile char*>(HeapAlloc(GetProcessHeap(), 0, 24));
    EXPECT_DEATH(block[-1] = 0, "AddressSanitizer");
    EXPECT_DEATH(block[24] = 0, "AddressSanitizer");
    HeapFree(GetProcessHeap(), 0, const_cast<char*>(block));
}
#endif

TEST(KernelDeathTest, FreeingABlockTwiceStopsTheProcess) {
    // The allocation is inside the death statement too, so the block exists only in the child
    // process and the parent has nothing to clean up.
    EXPECT_DEATH(
        {
            void* block = HeapAlloc(GetProcessHeap(), 0, 24);
            HeapFree(GetProcessHeap(), 0, block);
            HeapFree(GetProcessHeap(), 0, block);
        },
        "HeapFree: not a live block of the process heap");
}

TEST_F(KernelTest, CountersTrackHandlesByKind) {
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    sim::Counters live = sim::Snapshot();
    // Events of both reset modes count as one kind.
    EXPECT_EQ(live.Handles(sim::HandleKind::Event), 2u);
    EXPECT_EQ(live.TotalHandles(), 2u);
    EXPECT_NE(live.Describe().find("2 event handles"), std::string::npos) << live.Describe();
    CloseHandle(events[0]);
    EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Event), 1u);
    CloseHandle(events[1]);
    EXPECT_TRUE(sim::Snapshot().Empty());
    EXPECT_EQ(sim::Snapshot().Describe(), "nothing");
}

TEST_F(KernelTest, FaultPlanFailsTheNthCallOnceWithItsError) {
    // The call number starts at 1, so the first call succeeds and the second fails.
    sim::FailCall("CreateEventW", 2, ERROR_NO_SYSTEM_RESOURCES);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Read before the third call, so that the code can only be the one left by the second.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // A failed call is counted as well: three calls, but only two handles.
    EXPECT_EQ(sim::CallCount("CreateEventW"), 3u);
    EXPECT_EQ(sim::Snapshot().Handles(sim::HandleKind::Event), 2u);
    CloseHandle(first);
    CloseHandle(third);
}

TEST_F(KernelTest, FaultPlanFailsEveryCallUntilCleared) {
    sim::FailEveryCall("InitializeCriticalSectionAndSpinCount", ERROR_NOT_ENOUGH_MEMORY);
    CRITICAL_SECTION lock;
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&lock, 0));
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&lock, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // A refused initialisation leaves no lock behind, so there is nothing to delete until the call
    // succeeds.
    EXPECT_EQ(sim::Snapshot().criticalSections, 0u);
    sim::ClearFaults();
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&lock, 0));
    DeleteCriticalSection(&lock);
    // Two refused calls and one successful one: clearing the faults leaves the counts alone, and
    // only the reset below returns them to 0.
    EXPECT_EQ(sim::CallCount("InitializeCriticalSectionAndSpinCount"), 3u);
    sim::ResetCallCounts();
    EXPECT_EQ(sim::CallCount("InitializeCriticalSectionAndSpinCount"), 0u);
}

TEST_F(KernelTest, FaultPlanFailsTheNthHeapAllocation) {
    HANDLE heap = GetProcessHeap();
    void* before = HeapAlloc(heap, 0, 8);  // counted before the plan is armed
    // Sets the allocation count to 0 but frees nothing. The two totals of 3 below thus cover
    // different blocks: the count has first, second and third, the live blocks are before, first
    // and third.
    sim::ResetCallCounts();
    sim::FailHeapAllocation(2);
    void* first = HeapAlloc(heap, 0, 8);
    void* second = HeapAlloc(heap, 0, 8);
    void* third = HeapAlloc(heap, 0, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(sim::HeapAllocationCount(), 3u);
    EXPECT_EQ(sim::Snapshot().heapBlocks, 3u);
    for (void* block : {before, first, third}) HeapFree(heap, 0, block);
}

TEST_F(KernelTest, ResetMachineClearsFaultsAndCounts) {
    sim::FailEveryCall("CreateEventW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    PROCESS_MEMORY_COUNTERS memory = {};
    void* large = HeapAlloc(GetProcessHeap(), 0, 100000);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory));
    EXPECT_GE(memory.PeakWorkingSetSize, 100000u);
    // Freed before the reset, so that the new peak has no reason to include it.
    HeapFree(GetProcessHeap(), 0, large);
    sim::ResetMachine();
    EXPECT_EQ(sim::CallCount("CreateEventW"), 0u);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory));
    EXPECT_LT(memory.PeakWorkingSetSize, 100000u);
    // Succeeds only if the reset also removed the plan that fails every creation.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    CloseHandle(event);
}

// Returns 0 even if a creation fails; the test reads the effect from the counters of each thread.
DWORD WINAPI CreateTwoEvents(LPVOID) {
    for (int i = 0; i < 2; ++i) CloseHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return 0;
}

DWORD WINAPI AllocateOnce(LPVOID result) {
    *static_cast<void**>(result) = HeapAlloc(GetProcessHeap(), 0, 8);
    return 0;
}

// Each thread's calls are counted and failed apart from the others', by the order of creation.
TEST_F(KernelTest, FaultPlanCountsAndFailsCallsThreadByThread) {
    // The first plan hits the second creation on the second thread, the next one the first
    // allocation on the third thread. Created threads are numbered from 1, and 0 is the test's own
    // thread.
    sim::FailCallOnThread("CreateEventW", 2, 2, ERROR_NO_SYSTEM_RESOURCES);
    sim::FailHeapAllocationOnThread(3, 1);
    HANDLE first = CreateThread(nullptr, 0, CreateTwoEvents, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
    HANDLE second = CreateThread(nullptr, 0, CreateTwoEvents, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
    // Starts as its own address, merely something other than null, so that null at the end proves
    // that the thread stored a failed allocation.
    void* block = &block;
    HANDLE third = CreateThread(nullptr, 0, AllocateOnce, &block, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(third, 5000), WAIT_OBJECT_0);
    HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(own, nullptr);

    EXPECT_EQ(sim::ThreadsCreated(), 3u);
    EXPECT_EQ(sim::CallCountOnThread("CreateEventW", 0), 1u);
    EXPECT_EQ(sim::CallCountOnThread("CreateEventW", 1), 2u);
    EXPECT_EQ(sim::CallCountOnThread("CreateEventW", 2), 2u);
    // 1 + 2 + 2 = 5, with the failed creation on the second thread included.
    EXPECT_EQ(sim::CallCount("CreateEventW"), 5u);
    EXPECT_EQ(sim::HeapAllocationCountOnThread(3), 1u);
    EXPECT_EQ(block, nullptr);
    for (HANDLE handle : {first, second, third, own}) CloseHandle(handle);
    EXPECT_FALSE(sim::IsSignalled(first));  // closed: no object to look at
    std::vector<std::string> called = sim::CalledFunctions();
    // Each name appears once, in alphabetical order, however often it was called. The heap
    // allocation is missing because it is counted separately.
    EXPECT_EQ(called, (std::vector<std::string>{"CloseHandle", "CreateEventW", "CreateThread",
                                                "WaitForSingleObject"}));
    sim::ResetCallCounts();
    EXPECT_EQ(sim::ThreadsCreated(), 0u);
    EXPECT_TRUE(sim::CalledFunctions().empty());
}

TEST_F(KernelTest, IsSignalledLooksWithoutCountingOrConsuming) {
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    // Removes the creation above from the record, so that an empty list below shows that looking
    // is not counted.
    sim::ResetCallCounts();
    EXPECT_TRUE(sim::IsSignalled(automatic));
    // A real wait would have cleared this auto-reset event, so a second positive answer shows that
    // the first look consumed nothing.
    EXPECT_TRUE(sim::IsSignalled(automatic));
    EXPECT_TRUE(sim::CalledFunctions().empty());
    ResetEvent(automatic);
    EXPECT_FALSE(sim::IsSignalled(automatic));
    CloseHandle(automatic);
}

// A process sees its own handles come and go, and its heap in its private bytes.
TEST_F(KernelTest, ProcessCountsItsHandlesAndItsHeap) {
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD during = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &during));
    // Compared with the count before, so handles the process already held do not matter.
    EXPECT_EQ(during, before + 1);
    CloseHandle(event);

    PROCESS_MEMORY_COUNTERS_EX empty = {};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(),
                                     reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&empty), sizeof empty));
    // The record was zeroed, so the size must have been written by the call.
    EXPECT_EQ(empty.cb, sizeof empty);
    void* block = HeapAlloc(GetProcessHeap(), 0, 5000);
    PROCESS_MEMORY_COUNTERS_EX holding = {};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(),
                                     reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&holding), sizeof holding));
    // The private bytes grow by exactly the size asked for.
    EXPECT_EQ(holding.PrivateUsage, empty.PrivateUsage + 5000);
    EXPECT_GE(holding.PeakPagefileUsage, holding.PrivateUsage);
    HeapFree(GetProcessHeap(), 0, block);

    // The short record has no private bytes; it is filled as far as it goes.
    PROCESS_MEMORY_COUNTERS plain = {};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &plain, sizeof plain));
    EXPECT_EQ(plain.cb, sizeof plain);
    // The block has been freed, so the figure is back at the one measured before it was allocated.
    EXPECT_EQ(plain.PagefileUsage, empty.PrivateUsage);

    DWORD count = 0;
    EXPECT_FALSE(GetProcessHandleCount(nullptr, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // One byte less than the short record is refused, which marks the smallest size accepted.
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &plain, sizeof plain - 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
