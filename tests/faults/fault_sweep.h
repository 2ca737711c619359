// The fault sweep: a scenario runs once on a fresh machine to count every heap allocation and
// every emulated call that can fail, thread by thread; then once more per counted point, with
// that one call failing with a realistic last error. Each run must give the status its steps
// give for that failure, reach its point, end with the library shut down and nothing left alive
// (but the one object a failed release keeps), and leave a library that starts again.
//
// Threads: points are counted per thread (sim::ThreadOrdinal), because a thread's own calls come
// in the order its work decides. The scenarios that run notification threads drive them one
// message at a time, each delivered and the dispatcher idle before the next, so that each
// thread's work, and with it its count of every call, is the same from run to run.
#ifndef TESTS_FAULTS_FAULT_SWEEP_H
#define TESTS_FAULTS_FAULT_SWEEP_H

#include <win32emu/sim.h>

#include <gtest/gtest.h>

#include <standin_driver.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace faults {

// The name heap allocations go by among the points.
constexpr char kHeapAllocation[] = "HeapAlloc";

struct Point {
    std::string function;        // kHeapAllocation or the emulated function's name
    sim::ThreadOrdinal thread;   // 0: the host's threads; 1, 2, ...: CreateThread's, in order
    uint64_t nth;                // the nth such call on that thread
    DWORD error;                 // the last error the failing call leaves

    std::string Describe() const;
    // A call that gives an object back (CloseHandle, HeapFree, RegCloseKey, FreeLibrary): when it
    // fails the platform keeps the object, so the one object it kept is the expected outcome.
    bool IsRelease() const;
};

// The status a step must give when the point fails inside it, the point being the
// `nthInStep`-th call of its kind within the step; nullopt leaves it to the default: 8 for a heap
// allocation or a lock's initialisation, the injected error for the calls whose error the library
// passes on (event, device and thread creation, device requests and their results), and the
// fault-free status for every other call.
using StepRule = std::function<std::optional<DWORD>(const Point& point, uint64_t nthInStep)>;

// OvixInitialize's rule: the two queues' events come after the reader's and the stop event, and
// a queue without its event is not ready, which start-up reports as 8.
std::optional<DWORD> StartUpRule(const Point& point, uint64_t nthInStep);

class Run {
public:
    explicit Run(const Point* point, quarnfd::StandInDriver& driver)
        : point_(point), driver_(driver) {}

    // Runs one step and checks its status against `baseline` (the fault-free status) or, when the
    // point fails inside this step, against the rule's. False when the status is not the
    // baseline: the scenario stops there, as a host that checks its statuses would.
    bool Step(const std::string& name, DWORD baseline, const std::function<DWORD()>& call,
              const StepRule& rule = {});

    // Null in the counting run.
    const Point* point() const { return point_; }
    // " with " and the point, for a check's message; empty in the counting run.
    std::string WithPoint() const { return point_ ? " with " + point_->Describe() : ""; }
    quarnfd::StandInDriver& driver() { return driver_; }

private:
    const Point* point_;
    quarnfd::StandInDriver& driver_;
};

class Scenario {
public:
    virtual ~Scenario() = default;
    // Sets up the fresh machine, whose stand-in driver is already there, before counting starts.
    virtual void Arrange(quarnfd::StandInDriver&) {}
    virtual void Play(Run& run) = 0;
    // Checks what the steps' statuses do not show (the messages delivered, say); runs after the
    // steps, before the library is shut down.
    virtual void CheckOutcome(const Run&) {}
    // True when the failing point keeps one object alive that the sum of the counters and open
    // trust states shows; by default a failed release.
    virtual bool KeepsObject(const Point& point) const { return point.IsRelease(); }
};

struct SweepFigures {
    size_t points = 0;
    size_t tried = 0;
    size_t reached = 0;
};

// Sweeps the scenario that `make` builds afresh for every run, reports every finding as a test
// failure (a point never reached among them), prints the figures and returns them.
SweepFigures Sweep(const std::string& name, const std::function<std::unique_ptr<Scenario>()>& make);

// A sweep of a scenario built from `arguments`, which must have points.
template <class ScenarioType, class... Arguments>
void SweepEveryPoint(const std::string& name, const Arguments&... arguments) {
    SweepFigures figures =
        Sweep(name, [&] { return std::make_unique<ScenarioType>(arguments...); });
    EXPECT_GT(figures.points, 0u) << name << " counted no point";
}

}  // namespace faults

#endif
