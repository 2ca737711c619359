// Handles, the last error, events and waits.
#include "kernel_internal.h"

#include <unordered_map>
#include <vector>

namespace sim::detail {

namespace {

struct HandleTable {
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
    std::unordered_map<const KernelObject*, size_t> handlesPerObject;
    size_t perKind[static_cast<int>(HandleKind::Count)] = {};
    // Values are not reused, so every value below this one that is not in the table was closed.
    uintptr_t nextValue = 4;
};

std::atomic<bool> g_reportStaleHandles{true};

// Never destroyed: detached emulated threads may still finish while the process exits.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// Takes one handle's entry out of the table; ObjectLock() held. Returns the object when its
// last handle went, so that the caller can tell it outside the lock.
std::shared_ptr<KernelObject> DetachLocked(
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>>::iterator entry, bool* lastHandle) {
    HandleTable& table = Table();
    std::shared_ptr<KernelObject> object = std::move(entry->second);
    table.entries.erase(entry);
    --table.perKind[static_cast<int>(object->kind)];
    auto count = table.handlesPerObject.find(object.get());
    *lastHandle = --count->second == 0;
    if (*lastHandle) table.handlesPerObject.erase(count);
    return object;
}

thread_local DWORD t_lastError = 0;

}  // namespace

std::mutex& ObjectLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::condition_variable& WaitCondition() {
    static std::condition_variable* condition = new std::condition_variable;
    return *condition;
}

void NotifyWaiters() { WaitCondition().notify_all(); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> guard(ObjectLock());
    HandleTable& table = Table();
    uintptr_t value = table.nextValue;
    table.nextValue += 4;
    ++table.perKind[static_cast<int>(object->kind)];
    ++table.handlesPerObject[object.get()];
    table.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// A value not in the table; ObjectLock() held. One that was handed out and closed is reported.
void CheckMissingValueLocked(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value != 0 && value % 4 == 0 && value < Table().nextValue &&
        g_reportStaleHandles.load(std::memory_order_relaxed))
        Misuse("%s: handle %p was closed before this call (a stale handle)", CurrentCall(), handle);
}

// The object behind a handle, or null; ObjectLock() held.
std::shared_ptr<KernelObject> FindLocked(HANDLE handle) {
    HandleTable& table = Table();
    auto entry = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    return entry == table.entries.end() ? nullptr : entry->second;
}

std::shared_ptr<KernelObject> LookUpHandleLocked(HANDLE handle) {
    std::shared_ptr<KernelObject> object = FindLocked(handle);
    if (!object) CheckMissingValueLocked(handle);
    return object;
}

std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(ObjectLock());
    return LookUpHandleLocked(handle);
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    bool lastHandle = false;
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        HandleTable& table = Table();
        auto entry = table.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (entry == table.entries.end()) {
            CheckMissingValueLocked(handle);
            return false;
        }
        object = DetachLocked(entry, &lastHandle);
    }
    // Outside the lock: a device file cancels its requests here, and drivers complete them.
    if (lastHandle) object->OnLastHandleClosed();
    return true;
}

void CountHandles(size_t (&perKind)[static_cast<int>(HandleKind::Count)]) {
    std::lock_guard<std::mutex> guard(ObjectLock());
    for (int kind = 0; kind < static_cast<int>(HandleKind::Count); ++kind)
        perKind[kind] = Table().perKind[kind];
}

void DropAllHandles() {
    std::vector<std::shared_ptr<KernelObject>> lastHandles;
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        HandleTable& table = Table();
        while (!table.entries.empty()) {
            bool lastHandle = false;
            std::shared_ptr<KernelObject> object = DetachLocked(table.entries.begin(), &lastHandle);
            if (lastHandle) lastHandles.push_back(std::move(object));
        }
        table.nextValue = 4;
    }
    for (auto& object : lastHandles) object->OnLastHandleClosed();
}

namespace {

// The pseudo handle of the current process: a constant, never in the table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

DWORD Fail(DWORD error, DWORD result) {
    SetLastError(error);
    return result;
}

// Looks up every handle of a wait; false (last error 6) when one is not a waitable object.
bool LookUpWaitables(DWORD count, const HANDLE* handles,
                     std::shared_ptr<KernelObject> (&objects)[MAXIMUM_WAIT_OBJECTS]) {
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookUpHandleLocked(handles[i]);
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
    std::unique_lock<std::mutex> lock(ObjectLock());
    if (!LookUpWaitables(count, handles, objects)) return WAIT_FAILED;
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (objects[i] == objects[j]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    DWORD satisfied = WAIT_TIMEOUT;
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
    if (tryToSatisfy()) return satisfied;
    if (AdvanceProgramClockForWait(objects, count, waitAll, milliseconds)) {
        tryToSatisfy();
        return satisfied;
    }
    WaitLocked(lock, milliseconds, tryToSatisfy);
    return satisfied;
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

void ReportStaleHandles(bool report) { detail::g_reportStaleHandles = report; }

// A look from outside, not a call: a closed handle is no misuse here.
bool IsSignalled(HANDLE object) {
    std::lock_guard<std::mutex> guard(detail::ObjectLock());
    std::shared_ptr<detail::KernelObject> found = detail::FindLocked(object);
    return found && found->IsSignalled();
}

}  // namespace sim

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD error) { t_lastError = error; }

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }

BOOL WINAPI CloseHandle(HANDLE handle) {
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
    if (ShouldFail(function)) return FALSE;
    std::shared_ptr<EventObject> event = LookUpHandleAs<EventObject>(handle, sim::HandleKind::Event);
    if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> guard(ObjectLock());
    change(*event);
    return TRUE;
}

}  // namespace

BOOL WINAPI SetEvent(HANDLE event) {
    return ChangeEvent("SetEvent", event, [](EventObject& object) { object.Set(); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return ChangeEvent("ResetEvent", event, [](EventObject& object) { object.signalled = false; });
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (ShouldFail("WaitForSingleObject")) return WAIT_FAILED;
    return WaitForObjects(1, &handle, false, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    if (ShouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    return WaitForObjects(count, handles, waitAll != FALSE, milliseconds);
}
