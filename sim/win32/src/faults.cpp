// The fault plan, call counts, counters of live objects and the machine reset.
#include "kernel_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::detail {

namespace {

struct CallPoint {
    uint64_t calls = 0;      // since the last ResetCallCounts
    uint64_t failAfter = 0;  // calls to go until the one that fails; 0 when none is planned
    bool failEvery = false;
    DWORD error = 0;

    bool Fails() {
        ++calls;
        if (failEvery) return true;
        return failAfter != 0 && --failAfter == 0;
    }
    void FailNth(uint64_t nth, DWORD lastError) {
        failAfter = nth;
        failEvery = false;
        error = lastError;
    }
    void ClearFault() {
        failAfter = 0;
        failEvery = false;
    }
};

// One function's counts and planned faults: over all threads, and per thread ordinal.
struct FunctionPoints {
    CallPoint everyThread;
    std::vector<CallPoint> byThread;  // index: the thread's ordinal

    CallPoint& OnThread(ThreadOrdinal thread) {
        if (byThread.size() <= thread) byThread.resize(thread + 1);
        return byThread[thread];
    }
    uint64_t CallsOnThread(ThreadOrdinal thread) const {
        return thread < byThread.size() ? byThread[thread].calls : 0;
    }
    // Counts the call on both and fails it when either plan says so; the error of the one that
    // failed.
    bool Fails(ThreadOrdinal thread, DWORD* error) {
        bool failsOverall = everyThread.Fails();
        bool failsOnThread = OnThread(thread).Fails();
        if (failsOverall) *error = everyThread.error;
        else if (failsOnThread) *error = byThread[thread].error;
        return failsOverall || failsOnThread;
    }
    void ClearFaults() {
        everyThread.ClearFault();
        for (CallPoint& point : byThread) point.ClearFault();
    }
    void ResetCounts() {
        everyThread.calls = 0;
        for (CallPoint& point : byThread) point.calls = 0;
    }
};

struct FaultPlan {
    std::mutex lock;
    std::unordered_map<std::string, FunctionPoints> byName;
    // The emulation's calls name themselves with literals, so they find their points by the
    // literal's address; tests may pass any string, which is looked up by its text alone.
    std::unordered_map<const char*, FunctionPoints*> byAddress;
    FunctionPoints heapAllocation;
    ThreadOrdinal threadsCreated = 0;  // since the last ResetCallCounts

    FunctionPoints& PointsForLiteral(const char* function) {
        auto known = byAddress.find(function);
        if (known != byAddress.end()) return *known->second;
        FunctionPoints& points = byName[function];
        byAddress.emplace(function, &points);
        return points;
    }
};

FaultPlan& Plan() {
    static FaultPlan* plan = new FaultPlan;
    return *plan;
}

std::vector<void (*)()>& ResetHooks() {
    static std::vector<void (*)()>* hooks = new std::vector<void (*)()>;
    return *hooks;
}

thread_local ThreadOrdinal t_threadOrdinal = 0;
thread_local const char* t_currentCall = "a call of the emulation";

const char* KindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::Event: return "event";
        case HandleKind::Thread: return "thread";
        case HandleKind::Device: return "device";
        case HandleKind::File: return "file";
        case HandleKind::Process: return "process";
        case HandleKind::Count: break;
    }
    return "?";
}

}  // namespace

bool ShouldFail(const char* function) {
    t_currentCall = function;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(Plan().lock);
        if (!Plan().PointsForLiteral(function).Fails(t_threadOrdinal, &error)) return false;
    }
    SetLastError(error);
    return true;
}

bool ShouldFailHeapAllocation() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    DWORD unused;
    return Plan().heapAllocation.Fails(t_threadOrdinal, &unused);
}

ThreadOrdinal NextThreadOrdinal() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return ++Plan().threadsCreated;
}

void SetThreadOrdinal(ThreadOrdinal ordinal) { t_threadOrdinal = ordinal; }

const char* CurrentCall() { return t_currentCall; }

LiveCounts& Live() {
    static LiveCounts* counts = new LiveCounts;
    return *counts;
}

void RegisterResetHook(void (*hook)()) { ResetHooks().push_back(hook); }

void Misuse(const char* format, ...) {
    std::fputs("win32emu: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

size_t Counters::TotalHandles() const {
    size_t total = 0;
    for (size_t count : handles) total += count;
    return total;
}

bool Counters::Empty() const {
    return heapBlocks == 0 && heapBytes == 0 && TotalHandles() == 0 && criticalSections == 0 &&
           runningThreads == 0 && registryKeys == 0 && modules == 0 && coTaskBlocks == 0;
}

std::string Counters::Describe() const {
    std::ostringstream text;
    const char* separator = "";
    auto add = [&](size_t count, const char* what) {
        if (count == 0) return;
        text << separator << count << ' ' << what;
        separator = ", ";
    };
    add(heapBlocks, "heap blocks");
    add(heapBytes, "heap bytes");
    for (int kind = 0; kind < static_cast<int>(HandleKind::Count); ++kind) {
        std::string what = std::string(KindName(static_cast<HandleKind>(kind))) + " handles";
        add(handles[kind], what.c_str());
    }
    add(criticalSections, "critical sections");
    add(runningThreads, "running threads");
    add(registryKeys, "registry keys");
    add(modules, "module references");
    add(coTaskBlocks, "shell strings");
    return separator[0] == '\0' ? "nothing" : text.str();
}

Counters Snapshot() {
    Counters counters;
    LiveCounts& live = Live();
    counters.heapBlocks = live.heapBlocks;
    counters.heapBytes = live.heapBytes;
    CountHandles(counters.handles);
    counters.criticalSections = live.criticalSections;
    counters.runningThreads = live.runningThreads;
    counters.registryKeys = OpenRegistryKeyCount();
    counters.modules = ModuleReferenceCount();
    counters.coTaskBlocks = TaskStringCount();
    return counters;
}

void FailHeapAllocation(uint64_t nth) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().heapAllocation.everyThread.FailNth(nth, 0);
}

void FailCall(const char* function, uint64_t nth, DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().byName[function].everyThread.FailNth(nth, lastError);
}

void FailEveryCall(const char* function, DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    CallPoint& point = Plan().byName[function].everyThread;
    point.failEvery = true;
    point.error = lastError;
}

void FailHeapAllocationOnThread(ThreadOrdinal thread, uint64_t nth) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().heapAllocation.OnThread(thread).FailNth(nth, 0);
}

void FailCallOnThread(const char* function, ThreadOrdinal thread, uint64_t nth,
                      DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().byName[function].OnThread(thread).FailNth(nth, lastError);
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    for (auto& [name, points] : Plan().byName) points.ClearFaults();
    Plan().heapAllocation.ClearFaults();
}

void ResetCallCounts() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    for (auto& [name, points] : Plan().byName) points.ResetCounts();
    Plan().heapAllocation.ResetCounts();
    Plan().threadsCreated = 0;
}

uint64_t HeapAllocationCount() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().heapAllocation.everyThread.calls;
}

uint64_t CallCount(const char* function) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    auto points = Plan().byName.find(function);
    return points == Plan().byName.end() ? 0 : points->second.everyThread.calls;
}

uint64_t HeapAllocationCountOnThread(ThreadOrdinal thread) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().heapAllocation.CallsOnThread(thread);
}

uint64_t CallCountOnThread(const char* function, ThreadOrdinal thread) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    auto points = Plan().byName.find(function);
    return points == Plan().byName.end() ? 0 : points->second.CallsOnThread(thread);
}

ThreadOrdinal ThreadsCreated() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().threadsCreated;
}

std::vector<std::string> CalledFunctions() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    std::vector<std::string> names;
    for (auto& [name, points] : Plan().byName) {
        if (points.everyThread.calls != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ResetMachine() {
    if (Live().runningThreads != 0)
        std::fprintf(stderr, "win32emu: ResetMachine while %zu emulated threads run\n",
                     static_cast<size_t>(Live().runningThreads));
    ClearFaults();
    ReportStaleHandles(true);
    DropAllHandles();
    for (auto hook : ResetHooks()) hook();
    ResetCallCounts();
}

}  // namespace sim
