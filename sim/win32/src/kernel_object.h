// Internals shared by the emulation's source files: kernel objects behind handles, the one
// lock and wake-up that every wait uses, the fault plan's check and the counters.
#ifndef WIN32EMU_KERNEL_OBJECT_H
#define WIN32EMU_KERNEL_OBJECT_H

#include <win32emu/sim.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace sim::detail {

// A kernel object. Signal state is read and changed only with ObjectLock() held.
class KernelObject {
public:
    explicit KernelObject(HandleKind kind) : kind(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Waitable objects override these two. A satisfied wait on an auto-reset object resets it.
    virtual bool IsSignalled() const { return false; }
    virtual void OnWaitSatisfied() {}
    virtual bool IsWaitable() const { return false; }
    // Called when the last handle to the object is closed (its lifetime may go on, for instance
    // a running thread or a device file with requests in flight), without ObjectLock() held.
    virtual void OnLastHandleClosed() {}

    const HandleKind kind;
};

// Guards every object's signal state and the handle table.
// Not recursive: the handle-table functions below take it themselves.
std::mutex& ObjectLock();
// Wakes every waiter to re-check its objects; call with ObjectLock() held after a state change.
void NotifyWaiters();
std::condition_variable& WaitCondition();

// The handle table. Handle values are small multiples of 4, never null and never
// INVALID_HANDLE_VALUE. Duplicate references to one object count as separate handles. Looking
// up or removing a value that was handed out and closed is a misuse (ReportStaleHandles).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookUpHandleAs(HANDLE handle, HandleKind kind) {
    std::shared_ptr<KernelObject> object = LookUpHandle(handle);
    if (!object || object->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}
// Removes a handle; false when it was not open.
bool RemoveHandle(HANDLE handle);

// The fault plan's check, made first thing by every call that can fail. When the call is to
// fail it sets the last error and returns true.
bool ShouldFail(const char* function);
bool ShouldFailHeapAllocation();
// The call the calling thread made its fault-plan check for last: the call it is in, for reports.
const char* CurrentCall();
// The next thread's ordinal for the fault plan (CreateThread), and the calling thread's own (set
// by the new thread before its routine runs).
ThreadOrdinal NextThreadOrdinal();
void SetThreadOrdinal(ThreadOrdinal ordinal);

// Counters kept by the parts of the emulation that do not live behind handles and have no
// table of their own to count.
struct LiveCounts {
    std::atomic<size_t> heapBlocks{0};
    std::atomic<size_t> heapBytes{0};
    std::atomic<size_t> criticalSections{0};
    std::atomic<size_t> runningThreads{0};
};
LiveCounts& Live();
// What the parts with a table count in it, for Snapshot.
size_t OpenRegistryKeyCount();
size_t ModuleReferenceCount();
size_t TaskStringCount();

// Programs started with CreateProcessW live on an emulated clock, not in real time. A wait
// whose every object follows that clock does not sleep: this moves the clock to the moment the
// wait is satisfied or times out, whichever comes first, and returns true. It returns false,
// changing nothing, when some object does not follow the clock, or the wait is endless on
// programs that never end. ObjectLock() held.
bool AdvanceProgramClockForWait(const std::shared_ptr<KernelObject>* objects, DWORD count,
                                bool waitAll, DWORD milliseconds);

// Stops the process on a misuse that would corrupt a real process (a bad free, a section that
// is not initialised), saying what it was on the standard error.
[[noreturn]] void Misuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reset hooks of the emulation's parts, run by ResetMachine in registration order.
void RegisterResetHook(void (*hook)());

}  // namespace sim::detail

#endif
