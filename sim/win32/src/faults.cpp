// The fault plan, call counts, counters of live objects and the machine reset.
#include "kernel_internal.h"
#include "scheduler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::detail {

namespace {

// A planned fault of one function (or of heap allocation), over all threads or on one.
struct CallPoint {
    uint64_t failAfter = 0;  // calls to go until the one that fails; 0 when none is planned
    bool failEvery = false;
    DWORD error = 0;

    bool Fails() {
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

// One function's planned faults: over all threads, and per thread ordinal.
struct FunctionPoints {
    CallPoint everyThread;
    std::vector<CallPoint> byThread;  // index: the thread's ordinal

    CallPoint& OnThread(ThreadOrdinal thread) {
        if (byThread.size() <= thread) byThread.resize(thread + 1);
        return byThread[thread];
    }
    // Fails the call when either plan says so; the error of the one that failed.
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
};

// Counters of calls: slot 0 for heap allocations, one slot for each function that made its
// check since the process started.
constexpr size_t kHeapAllocationSlot = 0;
constexpr size_t kCountedSlots = 128;

// The calls one thread made since the last ResetCallCounts, by slot. Only that thread adds to
// them, so no counter is shared between threads; the queries and ResetCallCounts read and clear
// them from any thread.
// A cache line to itself, as HeapCounts, so that threads count their calls without touching
// each other's lines.
struct alignas(kCacheLineBytes) ThreadCalls {
    explicit ThreadCalls(ThreadOrdinal ordinal) : ordinal(ordinal) {}

    std::atomic<ThreadOrdinal> ordinal;
    std::atomic<bool> finished{false};  // the thread has ended
    std::atomic<uint64_t> calls[kCountedSlots] = {};
};

struct FaultPlan {
    std::mutex lock;
    std::unordered_map<std::string, FunctionPoints> byName;
    // The emulation's calls name themselves with literals, so they find their points by the
    // literal's address; tests may pass any string, which is looked up by its text alone.
    std::unordered_map<const char*, FunctionPoints*> byAddress;
    FunctionPoints heapAllocation;
    ThreadOrdinal threadsCreated = 0;  // since the last ResetCallCounts
    std::unordered_map<std::string, size_t> slotByName;
    std::vector<std::string> nameBySlot{std::string()};  // slot 0: heap allocation
    std::vector<std::unique_ptr<ThreadCalls>> threads;  // every thread's counts

    FunctionPoints& PointsForLiteral(const char* function) {
        auto known = byAddress.find(function);
        if (known != byAddress.end()) return *known->second;
        FunctionPoints& points = byName[function];
        byAddress.emplace(function, &points);
        return points;
    }
    size_t SlotNamed(const char* function) {
        auto known = slotByName.find(function);
        if (known != slotByName.end()) return known->second;
        if (nameBySlot.size() == kCountedSlots) Misuse("more than %zu functions counted", kCountedSlots);
        slotByName.emplace(function, nameBySlot.size());
        nameBySlot.emplace_back(function);
        return nameBySlot.size() - 1;
    }
    // The calls of one slot on every thread, or on the threads of one ordinal.
    uint64_t Count(size_t slot, const ThreadOrdinal* onlyThread) const {
        uint64_t total = 0;
        for (const auto& thread : threads)
            if (onlyThread == nullptr || thread->ordinal.load() == *onlyThread)
                total += thread->calls[slot].load(std::memory_order_relaxed);
        return total;
    }
    uint64_t CountNamed(const char* function, const ThreadOrdinal* onlyThread) const {
        auto slot = slotByName.find(function);
        return slot == slotByName.end() ? 0 : Count(slot->second, onlyThread);
    }
};

FaultPlan& Plan() {
    static FaultPlan* plan = new FaultPlan;
    return *plan;
}

// Set while any fault is planned: until then a call's check takes no lock.
std::atomic<bool> g_faultPlanned{false};

std::vector<void (*)()>& ResetHooks() {
    static std::vector<void (*)()>* hooks = new std::vector<void (*)()>;
    return *hooks;
}

thread_local ThreadOrdinal t_threadOrdinal = 0;
thread_local const char* t_currentCall = "a call of the emulation";
thread_local ThreadCalls* t_calls = nullptr;

// Marks the thread's counts as ended when it ends, so that ResetCallCounts can drop them.
struct ThreadCallsOwner {
    ThreadCalls* calls = nullptr;
    ~ThreadCallsOwner() {
        if (calls != nullptr) calls->finished = true;
    }
};
thread_local ThreadCallsOwner t_callsOwner;

ThreadCalls& CallsOfThisThread() {
    if (t_calls != nullptr) return *t_calls;
    auto calls = std::make_unique<ThreadCalls>(t_threadOrdinal);
    t_calls = calls.get();
    t_callsOwner.calls = t_calls;
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().threads.push_back(std::move(calls));
    return *t_calls;
}

// The thread's own map from a function's literal to its slot, so that counting a call takes
// no lock once the thread has made that call before.
struct SlotCacheEntry {
    const char* literal;
    size_t slot;
};
constexpr size_t kSlotCacheSize = 256;
thread_local SlotCacheEntry t_slotCache[kSlotCacheSize];

size_t SlotNamedLocking(const char* function) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().SlotNamed(function);
}

size_t SlotFor(const char* function) {
    size_t start = (reinterpret_cast<uintptr_t>(function) >> 3) % kSlotCacheSize;
    for (size_t probe = 0; probe < kSlotCacheSize; ++probe) {
        SlotCacheEntry& entry = t_slotCache[(start + probe) % kSlotCacheSize];
        if (entry.literal == function) return entry.slot;
        if (entry.literal == nullptr) {
            entry.slot = SlotNamedLocking(function);
            entry.literal = function;
            return entry.slot;
        }
    }
    return SlotNamedLocking(function);
}

void CountCall(size_t slot) {
    CallsOfThisThread().calls[slot].fetch_add(1, std::memory_order_relaxed);
}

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
    CountCall(SlotFor(function));
    if (!g_faultPlanned.load(std::memory_order_acquire)) return false;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(Plan().lock);
        if (!Plan().PointsForLiteral(function).Fails(t_threadOrdinal, &error)) return false;
    }
    SetLastError(error);
    return true;
}

bool ShouldFailHeapAllocation() {
    CountCall(kHeapAllocationSlot);
    if (!g_faultPlanned.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(Plan().lock);
    DWORD unused;
    return Plan().heapAllocation.Fails(t_threadOrdinal, &unused);
}

ThreadOrdinal NextThreadOrdinal() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return ++Plan().threadsCreated;
}

void SetThreadOrdinal(ThreadOrdinal ordinal) {
    t_threadOrdinal = ordinal;
    if (t_calls != nullptr) t_calls->ordinal = ordinal;
}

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
    if (IsControlledThread()) std::fputs(sim::DescribeSchedule().c_str(), stderr);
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
           runningThreads == 0 && registryKeys == 0 && modules == 0 && coTaskBlocks == 0 &&
           localBlocks == 0;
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
    add(localBlocks, "security descriptors");
    return separator[0] == '\0' ? "nothing" : text.str();
}

Counters Snapshot() {
    Counters counters;
    LiveCounts& live = Live();
    CountHeapBlocks(&counters.heapBlocks, &counters.heapBytes);
    CountHandles(counters.handles);
    counters.criticalSections = live.criticalSections;
    counters.runningThreads = live.runningThreads;
    counters.registryKeys = OpenRegistryKeyCount();
    counters.modules = ModuleReferenceCount();
    counters.coTaskBlocks = TaskStringCount();
    counters.localBlocks = SecurityDescriptorCount();
    return counters;
}

void FailHeapAllocation(uint64_t nth) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().heapAllocation.everyThread.FailNth(nth, 0);
    g_faultPlanned = true;
}

void FailCall(const char* function, uint64_t nth, DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().byName[function].everyThread.FailNth(nth, lastError);
    g_faultPlanned = true;
}

void FailEveryCall(const char* function, DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    CallPoint& point = Plan().byName[function].everyThread;
    point.failEvery = true;
    point.error = lastError;
    g_faultPlanned = true;
}

void FailHeapAllocationOnThread(ThreadOrdinal thread, uint64_t nth) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().heapAllocation.OnThread(thread).FailNth(nth, 0);
    g_faultPlanned = true;
}

void FailCallOnThread(const char* function, ThreadOrdinal thread, uint64_t nth,
                      DWORD lastError) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    Plan().byName[function].OnThread(thread).FailNth(nth, lastError);
    g_faultPlanned = true;
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    for (auto& [name, points] : Plan().byName) points.ClearFaults();
    Plan().heapAllocation.ClearFaults();
    g_faultPlanned = false;
}

void ResetCallCounts() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    auto& threads = Plan().threads;
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const auto& thread) { return thread->finished.load(); }),
                  threads.end());
    for (auto& thread : threads)
        for (auto& count : thread->calls) count.store(0, std::memory_order_relaxed);
    Plan().threadsCreated = 0;
}

uint64_t HeapAllocationCount() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().Count(kHeapAllocationSlot, nullptr);
}

uint64_t CallCount(const char* function) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().CountNamed(function, nullptr);
}

uint64_t HeapAllocationCountOnThread(ThreadOrdinal thread) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().Count(kHeapAllocationSlot, &thread);
}

uint64_t CallCountOnThread(const char* function, ThreadOrdinal thread) {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().CountNamed(function, &thread);
}

ThreadOrdinal ThreadsCreated() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    return Plan().threadsCreated;
}

std::vector<std::string> CalledFunctions() {
    std::lock_guard<std::mutex> guard(Plan().lock);
    std::vector<std::string> names;
    for (size_t slot = kHeapAllocationSlot + 1; slot < Plan().nameBySlot.size(); ++slot)
        if (Plan().Count(slot, nullptr) != 0) names.push_back(Plan().nameBySlot[slot]);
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
