#include "fault_sweep.h"

#include "core/library_state.h"
#include <quarnfdapi.h>
#include <win32emu/machine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace faults {

namespace {

constexpr DWORD kDiskFull = 112;            // ERROR_DISK_FULL
constexpr DWORD kElevationRequired = 740;   // ERROR_ELEVATION_REQUIRED

// What a failing call of each function leaves in the last error: the reason it would really
// fail for (an exclusive device held elsewhere, an event without modify access, a quota, an
// installer that needs elevation, ...).
const std::map<std::string, DWORD>& RealisticErrors() {
    static const std::map<std::string, DWORD> errors = {
        {kHeapAllocation, ERROR_SUCCESS},  // HeapAlloc without exceptions sets none
        {"CancelIo", ERROR_NOT_FOUND},
        {"CloseHandle", ERROR_INVALID_HANDLE},
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", ERROR_NOT_ENOUGH_MEMORY},
        {"CopyFileW", kDiskFull},
        {"CreateEventW", ERROR_NO_SYSTEM_RESOURCES},
        {"CreateFileW", ERROR_SHARING_VIOLATION},
        {"CreateProcessW", kElevationRequired},
        {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
        {"DeviceIoControl", ERROR_NO_SYSTEM_RESOURCES},
        {"FreeLibrary", ERROR_INVALID_HANDLE},
        {"GetExitCodeProcess", ERROR_ACCESS_DENIED},
        {"GetFileAttributesW", ERROR_ACCESS_DENIED},
        {"GetFileInformationByHandle", ERROR_ACCESS_DENIED},
        {"GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER},
        {"GetOverlappedResult", ERROR_OPERATION_ABORTED},
        {"GetProcAddress", ERROR_PROC_NOT_FOUND},
        {"GetSystemDirectoryW", ERROR_ACCESS_DENIED},
        {"GetSystemWow64DirectoryW", ERROR_CALL_NOT_IMPLEMENTED},
        {"GetWindowsDirectoryW", ERROR_ACCESS_DENIED},
        {"HeapFree", ERROR_INVALID_PARAMETER},
        {"InitializeCriticalSectionAndSpinCount", ERROR_NOT_ENOUGH_MEMORY},
        {"InitializeProcThreadAttributeList", ERROR_NOT_ENOUGH_MEMORY},
        {"IsWow64Process", ERROR_ACCESS_DENIED},
        {"LoadLibraryExW", ERROR_MOD_NOT_FOUND},
        {"LoadLibraryW", ERROR_MOD_NOT_FOUND},
        {"RegCloseKey", ERROR_INVALID_HANDLE},
        {"RegOpenKeyExW", ERROR_ACCESS_DENIED},
        {"RegQueryValueExW", ERROR_MORE_DATA},
        {"ResetEvent", ERROR_ACCESS_DENIED},
        {"SHGetKnownFolderPath", ERROR_FILE_NOT_FOUND},
        {"SetEvent", ERROR_ACCESS_DENIED},
        {"UpdateProcThreadAttribute", ERROR_NOT_ENOUGH_MEMORY},
        {"WaitForMultipleObjects", ERROR_ACCESS_DENIED},
        {"WaitForSingleObject", ERROR_ACCESS_DENIED},
        {"WinVerifyTrustEx", ERROR_NOT_ENOUGH_MEMORY},
        {"Wow64DisableWow64FsRedirection", ERROR_ACCESS_DENIED},
        {"Wow64RevertWow64FsRedirection", ERROR_ACCESS_DENIED},
        {"WriteFile", kDiskFull},
    };
    return errors;
}

bool PassesErrorOn(const std::string& function) {
    return function == "CreateEventW" || function == "CreateFileW" ||
           function == "DeviceIoControl" || function == "GetOverlappedResult" ||
           function == "CreateThread";
}

// Heap allocation has to be tested first: its point carries ERROR_SUCCESS, which must not become
// the expected status. A CreateFileW point expects its own sharing violation, while a WriteFile
// point in a step with baseline 0 still expects 0, since the library is to carry on without it.
DWORD DefaultStatus(const Point& point, DWORD baseline) {
    if (point.function == kHeapAllocation ||
        point.function == "InitializeCriticalSectionAndSpinCount") {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (PassesErrorOn(point.function)) return point.error;
    return baseline;
}

// Point numbering, the step check and the reached check all count through here, so their numbers
// agree. Heap allocations have a counter of their own, apart from the calls counted by name.
uint64_t CountOf(const std::string& function, sim::ThreadOrdinal thread) {
    if (function == kHeapAllocation) return sim::HeapAllocationCountOnThread(thread);
    return sim::CallCountOnThread(function.c_str(), thread);
}

void Arm(const Point& point) {
    if (point.function == kHeapAllocation) {
        sim::FailHeapAllocationOnThread(point.thread, point.nth);
    } else {
        sim::FailCallOnThread(point.function.c_str(), point.thread, point.nth, point.error);
    }
}

// Ends the process when a run does not finish in time: a hang is a finding, and the threads it
// left behind cannot be taken back.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit)
        : what_(std::move(what)), thread_([this, limit] { Watch(limit); }) {}
    // Setting done_ under the lock keeps the watcher from missing it between testing the flag and
    // going to sleep. The join is required, because destroying a joinable std::thread ends the
    // process.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        finished_.notify_all();
        thread_.join();
    }

private:
    void Watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers a run that finished before the wait began as well as spurious
        // wake-ups; the result is false only when the limit passed with done_ still unset.
        if (finished_.wait_for(guard, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "fault sweep: %s did not finish within %lld s: a hang\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        // abort need not flush streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::mutex lock_;
    std::condition_variable finished_;
    bool done_ = false;
    // Declared last so that the lock, the condition variable and the flag exist before the thread
    // that uses them starts.
    std::thread thread_;
};

// Applies to each run by itself, not to the whole sweep.
constexpr std::chrono::seconds kRunLimit{30};

// Everything the library could leave alive, the open trust states too.
struct Alive {
    // The trust states are read from the simulator at construction, not from the counters passed
    // in, so build this at the moment the snapshot is taken.
    explicit Alive(const sim::Counters& counters)
        : counters(counters), trustStates(sim::OpenTrustStates()) {}
    sim::Counters counters;
    size_t trustStates;

    // Whatever its kind, one kept object raises the sum by one. Critical sections, running threads
    // and heap bytes stay out of it and are checked separately.
    size_t Objects() const {
        return counters.heapBlocks + counters.TotalHandles() + counters.registryKeys +
               counters.modules + counters.coTaskBlocks + trustStates;
    }
};

// Nothing more alive after than before, but the one object a failed release keeps.
void ExpectNothingMoreAlive(const Alive& before, const Alive& after, bool keepsOne,
                            const std::string& what) {
    EXPECT_EQ(after.counters.criticalSections, before.counters.criticalSections) << what;
    EXPECT_EQ(after.counters.runningThreads, 0u) << what;
    // Unsigned, so a smaller total afterwards wraps to a huge number; the check below therefore
    // compares the totals as well. With 12 before and 13 after, kept is 1, which passes only when
    // keepsOne is set.
    size_t kept = after.Objects() - before.Objects();
    EXPECT_TRUE(after.Objects() >= before.Objects() && kept == (keepsOne ? 1u : 0u))
        << what << ": " << (keepsOne ? "one object kept expected" : "nothing kept expected")
        << "; before: " << before.counters.Describe() << ", " << before.trustStates
        << " trust states; after: " << after.counters.Describe() << ", " << after.trustStates
        << " trust states";
    // Bytes are comparable only when the block counts match: a block kept by a failed HeapFree
    // rightly adds its size.
    if (after.counters.heapBlocks == before.counters.heapBlocks) {
        EXPECT_EQ(after.counters.heapBytes, before.counters.heapBytes) << what;
    }
}

// The library shuts down when a step left it running, and starts, serves a handle and shuts
// down again afterwards; unless a failed close kept its device handle, which still holds the
// device unshared, so that a new start-up is refused as on Windows.
void ShutDownAndStartAgain(const Alive& before, const std::string& what) {
    // A scenario stops at its first step with an unexpected or failing status, so its own shutdown
    // may not have run. Faults are cleared by now, hence the 0 expected here whatever the point
    // was.
    if (quarnfd::g_state.initialized) {
        EXPECT_EQ(OvixShutdown(), 0u) << what << ": shutdown after the run";
    }
    if (sim::Snapshot().Handles(sim::HandleKind::Device) >
        before.counters.Handles(sim::HandleKind::Device)) {
        EXPECT_EQ(OvixInitialize(), static_cast<DWORD>(ERROR_SHARING_VIOLATION))
            << what << ": start-up beside the device handle a failed close kept";
        return;
    }
    EXPECT_EQ(OvixInitialize(), 0u) << what << ": start-up after the run";
    void* handle = nullptr;
    EXPECT_EQ(OvixOpenHandle(&handle), 0u) << what;
    EXPECT_EQ(OvixCloseHandle(handle), 0u) << what;
    EXPECT_EQ(OvixShutdown(), 0u) << what << ": second shutdown";
}

// Lists points by thread, then function, then call number. Thread 0 is the host, so the upper
// bound is inclusive: two created threads give passes 0, 1 and 2. Three CreateEventW calls on the
// host become points 1, 2 and 3.
std::vector<Point> CountedPoints() {
    std::vector<std::string> functions = sim::CalledFunctions();
    functions.insert(functions.begin(), kHeapAllocation);
    std::vector<Point> points;
    for (sim::ThreadOrdinal thread = 0; thread <= sim::ThreadsCreated(); ++thread) {
        for (const std::string& function : functions) {
            auto error = RealisticErrors().find(function);
            uint64_t calls = CountOf(function, thread);
            // With no calls on this thread, error may still be end(); the loop below then has no
            // passes and does not dereference it.
            if (calls != 0 && error == RealisticErrors().end()) {
                ADD_FAILURE() << function << " can fail, but the sweep knows no realistic "
                                             "error for it";
                continue;
            }
            for (uint64_t nth = 1; nth <= calls; ++nth)
                points.push_back({function, thread, nth, error->second});
        }
    }
    return points;
}

// One run on a fresh machine; true when the point was reached.
bool RunOnce(const std::function<std::unique_ptr<Scenario>()>& make, const Point* point,
             const std::string& what, std::vector<Point>* counted) {
    // Declared first and so destroyed last, which keeps the time limit over the restart and the
    // cleanup too.
    Watchdog watchdog(what, kRunLimit);
    sim::ResetMachine();
    auto driver = std::make_unique<quarnfd::StandInDriver>();
    std::unique_ptr<Scenario> scenario = make();
    scenario->Arrange(*driver);
    // Taken after Arrange, so that what the scenario set up counts as already there.
    Alive before(sim::Snapshot());
    // Leaves the calls made by Arrange out of the points and gives nth the same origin in the
    // counting run and in each replay. Arming comes after it for that reason.
    sim::ResetCallCounts();
    if (point != nullptr) Arm(*point);

    Run run(point, *driver);
    scenario->Play(run);
    scenario->CheckOutcome(run);
    // Must precede the restart below, whose calls would otherwise be counted as points.
    if (counted != nullptr) *counted = CountedPoints();
    // Read before the restart as well: a point with nth 3 that saw two calls in the scenario could
    // otherwise look reached through calls made by the restart.
    bool reached = point == nullptr || CountOf(point->function, point->thread) >= point->nth;
    sim::ClearFaults();

    ShutDownAndStartAgain(before, what);
    // run still holds a reference to the driver, so nothing may use run.driver() from here on.
    driver.reset();
    // A point that was not reached failed no call, so no object may be excused for it.
    bool keepsOne = point != nullptr && reached && scenario->KeepsObject(*point);
    ExpectNothingMoreAlive(before, Alive(sim::Snapshot()), keepsOne, what);
    return reached;
}

}  // namespace

// Gives text such as "CreateEventW #3 on the host thread failing with 1450".
std::string Point::Describe() const {
    std::ostringstream text;
    text << function << " #" << nth << " on "
         << (thread == 0 ? std::string("the host thread") : "thread " + std::to_string(thread))
         << " failing with " << error;
    return text.str();
}

bool Point::IsRelease() const {
    return function == "CloseHandle" || function == "HeapFree" || function == "RegCloseKey" ||
           function == "FreeLibrary";
}

// The first two events of the step fall to the default, which expects the injected error; the
// third and later ones expect 8.
std::optional<DWORD> StartUpRule(const Point& point, uint64_t nthInStep) {
    if (point.function == "CreateEventW" && nthInStep > 2) return ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
}

// Counts the point's function before and after the call to see whether the failure fell inside
// this step. With nth 5, a count of 3 before and 6 after places it here as the step's second such
// call. Points on other threads are not placed this way, so every step then expects its baseline.
bool Run::Step(const std::string& name, DWORD baseline, const std::function<DWORD()>& call,
               const StepRule& rule) {
    bool pointOnThisThread = point_ != nullptr && point_->thread == 0;
    uint64_t before = pointOnThisThread ? CountOf(point_->function, 0) : 0;
    DWORD status = call();
    DWORD expected = baseline;
    if (pointOnThisThread) {
        uint64_t after = CountOf(point_->function, 0);
        if (before < point_->nth && point_->nth <= after) {
            std::optional<DWORD> ruled;
            if (rule) ruled = rule(*point_, point_->nth - before);
            // Tests whether the rule gave an answer, not its value, so a rule can also demand
            // status 0.
            expected = ruled ? *ruled : DefaultStatus(*point_, baseline);
        }
    }
    EXPECT_EQ(status, expected) << name << (point_ != nullptr ? " with " + point_->Describe()
                                                               : std::string(" without a fault"));
    // Compares with the baseline, not with expected: a step that failed just as predicted still
    // stops the scenario.
    return status == baseline;
}

SweepFigures Sweep(const std::string& name, const std::function<std::unique_ptr<Scenario>()>& make) {
    SweepFigures figures;
    std::vector<Point> points;
    RunOnce(make, nullptr, name + " counting run", &points);
    figures.points = points.size();

    std::map<std::string, size_t> perFunction;
    sim::ThreadOrdinal threads = 0;
    for (const Point& point : points) {
        ++perFunction[point.function];
        // Holds the highest ordinal seen, hence the + 1 when the figures are printed.
        threads = std::max(threads, point.thread);
        // Counted before the run, so tried falls short of points when the loop breaks off early.
        ++figures.tried;
        bool reached = RunOnce(make, &point, name + " with " + point.Describe(), nullptr);
        if (reached) {
            ++figures.reached;
        } else {
            ADD_FAILURE() << name << ": " << point.Describe() << " was never reached";
        }
        // Threads a run left behind would use what the next machine reset takes away.
        if (sim::Snapshot().runningThreads != 0) break;
    }

    std::ostringstream perFunctionText;
    const char* separator = "";
    for (const auto& [function, count] : perFunction) {
        perFunctionText << separator << function << ' ' << count;
        separator = ", ";
    }
    std::printf("fault sweep %s: %zu points on %u thread%s (%s); %zu tried, %zu reached\n",
                name.c_str(), figures.points, threads + 1, threads == 0 ? "" : "s",
                perFunctionText.str().c_str(), figures.tried, figures.reached);
    ::testing::Test::RecordProperty("points", static_cast<int>(figures.points));
    ::testing::Test::RecordProperty("tried", static_cast<int>(figures.tried));
    ::testing::Test::RecordProperty("reached", static_cast<int>(figures.reached));
    return figures;
}

}  // namespace faults
