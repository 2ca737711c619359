// Controlled runs of the emulated machine: its threads take turns, one at a time, and a
// scheduler picks the next at every synchronisation point (entering and leaving a critical
// section, an interlocked increment or decrement, setting or resetting an event, a wait, closing
// a handle, a thread's start, end and exit code, issuing, querying and cancelling a device
// request, a driver's completion, a file write, Sleep) from a seed. Time-outs and Sleep follow
// the emulated clock, which moves only when no thread can run, so one seed always gives the same
// interleaving and the same result.
//
// Every emulated call of the run must come from its threads: the one that calls RunControlled
// and those CreateThread starts meanwhile. Objects outside the emulation that a thread waits on
// (a std::mutex held across a scheduling point, a condition variable) would stop the whole run;
// the stall watchdog reports them. Drivers complete requests from those threads only: the
// stand-in driver's timed answers (its own thread) are not for controlled runs.
#ifndef WIN32EMU_SCHEDULE_H
#define WIN32EMU_SCHEDULE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

enum class ScheduleStrategy {
    // Any thread that can run, with equal chances, at every point.
    Random,
    // Probabilistic concurrency testing: random distinct priorities, the highest that can run
    // goes; at a few random steps the running thread drops below every other. A thread that
    // yields (Sleep(0)) drops to the bottom too, so that a spin on Sleep(0) lets the others on.
    Priorities,
};

const char* StrategyName(ScheduleStrategy strategy);

struct ScheduleOptions {
    ScheduleStrategy strategy = ScheduleStrategy::Random;
    uint64_t seed = 1;
    // More steps than this is a livelock.
    uint64_t stepBound = 100000;
    // Priorities: how many priority drops, and over how many steps they spread.
    unsigned priorityChanges = 2;
    uint64_t expectedSteps = 500;
    // A thread that runs this long in real time without reaching a scheduling point (a spin
    // without synchronisation, or a block outside the emulation) is a livelock too.
    unsigned stallSeconds = 10;
    // Prints every step on the standard error as it is taken.
    bool trace = false;
    // Printed with a failure's report: how to run this schedule again.
    std::string replay;
};

struct ScheduleOutcome {
    uint64_t steps = 0;
};

// Runs `body` on the calling thread as the run's first thread, with no other emulated thread
// running. When every thread is blocked with no time-out to come (a deadlock), the steps pass
// the bound or a thread stalls (a livelock), or threads are still alive when `body` returns,
// the run's report goes to the standard error and the process ends with exit code 1: its
// threads are stopped inside the code under test and cannot be unwound.
ScheduleOutcome RunControlled(const ScheduleOptions& options, const std::function<void()>& body);

// The report of the current or last run: its seed, and the last steps of each thread.
std::string DescribeSchedule();

// A scheduling point for code outside the emulation that changes what threads wait for: a
// driver that has completed requests. Call it with no lock held. Nothing outside a run.
void SchedulingPoint(const char* what);

// One field of the state a guard watches: its name, for the report, and its value.
struct GuardedField {
    const char* name;
    uint64_t value;
};
using GuardedState = std::vector<GuardedField>;

// For the current run: the state that `read` lists is guarded by `section`, held by every thread
// that changes it. At every scheduling point where no thread holds the section, that state must
// be what it was when the section was last let go; the first point where it is not ends the run
// with its report, naming the fields that changed and the thread that reached the point, which
// is the one that wrote them after its unlock. A write of that kind changes no outcome in most
// interleavings, and here it is found in every one. `read` runs on the thread at the point, with
// the scheduler's own lock held: it may read memory only, and call nothing of the emulation.
// The guard ends with the run or when the section is deleted.
void GuardStateWith(LPCRITICAL_SECTION section, std::function<void(GuardedState& state)> read);

// The name that reports give the threads CreateThread starts with `routine`.
void LabelThreadRoutine(LPTHREAD_START_ROUTINE routine, const char* label);

}  // namespace sim

#endif
