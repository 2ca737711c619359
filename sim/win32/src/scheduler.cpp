// Controlled runs: the threads of a run pass one turn between them. A thread gives it up only at
// a scheduling point or when it blocks, and the scheduler, on that thread, picks the next one by
// the run's strategy. A blocked thread is woken by the scheduler itself once its wait holds, so
// the choice never depends on how the system schedules the real threads underneath.
#include "scheduler.h"

#include "kernel_object.h"
#include "machine_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim::detail {

namespace {

// Every entry point locks the one scheduler's mutex, finds the caller's record through
// t_controlledThread and works on the shared run state. A scheduling point records a step, which
// advances the clock and checks the guards, then chooses a successor and parks the caller on its
// own condition variable until `running` names it again. A blocking call stores a wait condition
// and deadline in the record first, and whichever thread chooses next evaluates them.
// RunControlled must set up the run before other threads are admitted, and it ends the run after
// the body. A failed check prints a report and ends the process.
constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
constexpr size_t kThreadStepsReported = 8;
constexpr size_t kRunStepsReported = 24;
// Each step takes between none and this much of the emulated clock, so that a thread's Sleep or
// time-out can end while the others still run, at a point the seed decides.
constexpr uint64_t kLongestStepUs = 100;
// Priorities start above every priority a drop hands out.
constexpr int64_t kInitialPriorityBase = 1 << 30;

struct Step {
    uint64_t number;
    uint64_t clockMs;
    // Kept as a bare pointer, so a caller must pass text that outlives the step's stay in the
    // logs, such as a string literal.
    const char* what;
    const void* object;
    // The position of the thread in Scheduler::threads, which DescribeStep uses as a subscript.
    unsigned thread;
};

}  // namespace

// The scheduler owns this record, while the thread itself holds a plain pointer to it. Its fields
// are read and written under Scheduler::lock, because another thread may evaluate the wait or
// change the state.
class ControlledThread {
public:
    enum class State { Runnable, Blocked, Finished };

    unsigned index = 0;  // in the order the run admitted its threads
    DWORD id = 0;
    std::string label;
    // A record can be chosen from the moment it is admitted, even before its system thread has
    // reached BeginControlledThread.
    State state = State::Runnable;
    int64_t priority = 0;
    // While blocked.
    bool (*ready)(void* context) = nullptr;
    void* readyContext = nullptr;
    const char* blockedIn = nullptr;
    const void* blockedOn = nullptr;
    // An absolute time on the emulated clock in microseconds, not a duration. It means something
    // only while the state is Blocked; a later wait overwrites the old value.
    uint64_t deadlineUs = kNoDeadline;
    // Set by WakeReadyLocked when the deadline rather than the condition ended the wait;
    // BlockLocked turns it into its result.
    bool timedOut = false;

    // Only the record's own thread waits here, so notify_one is enough to reach it.
    std::condition_variable turn;
    std::deque<Step> recent;
};

namespace {

// State that a critical section guards, as it was when the section was last let go.
struct StateGuard {
    LPCRITICAL_SECTION section;
    std::function<void(GuardedState&)> read;
    GuardedState released;
    // False while a thread holds the section, and may change the state.
    bool known = false;
    // The step at which the present unowned stretch was first seen. Later checks that find the
    // state unchanged leave it alone, so a report can say since when the state should have stood
    // still.
    uint64_t knownSinceStep = 0;
};

const char* StateName(ControlledThread::State state) {
    switch (state) {
        case ControlledThread::State::Runnable: return "can run";
        case ControlledThread::State::Blocked: return "blocked";
        case ControlledThread::State::Finished: return "ended";
    }
    return "?";
}

// Methods with the suffix Locked expect `lock` to be held by the caller. The random numbers are
// drawn under it by the thread that has the turn, so the same sequence of calls draws the same
// sequence of values.
class Scheduler {
public:
    // Wait conditions and guard readers are called with this mutex held, and it is not recursive.
    // They must therefore not reach a scheduling point or call another function that locks the
    // scheduler.
    std::mutex lock;
    bool active = false;
    ScheduleOptions options;
    std::mt19937_64 random;
    std::vector<std::unique_ptr<ControlledThread>> threads;
    // The holder of the turn, and the predicate on which the parked threads wait. It is null once
    // a run has ended.
    ControlledThread* running = nullptr;
    uint64_t steps = 0;
    uint64_t clockUs = 0;  // the emulated clock, finer than the program clock it moves
    std::vector<uint64_t> changePoints;  // step numbers, ascending
    size_t changesMade = 0;
    int64_t lowestYield = 0;  // yields drop below every drop at a change point
    std::deque<Step> runSteps;
    std::map<LPTHREAD_START_ROUTINE, std::string> labels;
    std::vector<StateGuard> guards;
    // Holds the state just read during a guard check. DescribeGuardBreach takes the new values
    // from here, so it must be called before the swap in CheckGuardsLocked.
    GuardedState guardScratch;
    std::string lastReport;
    // The watchdog's view: the step count it saw last and since when.
    uint64_t watchedSteps = 0;
    std::chrono::steady_clock::time_point watchedSince;

    // Resets what belongs to one run but keeps the labels, which may be given before it. The seed
    // is set before the change points are drawn, and these before the first admission draws a
    // priority; another order would give the same seed a different schedule.
    void StartLocked(const ScheduleOptions& given) {
        options = given;
        random.seed(given.seed);
        threads.clear();
        steps = 0;
        // The run goes on from the present program clock, so time does not jump back at its start.
        clockUs = ProcessClockNowMs() * 1000;
        changesMade = 0;
        lowestYield = 0;
        runSteps.clear();
        changePoints.clear();
        guards.clear();
        if (given.strategy == ScheduleStrategy::Priorities) {
            // At least one, since the draw below divides by it.
            uint64_t span = std::max<uint64_t>(given.expectedSteps, 1);
            for (unsigned i = 0; i < given.priorityChanges; ++i)
                changePoints.push_back(1 + random() % span);
            // RecordLocked looks only at the next unused point, so a smaller one further back
            // would be handled late.
            std::sort(changePoints.begin(), changePoints.end());
        }
        watchedSteps = 0;
        watchedSince = std::chrono::steady_clock::now();
        active = true;
    }

    // The index equals the position in `threads`, so records may be removed only from the end. The
    // priority is drawn under both strategies; it lies at least at 1 << 30, while the drops at
    // change points hand out 1, 2, 3 and so on.
    ControlledThread* AdmitLocked(DWORD id, std::string label) {
        auto thread = std::make_unique<ControlledThread>();
        thread->index = static_cast<unsigned>(threads.size());
        thread->id = id;
        thread->label = std::move(label);
        thread->priority = kInitialPriorityBase + static_cast<int64_t>(random() % (1u << 20));
        threads.push_back(std::move(thread));
        return threads.back().get();
    }

    // Counts and logs the step before anything can fail, so that the report includes it. It does
    // not pass the turn: a priority lowered here takes effect when the caller next chooses a
    // thread.
    void RecordLocked(ControlledThread* thread, const char* what, const void* object) {
        ++steps;
        // The program clock holds whole milliseconds, so taking it alone would lose the finer
        // part. With clockUs at 5300 and the program clock at 5 ms, the step starts from 5300; had
        // the program clock been moved to 9 ms, it would start from 9000. The random part then
        // adds 0 to 100.
        MoveClockLocked(std::max(clockUs, ProcessClockNowMs() * 1000) +
                        random() % (kLongestStepUs + 1));
        Step step{steps, ProcessClockNowMs(), what, object, thread->index};
        thread->recent.push_back(step);
        if (thread->recent.size() > kThreadStepsReported) thread->recent.pop_front();
        runSteps.push_back(step);
        if (runSteps.size() > kRunStepsReported) runSteps.pop_front();
        if (options.trace) std::fprintf(stderr, "%s\n", DescribeStep(step).c_str());
        CheckGuardsLocked(*thread);
        if (steps > options.stepBound)
            FailLocked("livelock: the run took more than " + std::to_string(options.stepBound) +
                       " steps");
        // At most one point is used per step, so equal points fall on successive steps. With
        // points 5, 5 and 9, the thread recording step 5 drops to priority 1, the one at step 6 to
        // 2 and the one at step 9 to 3. A later drop thus ranks above an earlier one.
        if (changesMade < changePoints.size() && steps >= changePoints[changesMade]) {
            ++changesMade;
            thread->priority = static_cast<int64_t>(changesMade);
        }
    }

    // Compares only across a stretch in which the section was seen unowned. The first check after
    // ownership takes the state as the new baseline without comparing it, since the owner was
    // entitled to change it.
    void CheckGuardsLocked(const ControlledThread& thread) {
        for (StateGuard& guard : guards) {
            // An owner may be halfway through a change, so the state is not read at all.
            if (CriticalSectionIsOwned(guard.section)) {
                guard.known = false;
                continue;
            }
            guardScratch.clear();
            guard.read(guardScratch);
            if (guard.known && !SameState(guardScratch, guard.released))
                FailLocked(DescribeGuardBreach(guard, thread));
            // The values just read become the baseline for the next check, and the old vector's
            // storage is reused for the next read.
            guard.released.swap(guardScratch);
            if (!guard.known) guard.knownSinceStep = steps;
            guard.known = true;
        }
    }

    // Only values and their order count, not names. Lists of different length differ, so a reader
    // may report a varying number of fields.
    static bool SameState(const GuardedState& a, const GuardedState& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const GuardedField& x, const GuardedField& y) {
                              return x.value == y.value;
                          });
    }

    // Pairs the fields by position up to the longer list and lists those that differ. With 1, 2
    // released and 1, 3, 4 now, field 1 shows 0x2 -> 0x3 and field 2 shows (none) 0 -> 0x4. Each
    // piece is formatted into the fixed buffer, which cuts overlong text.
    std::string DescribeGuardBreach(const StateGuard& guard, const ControlledThread& thread) const {
        char line[200];
        std::snprintf(line, sizeof line,
                      "state guarded by critical section %p changed while no thread held it, "
                      "after step %llu, written by t%u %s before its step %llu:",
                      static_cast<const void*>(guard.section),
                      static_cast<unsigned long long>(guard.knownSinceStep), thread.index,
                      thread.label.c_str(), static_cast<unsigned long long>(steps));
        std::string report = line;
        const GuardedState& now = guardScratch;
        for (size_t i = 0; i < std::max(now.size(), guard.released.size()); ++i) {
            const GuardedField* before = i < guard.released.size() ? &guard.released[i] : nullptr;
            const GuardedField* after = i < now.size() ? &now[i] : nullptr;
            if (before != nullptr && after != nullptr && before->value == after->value) continue;
            std::snprintf(line, sizeof line, "\n  field %zu %s: %s%#llx -> %s%#llx", i,
                          (after != nullptr ? after : before)->name, before ? "" : "(none) ",
                          static_cast<unsigned long long>(before ? before->value : 0),
                          after ? "" : "(none) ",
                          static_cast<unsigned long long>(after ? after->value : 0));
            report += line;
        }
        return report;
    }

    // The first yield gives -1, the next -2, so the latest thread to yield ranks last among the
    // runnable ones. Under the random strategy a yield changes nothing and the thread may be
    // picked again at once.
    void YieldLocked(ControlledThread* thread) {
        if (options.strategy == ScheduleStrategy::Priorities) thread->priority = --lowestYield;
    }

    // Keeps both clocks in step; the program clock gets the whole milliseconds, so 5300
    // microseconds show as 5 ms.
    void MoveClockLocked(uint64_t us) {
        clockUs = us;
        MoveProcessClockTo(us / 1000);
    }

    // Wakes every blocked thread whose wait holds now, in admission order; then those whose
    // time is up. A wait that holds at its deadline is satisfied rather than timed out.
    void WakeReadyLocked() {
        // The condition may consume what it waited for, so admission order decides who gets an
        // auto-reset event when several wait. A thread becomes runnable as soon as its condition
        // holds, which keeps the condition from being evaluated again for the same wait.
        for (auto& thread : threads) {
            if (thread->state == ControlledThread::State::Blocked &&
                thread->ready(thread->readyContext))
                thread->state = ControlledThread::State::Runnable;
        }
        for (auto& thread : threads) {
            if (thread->state == ControlledThread::State::Blocked && thread->deadlineUs <= clockUs) {
                thread->state = ControlledThread::State::Runnable;
                thread->timedOut = true;
            }
        }
    }

    // The thread to run next. When none can run, the clock moves on to the nearest deadline;
    // when there is none, the run is deadlocked.
    ControlledThread* ChooseLocked() {
        // Moving the clock to the nearest deadline makes at least one thread due, so the following
        // round finds a runnable one.
        for (;;) {
            WakeReadyLocked();
            std::vector<ControlledThread*> runnable;
            for (auto& thread : threads) {
                if (thread->state == ControlledThread::State::Runnable)
                    runnable.push_back(thread.get());
            }
            if (!runnable.empty()) return PickLocked(runnable);
            uint64_t nearest = kNoDeadline;
            for (auto& thread : threads) {
                if (thread->state == ControlledThread::State::Blocked)
                    nearest = std::min(nearest, thread->deadlineUs);
            }
            // FailLocked does not return, so the clock is not moved to the no-deadline value.
            if (nearest == kNoDeadline) FailLocked("deadlock: every thread is blocked for good");
            // Deadlines up to clockUs were dealt with by the wake pass, so this one lies ahead. At
            // 5300 with deadlines 9000 and 12000, the clock goes to 9000 and only the first of
            // them times out.
            MoveClockLocked(nearest);
        }
    }

    // Needs a non-empty list. On equal priorities the strict comparison keeps the thread admitted
    // first, so the choice stays reproducible.
    ControlledThread* PickLocked(const std::vector<ControlledThread*>& runnable) {
        if (options.strategy == ScheduleStrategy::Random) return runnable[random() % runnable.size()];
        ControlledThread* best = runnable.front();
        for (ControlledThread* thread : runnable) {
            if (thread->priority > best->priority) best = thread;
        }
        return best;
    }

    // Gives the turn to the chosen thread and waits, when that is another, until it comes back.
    void PassTurnLocked(std::unique_lock<std::mutex>& held, ControlledThread* self) {
        ControlledThread* next = ChooseLocked();
        // A thread that set itself to Blocked may still be chosen, if its own wait came true or
        // its time ran out during the choice. It keeps the turn without parking.
        if (next == self) return;
        running = next;
        next->turn.notify_one();
        // The wait releases the mutex, which lets the next thread go on. The predicate covers
        // spurious wake-ups and a turn handed back before this thread is parked.
        self->turn.wait(held, [&] { return running == self; });
    }

    // Tries the condition once before blocking, so a wait that already holds costs no change of
    // turn, and a zero time-out is a mere poll. After waking, the condition is not tried again:
    // WakeReadyLocked saw it hold, and a second call could consume a second signal.
    bool BlockLocked(std::unique_lock<std::mutex>& held, ControlledThread* self, const char* what,
                     const void* object, bool (*ready)(void*), void* context, DWORD milliseconds) {
        if (ready(context)) return true;
        if (milliseconds == 0) return false;
        self->state = ControlledThread::State::Blocked;
        self->ready = ready;
        self->readyContext = context;
        self->blockedIn = what;
        self->blockedOn = object;
        // Widened before multiplying, because long time-outs in microseconds exceed 32 bits. At
        // clock 5300 a wait of 20 ms gets the deadline 25300.
        self->deadlineUs =
            milliseconds == INFINITE ? kNoDeadline : clockUs + uint64_t{milliseconds} * 1000;
        self->timedOut = false;
        PassTurnLocked(held, self);
        self->ready = nullptr;
        self->readyContext = nullptr;
        self->blockedIn = nullptr;
        self->blockedOn = nullptr;
        return !self->timedOut;
    }

    std::string DescribeStep(const Step& step) const {
        char line[200];
        const ControlledThread& thread = *threads[step.thread];
        std::snprintf(line, sizeof line, "  step %llu  t%u %-12s %-26s %p  (clock %llu ms)",
                      static_cast<unsigned long long>(step.number), thread.index,
                      thread.label.c_str(), step.what, step.object,
                      static_cast<unsigned long long>(step.clockMs));
        return line;
    }

    std::string DescribeLocked(const std::string& reason) const {
        std::string report = "controlled run: strategy " +
                             std::string(StrategyName(options.strategy)) + ", seed " +
                             std::to_string(options.seed) + ", " + std::to_string(steps) +
                             " steps, emulated clock " + std::to_string(ProcessClockNowMs()) +
                             " ms\n";
        if (!reason.empty()) report += reason + "\n";
        if (!options.replay.empty()) report += "replay: " + options.replay + "\n";
        report += "last steps of the run:\n";
        for (const Step& step : runSteps) report += DescribeStep(step) + "\n";
        for (const auto& thread : threads) {
            char line[200];
            std::snprintf(line, sizeof line, "thread t%u %s (id %#lx): %s", thread->index,
                          thread->label.c_str(), static_cast<unsigned long>(thread->id),
                          StateName(thread->state));
            report += line;
            if (thread->state == ControlledThread::State::Blocked) {
                std::snprintf(line, sizeof line, " in %s on %p", thread->blockedIn,
                              thread->blockedOn);
                report += line;
            }
            if (thread.get() == running) report += ", has the turn";
            report += "\n";
            for (const Step& step : thread->recent) report += DescribeStep(step) + "\n";
        }
        return report;
    }

    // The mutex stays held to the end, so no other thread can change the run while it is
    // described. _Exit runs no destructors or exit handlers, which the parked threads could hang,
    // and does not promise to flush streams, hence the explicit flushes.
    [[noreturn]] void FailLocked(const std::string& reason) {
        std::string report = DescribeLocked(reason);
        std::fprintf(stderr, "%s", report.c_str());
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(1);
    }

    // Ends the process when the thread that has the turn keeps it too long.
    void WatchLocked() {
        auto now = std::chrono::steady_clock::now();
        // A new step or the absence of a run restarts the measurement. It uses real time, because
        // the emulated clock stands still while a thread computes without taking steps.
        if (!active || steps != watchedSteps) {
            watchedSteps = steps;
            watchedSince = now;
            return;
        }
        if (now - watchedSince > std::chrono::seconds(options.stallSeconds))
            FailLocked("livelock: thread t" + std::to_string(running ? running->index : 0) +
                       " has run for " + std::to_string(options.stallSeconds) +
                       " s without reaching a scheduling point");
    }
};

// Never destroyed: the system thread of an emulated thread that has ended may still be on its
// way out when the next run starts.
Scheduler& TheScheduler() {
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

// The initialiser of a function-local static runs once, so later runs share the first run's
// watchdog. It is detached and goes on polling between runs, where WatchLocked merely restarts its
// timer.
void StartWatchdogOnce() {
    static const bool started = [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                Scheduler& scheduler = TheScheduler();
                // Obtainable even while a thread is stuck in program code, since the holder of the
                // turn runs that code without the mutex.
                std::lock_guard<std::mutex> held(scheduler.lock);
                scheduler.WatchLocked();
            }
        }).detach();
        return true;
    }();
    (void)started;
}

}  // namespace

void TakeControlledPoint(const char* what, const void* object) {
    ControlledThread* self = t_controlledThread;
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> held(scheduler.lock);
    scheduler.RecordLocked(self, what, object);
    scheduler.PassTurnLocked(held, self);
}

void TakeControlledRelease(LPCRITICAL_SECTION section) {
    ControlledThread* self = t_controlledThread;
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> held(scheduler.lock);
    // The owner may have changed the state without a step in between: it is taken anew.
    for (StateGuard& guard : scheduler.guards) {
        if (guard.section == section) guard.known = false;
    }
    // The check within this step reads the state as the new baseline before the turn passes, so no
    // other thread of the run can have altered it first.
    scheduler.RecordLocked(self, "LeaveCriticalSection", section);
    scheduler.PassTurnLocked(held, self);
}

// Records no step itself; the clock and the random sequence stay put unless the wait really has to
// choose another thread.
bool ControlledBlock(const char* what, const void* object, bool (*ready)(void* context),
                     void* context, DWORD milliseconds) {
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> held(scheduler.lock);
    return scheduler.BlockLocked(held, t_controlledThread, what, object, ready, context, milliseconds);
}

void ControlledSleep(DWORD milliseconds) {
    ControlledThread* self = t_controlledThread;
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> held(scheduler.lock);
    scheduler.RecordLocked(self, milliseconds == 0 ? "Sleep(0)" : "Sleep", nullptr);
    // Handled apart, because BlockLocked returns at once for a zero time-out and would not pass
    // the turn. The priority is lowered first so that the choice already sees it.
    if (milliseconds == 0) {
        scheduler.YieldLocked(self);
        scheduler.PassTurnLocked(held, self);
        return;
    }
    // The condition is constantly false, so only the deadline ends the wait; with INFINITE there
    // is none, and the thread stays blocked.
    scheduler.BlockLocked(
        held, self, "Sleep", nullptr, [](void*) { return false; }, nullptr, milliseconds);
}

// Every guard on the section goes, as the next check would otherwise ask who owns a deleted
// section.
void ForgetControlledGuards(LPCRITICAL_SECTION section) {
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    auto& guards = scheduler.guards;
    guards.erase(std::remove_if(guards.begin(), guards.end(),
                                [&](const StateGuard& guard) { return guard.section == section; }),
                 guards.end());
}

ControlledThread* AdmitControlledThread(DWORD id, LPTHREAD_START_ROUTINE routine) {
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    auto label = scheduler.labels.find(routine);
    return scheduler.AdmitLocked(id, label == scheduler.labels.end() ? "thread" : label->second);
}

// A record without a system thread would still count as runnable, and the turn given to it would
// not come back. Removing the last one leaves the other indexes valid.
void DismissControlledThread(ControlledThread* thread) {
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    // Admitted last, and nothing has run since.
    if (!scheduler.threads.empty() && scheduler.threads.back().get() == thread)
        scheduler.threads.pop_back();
}

// The first step is recorded only once the turn has come, so the moment the system starts the
// thread does not affect the order of steps. If the turn was given before this wait, the predicate
// holds at once.
void BeginControlledThread(ControlledThread* thread) {
    t_controlledThread = thread;
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> held(scheduler.lock);
    thread->turn.wait(held, [&] { return scheduler.running == thread; });
    scheduler.RecordLocked(thread, "thread start", nullptr);
}

// Marking the record finished before choosing keeps this thread from being picked again. It hands
// the turn on without waiting for it, and clearing the thread-local pointer makes its later calls
// count as outside the run.
void EndControlledThread() {
    ControlledThread* self = t_controlledThread;
    t_controlledThread = nullptr;
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    self->state = ControlledThread::State::Finished;
    ControlledThread* next = scheduler.ChooseLocked();
    scheduler.running = next;
    next->turn.notify_one();
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

const char* StrategyName(ScheduleStrategy strategy) {
    return strategy == ScheduleStrategy::Random ? "random" : "priorities";
}

// The calling thread becomes t0 and holds the turn from the start. The body must see its threads
// finished before it returns; one left over fails the run.
ScheduleOutcome RunControlled(const ScheduleOptions& options, const std::function<void()>& body) {
    Scheduler& scheduler = TheScheduler();
    if (t_controlledThread != nullptr) Misuse("RunControlled inside a run");
    if (Live().runningThreads != 0) Misuse("RunControlled while emulated threads run");
    {
        std::lock_guard<std::mutex> held(scheduler.lock);
        scheduler.StartLocked(options);
        ControlledThread* main = scheduler.AdmitLocked(GetCurrentThreadId(), "main");
        scheduler.running = main;
        t_controlledThread = main;
    }
    StartWatchdogOnce();
    body();
    std::lock_guard<std::mutex> held(scheduler.lock);
    // A last step checks the guards once more. The turn is not passed afterwards, so the other
    // threads stay as they are for the check below.
    scheduler.RecordLocked(t_controlledThread, "run end", nullptr);
    for (auto& thread : scheduler.threads) {
        if (thread.get() != t_controlledThread && thread->state != ControlledThread::State::Finished)
            scheduler.FailLocked("threads are still alive at the end of the run");
    }
    ScheduleOutcome outcome{scheduler.steps};
    // Composed while the records and the turn are still in place, so DescribeSchedule can answer
    // after the run.
    scheduler.lastReport = scheduler.DescribeLocked("");
    scheduler.guards.clear();
    scheduler.active = false;
    scheduler.running = nullptr;
    t_controlledThread = nullptr;
    return outcome;
}

std::string DescribeSchedule() {
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    return scheduler.active ? scheduler.DescribeLocked("") : scheduler.lastReport;
}

void SchedulingPoint(const char* what) { ControlledPoint(what); }

// Starts without a baseline: the first step that finds the section unowned takes it. The reader
// runs under the scheduler's mutex, and the guard lasts until the section is deleted or the run
// ends.
void GuardStateWith(LPCRITICAL_SECTION section, std::function<void(GuardedState& state)> read) {
    if (t_controlledThread == nullptr) Misuse("GuardStateWith outside a run");
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    scheduler.guards.push_back(StateGuard{section, std::move(read), {}, false, 0});
}

// Affects threads admitted afterwards, since admission copies the label. A second call for the
// same routine replaces the first.
void LabelThreadRoutine(LPTHREAD_START_ROUTINE routine, const char* label) {
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> held(scheduler.lock);
    scheduler.labels[routine] = label;
}

}  // namespace sim
