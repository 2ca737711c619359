// Internals shared by the emulation's source files: kernel objects behind handles, their wait
// queues and the one place where a thread blocks, the fault plan's check and the counters.
#ifndef WIN32EMU_KERNEL_OBJECT_H
#define WIN32EMU_KERNEL_OBJECT_H

#include <win32emu/sim.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <pthread.h>

namespace sim::detail {

// What the processors this runs on move between them at once: state that threads keep of their
// own is kept a line apart.
constexpr size_t kCacheLineBytes = 64;

class WaitQueue;

// A kernel object. The signal state of a waitable one is read and changed only with the lock
// of its wait queue held.
class KernelObject {
public:
    explicit KernelObject(HandleKind kind) : kind(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Waitable objects override these three: the queue that guards their signal state and
    // wakes their waiters (null: the object cannot be waited on), and their state. A satisfied
    // wait on an auto-reset object resets it.
    virtual WaitQueue* Queue() { return nullptr; }
    virtual bool IsSignalled() const { return false; }
    virtual void OnWaitSatisfied() {}
    bool IsWaitable() { return Queue() != nullptr; }
    // Called when the last handle to the object is closed (its lifetime may go on, for instance
    // a running thread or a device file with requests in flight), without any lock held.
    virtual void OnLastHandleClosed() {}

    const HandleKind kind;
    std::atomic<size_t> openHandles{0};  // kept by the handle table
};

// One thread blocked in BlockOn, linked into the queue of every object it waits on. Its fields
// are set when it is linked: a wait keeps room for as many objects as a wait may name.
struct WaitLink {
    class Waiter* waiter;
    WaitLink* previous;
    WaitLink* next;
};

// The lock of a wait queue. It is held for a few steps only, as the kernel holds an object's
// spinlock, so a thread that finds it taken spins a moment before it sleeps.
class QueueLock {
public:
    QueueLock() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~QueueLock() { pthread_mutex_destroy(&mutex_); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// The lock over the signal state of one waitable object (or of several that change together,
// such as everything that follows the program clock) and the threads waiting on it.
class WaitQueue {
public:
    QueueLock& Lock() { return lock_; }
    // Wakes every thread waiting on this queue's objects to check them again; call with Lock()
    // held, after a change that may satisfy a wait. The only way a waiter is woken.
    void WakeWaitersLocked();

private:
    friend class LockedQueues;
    void LinkLocked(WaitLink& link);
    void UnlinkLocked(WaitLink& link);

    QueueLock lock_;
    WaitLink* first_ = nullptr;
    WaitLink* last_ = nullptr;
};

// A waitable object with a queue of its own.
class WaitableObject : public KernelObject {
public:
    using KernelObject::KernelObject;
    WaitQueue* Queue() override { return &queue_; }

private:
    WaitQueue queue_;
};

// Blocks the calling thread until `ready()` holds, or until `milliseconds` have passed
// (INFINITE: no limit); true when `ready()` held. `ready` runs with the lock of every object's
// queue held: once at the start and again each time one of the objects' queues wakes its
// waiters. The objects must be waitable. The one place where an emulated thread blocks.
bool BlockOnQueues(WaitQueue* const* queues, size_t count, DWORD milliseconds,
                   bool (*ready)(void* context), void* context);
template <class Ready>
bool BlockOn(const std::shared_ptr<KernelObject>* objects, size_t count, DWORD milliseconds,
             Ready&& ready) {
    WaitQueue* queues[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < count; ++i) queues[i] = objects[i]->Queue();
    return BlockOnQueues(
        queues, count, milliseconds,
        [](void* context) { return (*static_cast<Ready*>(context))(); }, &ready);
}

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
    std::atomic<size_t> criticalSections{0};
    std::atomic<size_t> runningThreads{0};
};
LiveCounts& Live();
// What the parts with a table count in it, for Snapshot.
void CountHeapBlocks(size_t* blocks, size_t* bytes);
size_t OpenRegistryKeyCount();
size_t ModuleReferenceCount();
size_t TaskStringCount();
size_t SecurityDescriptorCount();

// Programs started with CreateProcessW live on an emulated clock, not in real time. A wait
// whose every object follows that clock does not sleep: this moves the clock to the moment the
// wait is satisfied or times out, whichever comes first, and returns true. It returns false,
// changing nothing, when some object does not follow the clock, or the wait is endless on
// programs that never end. The program clock's queue lock held.
bool AdvanceProgramClockForWait(const std::shared_ptr<KernelObject>* objects, DWORD count,
                                bool waitAll, DWORD milliseconds);

// Stops the process on a misuse that would corrupt a real process (a bad free, a section that
// is not initialised), saying what it was on the standard error.
[[noreturn]] void Misuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reset hooks of the emulation's parts, run by ResetMachine in registration order.
void RegisterResetHook(void (*hook)());

}  // namespace sim::detail

#endif
