// Threads, thread ids, Sleep, critical sections and interlocked counters.
#include "kernel_internal.h"

#include <new>
#include <system_error>
#include <thread>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim::detail {

namespace {

class ThreadObject final : public WaitableObject {
public:
    explicit ThreadObject(bool suspended)
        : WaitableObject(HandleKind::Thread),
          createdSuspended(suspended),
          suspendCount(suspended ? 1 : 0),
          held(suspended) {}
    bool IsSignalled() const override { return finished; }

    const bool createdSuspended;
    // Queue()->Lock() held.
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    // A thread created suspended is held before its routine until its count drops to zero.
    DWORD suspendCount;
    bool held;
};

constexpr DWORD kSuspendCountFailed = 0xFFFFFFFFu;

DWORD FailSuspendCount(DWORD error) {
    SetLastError(error);
    return kSuspendCountFailed;
}

// A thread created suspended waits here, before its routine, until ResumeThread lets it go.
void WaitUntilResumed(const std::shared_ptr<ThreadObject>& thread) {
    if (!thread->createdSuspended) return;
    std::shared_ptr<KernelObject> object = thread;
    BlockOn(&object, 1, INFINITE, [&] { return !thread->held; });
}

std::shared_ptr<ThreadObject> LookUpThread(HANDLE handle) {
    return LookUpHandleAs<ThreadObject>(handle, HandleKind::Thread);
}

// ResumeThread and SuspendThread: `change` answers the previous count or fails, with the lock
// of the thread's queue held.
template <class Change>
DWORD ChangeSuspendCount(const char* function, HANDLE handle, Change&& change) {
    ControlledPoint(function, handle);
    if (ShouldFail(function)) return kSuspendCountFailed;
    std::shared_ptr<ThreadObject> thread = LookUpThread(handle);
    if (!thread) return FailSuspendCount(ERROR_INVALID_HANDLE);
    std::lock_guard<QueueLock> guard(thread->Queue()->Lock());
    return change(*thread);
}

// Ids are multiples of 4 as on Windows, handed out on a thread's first need of one.
std::atomic<DWORD> g_nextThreadId{0x104};
// Zero means no id yet. Zero also marks a free critical section, so a thread must have a real id
// before it can own one.
thread_local DWORD t_threadId = 0;

// Returns the value before the addition: the first caller gets 0x104, the next 0x108.
DWORD NewThreadId() { return g_nextThreadId.fetch_add(4); }

void RunThread(std::shared_ptr<ThreadObject> thread, LPTHREAD_START_ROUTINE routine,
               LPVOID parameter, DWORD id, ThreadOrdinal ordinal, ControlledThread* controlled) {
    t_threadId = id;
    SetThreadOrdinal(ordinal);
    if (controlled != nullptr) BeginControlledThread(controlled);
    WaitUntilResumed(thread);
    DWORD exitCode = routine(parameter);
    ControlledPoint("thread end");
    // Counted out before the handle is signalled, so a joined thread is no longer running.
    --Live().runningThreads;
    {
        std::lock_guard<QueueLock> guard(thread->Queue()->Lock());
        thread->exitCode = exitCode;
        thread->finished = true;
        thread->Queue()->WakeWaitersLocked();
    }
    if (controlled != nullptr) EndControlledThread();
}

// A CRITICAL_SECTION's opaque storage: a mark that tells an initialised section from any
// other bytes, then the state.
constexpr uint32_t kSectionMark = 0x43524954;
// The mark takes the first four bytes; the state starts at 16 to meet the alignment asserted
// below.
constexpr size_t kSectionStateOffset = 16;

// What a spinning thread does between two looks: tells the processor it spins.
inline void PauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Wake-ups handed from a releasing thread to one waiting thread, as the platform's keyed event
// hands them: each release lets exactly one waiter go, and a waiter wakes for no other reason.
class WakeTokens {
public:
    void Give() {
        tokens_.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, &tokens_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Take() {
        uint32_t tokens = tokens_.load(std::memory_order_acquire);
        for (;;) {
            if (tokens == 0) {
                syscall(SYS_futex, &tokens_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
                tokens = tokens_.load(std::memory_order_acquire);
            } else if (tokens_.compare_exchange_weak(tokens, tokens - 1, std::memory_order_acquire)) {
                return;
            }
        }
    }

private:
    std::atomic<uint32_t> tokens_{0};
};

// The section's lock word, laid out as the platform's debugger documentation describes its
// lock count: bit 0 taken, bit 1 a waiter has been woken and has not yet run, the bits above
// the number of waiting threads. Taking a free section and leaving one that nobody waits for
// never enter the kernel; a release wakes one waiter, and none while a woken one is on its way.
class SectionLock {
public:
    // Spins up to `spinCount` times on a taken section before it waits, where more than one
    // processor can run the owner meanwhile.
    void Lock(DWORD spinCount) {
        if (Processors() > 1) {
            for (DWORD spin = 0; spin < spinCount; ++spin) {
                if (TryLock()) return;
                PauseWhileSpinning();
            }
        }
        uint32_t word = word_.load(std::memory_order_relaxed);
        for (;;) {
            if ((word & kTaken) == 0) {
                if (word_.compare_exchange_weak(word, word | kTaken, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                    return;
            } else if (word_.compare_exchange_weak(word, word + kOneWaiter,
                                                   std::memory_order_relaxed)) {
                wakes_.Take();
                // The woken thread is no longer a waiter, and the next release may wake another.
                word = word_.fetch_sub(kOneWaiter | kWoken, std::memory_order_relaxed) -
                       (kOneWaiter | kWoken);
            }
        }
    }
    void Unlock() {
        uint32_t word = word_.load(std::memory_order_relaxed);
        for (;;) {
            const bool wake = word >= kOneWaiter && (word & kWoken) == 0;
            const uint32_t released = (word & ~kTaken) | (wake ? kWoken : 0);
            if (word_.compare_exchange_weak(word, released, std::memory_order_release,
                                            std::memory_order_relaxed)) {
                if (wake) wakes_.Give();
                return;
            }
        }
    }

private:
    bool TryLock() {
        uint32_t word = word_.load(std::memory_order_relaxed);
        while ((word & kTaken) == 0) {
            if (word_.compare_exchange_weak(word, word | kTaken, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    // The processors this process may run on: a spin on a single one only delays the owner.
    static unsigned Processors() {
        static const unsigned count = [] {
            cpu_set_t set;
            return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        }();
        return count;
    }

    static constexpr uint32_t kTaken = 1;
    static constexpr uint32_t kWoken = 2;
    static constexpr uint32_t kOneWaiter = 4;
    std::atomic<uint32_t> word_{0};
    WakeTokens wakes_;
};

struct CriticalSectionState {
    uint32_t recursion = 0;       // changed only by the owner
    DWORD spinCount = 0;
    std::atomic<DWORD> owner{0};  // thread id, 0 when free
    SectionLock lock;
};
static_assert(kSectionStateOffset + sizeof(CriticalSectionState) <=
                  sizeof(CRITICAL_SECTION::Opaque),
              "a critical section's state must fit its opaque storage");
static_assert(alignof(CriticalSectionState) <= kSectionStateOffset,
              "a critical section's state must be aligned in its storage");

uint32_t& MarkOf(LPCRITICAL_SECTION section) {
    return *reinterpret_cast<uint32_t*>(section->Opaque);
}

// The null test comes first because reading the mark dereferences the section. A deleted section
// fails here too, since deletion clears its mark.
CriticalSectionState& StateOf(LPCRITICAL_SECTION section, const char* function) {
    if (section == nullptr || MarkOf(section) != kSectionMark)
        Misuse("%s on a critical section that is not initialised", function);
    return *reinterpret_cast<CriticalSectionState*>(section->Opaque + kSectionStateOffset);
}

}  // namespace

}  // namespace sim::detail

using namespace sim::detail;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (ShouldFail("CreateThread")) return nullptr;
    // The stack size is not part of this machine, so neither is how it is meant.
    if (startAddress == nullptr ||
        (creationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>((creationFlags & CREATE_SUSPENDED) != 0);
    DWORD id = NewThreadId();
    HANDLE handle = InsertHandle(thread);
    ++Live().runningThreads;
    ControlledThread* controlled =
        IsControlledThread() ? AdmitControlledThread(id, startAddress) : nullptr;
    try {
        std::thread(RunThread, thread, startAddress, parameter, id, NextThreadOrdinal(), controlled)
            .detach();
    } catch (const std::system_error&) {
        if (controlled != nullptr) DismissControlledThread(controlled);
        --Live().runningThreads;
        RemoveHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    ControlledPoint("CreateThread", handle);
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    ControlledPoint("GetExitCodeThread", handle);
    if (ShouldFail("GetExitCodeThread")) return FALSE;
    std::shared_ptr<ThreadObject> thread = LookUpThread(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<QueueLock> guard(thread->Queue()->Lock());
    *exitCode = thread->exitCode;
    return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE handle) {
    return ChangeSuspendCount("ResumeThread", handle, [](ThreadObject& thread) {
        DWORD previous = thread.suspendCount;
        if (previous != 0 && --thread.suspendCount == 0) {
            thread.held = false;
            thread.Queue()->WakeWaitersLocked();
        }
        return previous;
    });
}

DWORD WINAPI SuspendThread(HANDLE handle) {
    return ChangeSuspendCount("SuspendThread", handle, [](ThreadObject& thread) {
        if (thread.finished) return FailSuspendCount(ERROR_ACCESS_DENIED);
        // A host thread that runs its routine cannot be stopped between two of its
        // instructions; only one still held at its start can be suspended further.
        if (!thread.held) return FailSuspendCount(ERROR_NOT_SUPPORTED);
        if (thread.suspendCount == MAXIMUM_SUSPEND_COUNT) return FailSuspendCount(ERROR_SIGNAL_REFUSED);
        return thread.suspendCount++;
    });
}

DWORD WINAPI GetCurrentThreadId(void) {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (IsControlledThread())
        ControlledSleep(milliseconds);
    else if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    // Stands for the platform's out-of-memory exception.
    if (ShouldFail("InitializeCriticalSectionAndSpinCount")) return FALSE;
    (new (section->Opaque + kSectionStateOffset) CriticalSectionState)->spinCount = spinCount;
    MarkOf(section) = kSectionMark;
    ++Live().criticalSections;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionState& state = StateOf(section, "EnterCriticalSection");
    DWORD self = GetCurrentThreadId();
    if (IsControlledThread()) {
        // The turn is the run's one lock: the section's own mutex stays untouched. A thread that
        // finds the section owned waits until the scheduler finds it free and hands it over.
        ControlledPoint("EnterCriticalSection", section);
        auto take = [&] {
            DWORD owner = state.owner.load(std::memory_order_relaxed);
            if (owner != 0 && owner != self) return false;
            state.owner.store(self, std::memory_order_relaxed);
            return true;
        };
        ControlledBlockUntil("EnterCriticalSection", section, take, INFINITE);
    } else if (state.owner.load(std::memory_order_relaxed) != self) {
        state.lock.Lock(state.spinCount);
        state.owner.store(self, std::memory_order_relaxed);
    }
    ++state.recursion;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionState& state = StateOf(section, "LeaveCriticalSection");
    if (state.owner.load(std::memory_order_relaxed) != GetCurrentThreadId())
        Misuse("LeaveCriticalSection by a thread that does not own the section");
    if (--state.recursion != 0) return;
    state.owner.store(0, std::memory_order_relaxed);
    // After the release, so that another thread can take the section before this one goes on.
    if (!IsControlledThread())
        state.lock.Unlock();
    else
        TakeControlledRelease(section);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionState& state = StateOf(section, "DeleteCriticalSection");
    if (state.owner.load(std::memory_order_relaxed) != 0)
        Misuse("DeleteCriticalSection of a section that is still owned");
    if (IsControlledThread()) ForgetControlledGuards(section);
    state.~CriticalSectionState();
    MarkOf(section) = 0;
    --Live().criticalSections;
}

bool sim::detail::CriticalSectionIsOwned(LPCRITICAL_SECTION section) {
    return StateOf(section, "a guard").owner.load(std::memory_order_relaxed) != 0;
}

LONG WINAPI InterlockedIncrement(LONG volatile* addend) {
    ControlledPoint("InterlockedIncrement", const_cast<LONG*>(addend));
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedDecrement(LONG volatile* addend) {
    ControlledPoint("InterlockedDecrement", const_cast<LONG*>(addend));
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    if (ShouldFail("DisableThreadLibraryCalls")) return FALSE;
    return TRUE;
}
