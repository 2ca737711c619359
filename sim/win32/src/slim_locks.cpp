// Slim reader/writer locks, exclusive mode only: a zeroed SRWLOCK is free and needs no set-up
// or clean-up. Its pointer field is non-null while a thread owns it. The locks are rare in the
// library (not on any hot path), so one machine-wide condition serves every lock.
#include "machine_internal.h"
#include "scheduler.h"

#include <condition_variable>
#include <mutex>

namespace sim::detail {
namespace {

struct SlimLocks {
    std::mutex lock;
    std::condition_variable released;
    size_t waiting = 0;
};

SlimLocks& Locks() {
    static SlimLocks* locks = new SlimLocks;
    return *locks;
}

PVOID const kOwned = reinterpret_cast<PVOID>(static_cast<uintptr_t>(1));

}  // namespace
}  // namespace sim::detail

namespace sim {

size_t ThreadsWaitingForSlimLocks() {
    std::lock_guard<std::mutex> hold(detail::Locks().lock);
    return detail::Locks().waiting;
}

}  // namespace sim

using namespace sim::detail;

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) {
    SlimLocks& locks = Locks();
    if (IsControlledThread()) {
        // As a critical section in a run: a thread that finds the lock owned waits until the
        // scheduler finds it free and hands it over; a host wait here would hold the run's turn.
        ControlledPoint("AcquireSRWLockExclusive", lock);
        auto take = [&locks, lock] {
            std::lock_guard<std::mutex> hold(locks.lock);
            if (lock->Ptr != nullptr) return false;
            lock->Ptr = kOwned;
            return true;
        };
        ControlledBlockUntil("AcquireSRWLockExclusive", lock, take, INFINITE);
        return;
    }
    std::unique_lock<std::mutex> hold(locks.lock);
    ++locks.waiting;
    locks.released.wait(hold, [lock] { return lock->Ptr == nullptr; });
    --locks.waiting;
    lock->Ptr = kOwned;
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) {
    SlimLocks& locks = Locks();
    {
        std::lock_guard<std::mutex> hold(locks.lock);
        if (lock->Ptr != kOwned) Misuse("ReleaseSRWLockExclusive of a lock no thread owns");
        lock->Ptr = nullptr;
    }
    locks.released.notify_all();
    // After the release, so that another thread can take the lock before this one goes on.
    ControlledPoint("ReleaseSRWLockExclusive", lock);
}
