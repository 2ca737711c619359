// Handles, the last error, events and waits.
#include "kernel_internal.h"

#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace sim::detail {

namespace {

using HandleEntries = std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>>;

// A part of the handle table. Lookups share its lock; inserts and removals hold it alone.
struct HandleShard {
    std::shared_mutex lock;
    HandleEntries entries;
    // Moved on by every removal, so that a thread may use its own record of a lookup in this
    // part, without the lock, for as long as nothing has been removed from it.
    alignas(kCacheLineBytes) std::atomic<uint64_t> removals{0};
};

// Split by handle value, so that threads working on different handles take different locks.
constexpr size_t kHandleShards = 64;

struct HandleTable {
    HandleShard shards[kHandleShards];
    std::atomic<size_t> perKind[static_cast<int>(HandleKind::Count)] = {};
    // Values are not reused, so every value below this one that is not in the table was closed.
    std::atomic<uintptr_t> nextValue{4};

    HandleShard& ShardOf(uintptr_t value) { return shards[(value / 4) % kHandleShards]; }
};

// Never destroyed: detached emulated threads may still finish while the process exits.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// Takes one handle's entry out of its shard; the shard's lock held. Returns the object, and
// whether its last handle went, so that the caller can tell it outside the lock.
std::shared_ptr<KernelObject> DetachLocked(HandleShard& shard, HandleEntries::iterator entry,
                                           bool* lastHandle) {
    HandleEntries& entries = shard.entries;
    std::shared_ptr<KernelObject> object = std::move(entry->second);
    entries.erase(entry);
    shard.removals.fetch_add(1, std::memory_order_release);
    --Table().perKind[static_cast<int>(object->kind)];
    *lastHandle = object->openHandles.fetch_sub(1) == 1;
    return object;
}

// A thread's recent lookups. A handle's table entry is read on every call, as the platform
// reads it without a lock; a thread that finds its own record still valid takes none either.
struct RecentLookup {
    uintptr_t value = 0;
    uint64_t removals = 0;  // of the value's part when it was looked up
    std::weak_ptr<KernelObject> object;
};
constexpr size_t kRecentLookups = 8;
thread_local RecentLookup t_recentLookups[kRecentLookups];

thread_local DWORD t_lastError = 0;

std::atomic<bool> g_reportStaleHandles{true};

// A value not in the table. One that was handed out and closed is reported.
void CheckMissingValue(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value != 0 && value % 4 == 0 && value < Table().nextValue.load() &&
        g_reportStaleHandles.load(std::memory_order_relaxed))
        Misuse("%s: handle %p was closed before this call (a stale handle)", CurrentCall(), handle);
}

// The object behind a handle, or null.
std::shared_ptr<KernelObject> Find(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    HandleShard& shard = Table().ShardOf(value);
    std::shared_lock<std::shared_mutex> guard(shard.lock);
    auto entry = shard.entries.find(value);
    return entry == shard.entries.end() ? nullptr : entry->second;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    uintptr_t value = table.nextValue.fetch_add(4);
    ++table.perKind[static_cast<int>(object->kind)];
    ++object->openHandles;
    HandleShard& shard = table.ShardOf(value);
    std::lock_guard<std::shared_mutex> guard(shard.lock);
    shard.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    HandleShard& shard = Table().ShardOf(value);
    // Read before the entry, so that a removal after the entry was found shows as a change.
    uint64_t removals = shard.removals.load(std::memory_order_acquire);
    RecentLookup& recent = t_recentLookups[(value / 4) % kRecentLookups];
    if (recent.value == value && recent.removals == removals) {
        if (std::shared_ptr<KernelObject> object = recent.object.lock()) return object;
    }
    std::shared_ptr<KernelObject> object = Find(handle);
    if (!object) {
        CheckMissingValue(handle);
        return nullptr;
    }
    recent = {value, removals, object};
    return object;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    bool lastHandle = false;
    {
        auto value = reinterpret_cast<uintptr_t>(handle);
        HandleShard& shard = Table().ShardOf(value);
        std::lock_guard<std::shared_mutex> guard(shard.lock);
        auto entry = shard.entries.find(value);
        if (entry == shard.entries.end()) {
            CheckMissingValue(handle);
            return false;
        }
        object = DetachLocked(shard, entry, &lastHandle);
    }
    // Outside the lock: a device file cancels its requests here, and drivers complete them.
    if (lastHandle) object->OnLastHandleClosed();
    return true;
}

void CountHandles(size_t (&perKind)[static_cast<int>(HandleKind::Count)]) {
    for (int kind = 0; kind < static_cast<int>(HandleKind::Count); ++kind)
        perKind[kind] = Table().perKind[kind];
}

void DropAllHandles() {
    std::vector<std::shared_ptr<KernelObject>> lastHandles;
    HandleTable& table = Table();
    for (HandleShard& shard : table.shards) {
        std::lock_guard<std::shared_mutex> guard(shard.lock);
        while (!shard.entries.empty()) {
            bool lastHandle = false;
            std::shared_ptr<KernelObject> object =
                DetachLocked(shard, shard.entries.begin(), &lastHandle);
            if (lastHandle) lastHandles.push_back(std::move(object));
        }
    }
    table.nextValue = 4;
    for (auto& object : lastHandles) object->OnLastHandleClosed();
}

namespace {

// The pseudo handle of the current process: a constant, never in the table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

DWORD Fail(DWORD error, DWORD result) {
    SetLastError(error);
    return result;
}

// What a wait on the current-process pseudo handle waits for: this process, which is never
// signalled while it runs, so such a wait only ever times out.
class RunningProcess final : public WaitableObject {
public:
    RunningProcess() : WaitableObject(sim::HandleKind::Process) {}
};

// Never destroyed: detached emulated threads may still wait on it while the process exits.
const std::shared_ptr<KernelObject>& CurrentProcessObject() {
    static auto* process = new std::shared_ptr<KernelObject>(std::make_shared<RunningProcess>());
    return *process;
}

// Looks up every handle of a wait; false (last error 6) when one is not a waitable object.
bool LookUpWaitables(DWORD count, const HANDLE* handles,
                     std::shared_ptr<KernelObject> (&objects)[MAXIMUM_WAIT_OBJECTS]) {
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = handles[i] == kCurrentProcess ? CurrentProcessObject() : LookUpHandle(handles[i]);
        if (!objects[i] || !objects[i]->IsWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

}  // namespace

DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
    if (!LookUpWaitables(count, handles, objects)) return WAIT_FAILED;
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (objects[i] == objects[j]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    DWORD satisfied = WAIT_TIMEOUT;
    // With the lock of every object's queue held.
    auto tryToSatisfy = [&] {
        if (waitAll) {
            for (DWORD i = 0; i < count; ++i)
                if (!objects[i]->IsSignalled()) return false;
            for (DWORD i = 0; i < count; ++i) objects[i]->OnWaitSatisfied();
            satisfied = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->IsSignalled()) {
                objects[i]->OnWaitSatisfied();
                satisfied = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    bool clockAsked = false;
    BlockOn(objects, count, milliseconds, [&] {
        if (tryToSatisfy()) return true;
        if (clockAsked) return false;
        clockAsked = true;
        // A wait on programs alone ends at once, satisfied or timed out, on their clock.
        if (!AdvanceProgramClockForWait(objects, count, waitAll, milliseconds)) return false;
        tryToSatisfy();
        return true;
    });
    return satisfied;
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

void ReportStaleHandles(bool report) { detail::g_reportStaleHandles = report; }

// A look from outside, not a call: a closed handle is no misuse here.
bool IsSignalled(HANDLE object) {
    std::shared_ptr<detail::KernelObject> found = detail::Find(object);
    if (!found || !found->IsWaitable()) return false;
    std::lock_guard<QueueLock> guard(found->Queue()->Lock());
    return found->IsSignalled();
}

}  // namespace sim

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD error) { t_lastError = error; }

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }

BOOL WINAPI CloseHandle(HANDLE handle) {
    ControlledPoint("CloseHandle", handle);
    if (ShouldFail("CloseHandle")) return FALSE;
    if (handle == kCurrentProcess) return TRUE;
    if (!RemoveHandle(handle)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCWSTR name) {
    if (ShouldFail("CreateEventW")) return nullptr;
    // Named events are not part of this machine.
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE event =
        InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    // A new event clears the last error (a named one that existed would set 183).
    SetLastError(ERROR_SUCCESS);
    return event;
}

namespace {

template <class Change>
BOOL ChangeEvent(const char* function, HANDLE handle, Change&& change) {
    ControlledPoint(function, handle);
    if (ShouldFail(function)) return FALSE;
    std::shared_ptr<EventObject> event = LookUpHandleAs<EventObject>(handle, sim::HandleKind::Event);
    if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<QueueLock> guard(event->Queue()->Lock());
    change(*event);
    return TRUE;
}

}  // namespace

BOOL WINAPI SetEvent(HANDLE event) {
    return ChangeEvent("SetEvent", event, [](EventObject& object) { object.SetLocked(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return ChangeEvent("ResetEvent", event, [](EventObject& object) { object.signalled = false; });
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    ControlledPoint("WaitForSingleObject", handle);
    if (ShouldFail("WaitForSingleObject")) return WAIT_FAILED;
    return WaitForObjects(1, &handle, false, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    ControlledPoint("WaitForMultipleObjects", handles != nullptr ? handles[0] : nullptr);
    if (ShouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    return WaitForObjects(count, handles, waitAll != FALSE, milliseconds);
}
