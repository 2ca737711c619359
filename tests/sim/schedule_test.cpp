// Controlled runs of the emulated machine: one seed, one interleaving; sections still exclude;
// time-outs on the emulated clock; deadlocks, livelocks and stalls end the run with a report.
#include "support/machine_test.h"

#include <win32emu/machine.h>
#include <win32emu/schedule.h>
#include <win32emu/windows.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

class ScheduleTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Two threads and the run's own each take a section three times, with a scheduling point while
// they hold it, and note their turns in the order they had them.
struct Turns {
    CRITICAL_SECTION section;
    HANDLE marker;
    std::vector<int> order;
    int shared = 0;
};

struct Worker {
    Turns* turns;
    int id;
};

DWORD WINAPI TakeTurns(LPVOID argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    Turns& turns = *worker.turns;
    for (int i = 0; i < 3; ++i) {
        EnterCriticalSection(&turns.section);
        int seen = turns.shared;
        SetEvent(turns.marker);  // a scheduling point inside the section
        turns.shared = seen + 1;
        turns.order.push_back(worker.id);
        LeaveCriticalSection(&turns.section);
    }
    return 0;
}

Turns RunTurns(const sim::ScheduleOptions& options) {
    Turns turns;
    sim::RunControlled(options, [&] {
        InitializeCriticalSectionAndSpinCount(&turns.section, 0);
        // Every change is made in the section, which the guard holds them to.
        sim::GuardStateWith(&turns.section, [&turns](sim::GuardedState& state) {
            state.push_back({"shared", static_cast<uint64_t>(turns.shared)});
            state.push_back({"turns taken", turns.order.size()});
        });
        turns.marker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Worker workers[] = {{&turns, 1}, {&turns, 2}};
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, TakeTurns, &workers[i], 0, nullptr);
        Worker self{&turns, 0};
        TakeTurns(&self);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        for (HANDLE thread : threads) CloseHandle(thread);
        CloseHandle(turns.marker);
        DeleteCriticalSection(&turns.section);
    });
    return turns;
}

TEST_F(ScheduleTest, OneSeedGivesOneInterleavingAndSeedsGiveSeveral) {
    for (sim::ScheduleStrategy strategy :
         {sim::ScheduleStrategy::Random, sim::ScheduleStrategy::Priorities}) {
        SCOPED_TRACE(sim::StrategyName(strategy));
        std::set<std::vector<int>> orders;
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            sim::ScheduleOptions options;
            options.strategy = strategy;
            options.seed = seed;
            options.expectedSteps = 40;
            Turns first = RunTurns(options);
            Turns again = RunTurns(options);
            EXPECT_EQ(first.order, again.order) << "seed " << seed;
            // The section kept each read and write together, whoever ran in between.
            EXPECT_EQ(first.shared, 9) << "seed " << seed;
            orders.insert(first.order);
        }
        EXPECT_GT(orders.size(), 5u);
    }
    ExpectNothingAlive();
}

struct SlimTurns {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE marker = nullptr;
    int shared = 0;
};

DWORD WINAPI TakeSlimTurns(LPVOID argument) {
    SlimTurns& turns = *static_cast<SlimTurns*>(argument);
    for (int i = 0; i < 3; ++i) {
        AcquireSRWLockExclusive(&turns.lock);
        int seen = turns.shared;
        SetEvent(turns.marker);  // a scheduling point while the lock is held
        turns.shared = seen + 1;
        ReleaseSRWLockExclusive(&turns.lock);
    }
    return 0;
}

// A slim lock that a thread of a run finds owned blocks it through the scheduler, as a section
// does: the owner gets the turn back, and the lock still excludes.
TEST_F(ScheduleTest, SlimLocksExcludeAndHandOverInARun) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        sim::ScheduleOptions options;
        options.seed = seed;
        SlimTurns turns;
        sim::RunControlled(options, [&] {
            turns.marker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE threads[2];
            for (HANDLE& thread : threads) {
                thread = CreateThread(nullptr, 0, TakeSlimTurns, &turns, 0, nullptr);
            }
            TakeSlimTurns(&turns);
            WaitForMultipleObjects(2, threads, TRUE, INFINITE);
            for (HANDLE thread : threads) CloseHandle(thread);
            CloseHandle(turns.marker);
        });
        EXPECT_EQ(turns.shared, 9) << "seed " << seed;
    }
    ExpectNothingAlive();
}

TEST_F(ScheduleTest, TimeOutsAndSleepFollowTheEmulatedClock) {
    auto started = std::chrono::steady_clock::now();
    uint64_t before = 0;
    uint64_t afterWait = 0;
    uint64_t afterSleep = 0;
    DWORD waited = 0;
    sim::RunControlled({}, [&] {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        before = sim::ProcessClockMs();
        waited = WaitForSingleObject(never, 60000);
        afterWait = sim::ProcessClockMs();
        Sleep(90000);
        afterSleep = sim::ProcessClockMs();
        CloseHandle(never);
    });
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(afterWait - before, 60000u);
    EXPECT_GE(afterSleep - afterWait, 90000u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

DWORD WINAPI SpinUntilSet(LPVOID flag) {
    while (!*static_cast<bool*>(flag)) Sleep(0);
    return 0;
}

// With no priority drops planned, a thread that outranks the one it waits for gets past it only
// by the drop that Sleep(0) makes; without it the run would end as a livelock.
TEST_F(ScheduleTest, SpinOnSleepZeroLetsALowerPriorityThreadRun) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        sim::ScheduleOptions options;
        options.strategy = sim::ScheduleStrategy::Priorities;
        options.seed = seed;
        options.priorityChanges = 0;
        options.stepBound = 1000;
        bool set = false;
        DWORD waited = WAIT_FAILED;
        sim::RunControlled(options, [&] {
            HANDLE spinner = CreateThread(nullptr, 0, SpinUntilSet, &set, 0, nullptr);
            set = true;
            waited = WaitForSingleObject(spinner, INFINITE);
            CloseHandle(spinner);
        });
        EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "seed " << seed;
    }
}

struct HeldStart {
    bool resumed = false;
    bool ranBeforeResume = false;
};

DWORD WINAPI NoteWhetherResumed(LPVOID argument) {
    HeldStart& start = *static_cast<HeldStart*>(argument);
    start.ranBeforeResume = !start.resumed;
    return 0;
}

// A thread created suspended runs nothing of its routine before it is resumed, however often the
// scheduler could have picked it meanwhile, and runs to its end once it is.
TEST_F(ScheduleTest, ASuspendedThreadStartsOnlyWhenResumed) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        sim::ScheduleOptions options;
        options.seed = seed;
        HeldStart start;
        DWORD waited = WAIT_FAILED;
        sim::RunControlled(options, [&] {
            HANDLE thread =
                CreateThread(nullptr, 0, NoteWhetherResumed, &start, CREATE_SUSPENDED, nullptr);
            for (int turn = 0; turn < 4; ++turn) Sleep(0);
            start.resumed = true;
            ResumeThread(thread);
            waited = WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        });
        EXPECT_FALSE(start.ranBeforeResume) << "seed " << seed;
        EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "seed " << seed;
    }
    ExpectNothingAlive();
}

// Each of these is a scheduling point of its own: the run's last step, taken right after it,
// names it.
std::string LastStep() {
    std::string report = sim::DescribeSchedule();
    std::string runSteps = report.substr(0, report.find("\nthread t0"));
    return runSteps.substr(runSteps.rfind("\n  step"));
}

struct PointCase {
    const char* step;
    void (*operation)(std::string& lastStep);
};

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

const PointCase kPointCases[] = {
    {"LeaveCriticalSection",
     [](std::string& lastStep) {
         CRITICAL_SECTION section;
         InitializeCriticalSectionAndSpinCount(&section, 0);
         EnterCriticalSection(&section);
         LeaveCriticalSection(&section);
         lastStep = LastStep();
         DeleteCriticalSection(&section);
     }},
    {"AcquireSRWLockExclusive",
     [](std::string& lastStep) {
         SRWLOCK lock = SRWLOCK_INIT;
         AcquireSRWLockExclusive(&lock);
         lastStep = LastStep();
         ReleaseSRWLockExclusive(&lock);
     }},
    {"ReleaseSRWLockExclusive",
     [](std::string& lastStep) {
         SRWLOCK lock = SRWLOCK_INIT;
         AcquireSRWLockExclusive(&lock);
         ReleaseSRWLockExclusive(&lock);
         lastStep = LastStep();
     }},
    {"InterlockedIncrement",
     [](std::string& lastStep) {
         LONG volatile count = 0;
         InterlockedIncrement(&count);
         lastStep = LastStep();
     }},
    {"InterlockedDecrement",
     [](std::string& lastStep) {
         LONG volatile count = 1;
         InterlockedDecrement(&count);
         lastStep = LastStep();
     }},
    {"CloseHandle",
     [](std::string& lastStep) {
         CloseHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
         lastStep = LastStep();
     }},
    {"GetExitCodeThread",
     [](std::string& lastStep) {
         HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
         WaitForSingleObject(thread, INFINITE);
         DWORD exitCode = 0;
         GetExitCodeThread(thread, &exitCode);
         lastStep = LastStep();
         CloseHandle(thread);
     }},
    {"HasOverlappedIoCompleted",
     [](std::string& lastStep) {
         OVERLAPPED overlapped = {};
         HasOverlappedIoCompleted(&overlapped);
         lastStep = LastStep();
     }},
    {"GetOverlappedResult",
     [](std::string& lastStep) {
         OVERLAPPED overlapped = {};
         DWORD transferred = 0;
         GetOverlappedResult(nullptr, &overlapped, &transferred, FALSE);
         lastStep = LastStep();
     }},
    {"WriteFile",
     [](std::string& lastStep) {
         DWORD written = 0;
         WriteFile(nullptr, "x", 1, &written, nullptr);
         lastStep = LastStep();
     }},
};

TEST_F(ScheduleTest, EverySynchronisationOperationIsASchedulingPoint) {
    for (const PointCase& point : kPointCases) {
        SCOPED_TRACE(point.step);
        std::string lastStep;
        sim::RunControlled({}, [&] { point.operation(lastStep); });
        EXPECT_NE(lastStep.find(point.step), std::string::npos) << lastStep;
    }
    ExpectNothingAlive();
}

// A state guarded by a section that changes after the section is let go ends the run at the
// writer's next scheduling point, whichever way the threads were interleaved; the report names
// the field. A guard ends with its section.
struct GuardedValue {
    CRITICAL_SECTION section;
    uint64_t value = 0;
};

void GuardValue(GuardedValue& guarded) {
    InitializeCriticalSectionAndSpinCount(&guarded.section, 0);
    sim::GuardStateWith(&guarded.section, [&guarded](sim::GuardedState& state) {
        state.push_back({"value", guarded.value});
    });
}

TEST_F(ScheduleTest, GuardedStateWrittenAfterItsReleaseEndsTheRun) {
    GuardedValue guarded;
    EXPECT_EXIT(sim::RunControlled({}, [&] {
                    GuardValue(guarded);
                    EnterCriticalSection(&guarded.section);
                    guarded.value = 1;
                    LeaveCriticalSection(&guarded.section);
                    guarded.value = 2;
                    Sleep(0);
                }),
                ::testing::ExitedWithCode(1),
                "state guarded by critical section .* changed while no thread held it, after "
                "step [0-9]+, written by t0 main(.|\n)*field 0 value: 0x1 -> 0x2");
}

TEST_F(ScheduleTest, GuardedStateWrittenUnderItsSectionOrAfterItsDeletionPasses) {
    GuardedValue guarded;
    sim::RunControlled({}, [&] {
        GuardValue(guarded);
        EnterCriticalSection(&guarded.section);
        EnterCriticalSection(&guarded.section);
        guarded.value = 1;
        LeaveCriticalSection(&guarded.section);
        Sleep(0);  // still held once
        guarded.value = 2;
        LeaveCriticalSection(&guarded.section);
        Sleep(0);
        DeleteCriticalSection(&guarded.section);
        guarded.value = 3;
        Sleep(0);
    });
    EXPECT_EQ(guarded.value, 3u);
}

// The ways a run fails: each ends the process with the seed and every thread's last steps.
DWORD WINAPI WaitForever(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

DWORD WINAPI YieldForever(LPVOID) {
    for (;;) Sleep(0);
}

TEST_F(ScheduleTest, DeadlockEndsTheRunWithItsReport) {
    sim::ScheduleOptions options;
    options.seed = 77;
    EXPECT_EXIT(sim::RunControlled(options, [] {
                    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                    HANDLE thread = CreateThread(nullptr, 0, WaitForever, never, 0, nullptr);
                    WaitForSingleObject(thread, INFINITE);
                }),
                ::testing::ExitedWithCode(1),
                "seed 77(.|\n)*deadlock: every thread is blocked(.|\n)*thread t1 thread.*blocked");
}

TEST_F(ScheduleTest, RunPastItsStepBoundIsALivelock) {
    sim::ScheduleOptions options;
    options.stepBound = 500;
    EXPECT_EXIT(sim::RunControlled(options, [] {
                    HANDLE thread = CreateThread(nullptr, 0, YieldForever, nullptr, 0, nullptr);
                    WaitForSingleObject(thread, INFINITE);
                }),
                ::testing::ExitedWithCode(1), "livelock: the run took more than 500 steps");
}

TEST_F(ScheduleTest, ThreadThatKeepsTheTurnIsALivelock) {
    sim::ScheduleOptions options;
    options.stallSeconds = 1;
    EXPECT_EXIT(sim::RunControlled(options, [] {
                    volatile bool forever = true;
                    while (forever) {
                    }
                }),
                ::testing::ExitedWithCode(1),
                "livelock: thread t0 has run for 1 s without reaching a scheduling point");
}

TEST_F(ScheduleTest, ThreadsLeftAliveAtTheEndFailTheRun) {
    EXPECT_EXIT(sim::RunControlled({}, [] {
                    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                    CloseHandle(CreateThread(nullptr, 0, WaitForever, never, 0, nullptr));
                }),
                ::testing::ExitedWithCode(1), "threads are still alive at the end of the run");
}

}  // namespace
