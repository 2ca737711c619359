// Blocking and waking: every emulated wait sleeps on a record of its own, linked into the
// queue of each object it waits on, and a change to an object wakes only that queue's waiters.
#include "kernel_object.h"
#include "scheduler.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim::detail {

// One blocked thread, asleep on a word of its own, so that a wake-up reaches no one else and
// the waker takes no lock of the sleeper's. A wake-up makes a system call only when the thread
// is asleep in the kernel, not when it has yet to go to sleep.
class Waiter {
public:
    // Sleeps until woken, or until `deadline` (null: no limit); false when the time ran out.
    bool Sleep(const timespec* deadline) {
        for (;;) {
            uint32_t state = state_.load(std::memory_order_acquire);
            if (state == kWoken) return true;
            if (state == kAwake &&
                !state_.compare_exchange_weak(state, kAsleep, std::memory_order_acquire))
                continue;
            long result = syscall(SYS_futex, &state_, FUTEX_WAIT_BITSET_PRIVATE, kAsleep, deadline,
                                  nullptr, FUTEX_BITSET_MATCH_ANY);
            if (result != 0 && errno == ETIMEDOUT)
                return state_.load(std::memory_order_acquire) == kWoken;
        }
    }
    void Wake() {
        if (state_.exchange(kWoken, std::memory_order_release) == kAsleep)
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // Before the thread looks at its objects again: a wake-up from then on is a new one.
    void Rearm() { state_.store(kAwake, std::memory_order_relaxed); }

private:
    static constexpr uint32_t kAwake = 0;
    static constexpr uint32_t kAsleep = 1;
    static constexpr uint32_t kWoken = 2;
    std::atomic<uint32_t> state_{kAwake};
};

void WaitQueue::LinkLocked(WaitLink& link) {
    link.previous = last_;
    link.next = nullptr;
    if (last_ != nullptr)
        last_->next = &link;
    else
        first_ = &link;
    last_ = &link;
}

void WaitQueue::UnlinkLocked(WaitLink& link) {
    if (link.previous != nullptr)
        link.previous->next = link.next;
    else
        first_ = link.next;
    if (link.next != nullptr)
        link.next->previous = link.previous;
    else
        last_ = link.previous;
}

void WaitQueue::WakeWaitersLocked() {
    // A waiter stays linked until it has taken this queue's lock again, so it is alive here.
    for (WaitLink* link = first_; link != nullptr; link = link->next) link->waiter->Wake();
}

// The distinct queues of one wait, locked together in address order so that two waits on
// overlapping sets never deadlock.
class LockedQueues {
public:
    LockedQueues(WaitQueue* const* queues, size_t count) : count_(count) {
        std::copy(queues, queues + count, queues_);
        std::sort(queues_, queues_ + count_);
        count_ = std::unique(queues_, queues_ + count_) - queues_;
    }

    void LockAll() {
        for (size_t i = 0; i < count_; ++i) queues_[i]->Lock().lock();
    }
    void UnlockAll() {
        for (size_t i = count_; i-- > 0;) queues_[i]->Lock().unlock();
    }
    // Locks held.
    void LinkAll(Waiter& waiter) {
        for (size_t i = 0; i < count_; ++i) {
            links_[i].waiter = &waiter;
            queues_[i]->LinkLocked(links_[i]);
        }
    }
    void UnlinkAll() {
        for (size_t i = 0; i < count_; ++i) queues_[i]->UnlinkLocked(links_[i]);
    }

private:
    WaitQueue* queues_[MAXIMUM_WAIT_OBJECTS];
    WaitLink links_[MAXIMUM_WAIT_OBJECTS];
    size_t count_;
};

bool BlockOnQueues(WaitQueue* const* queues, size_t count, DWORD milliseconds,
                   bool (*ready)(void* context), void* context) {
    LockedQueues locked(queues, count);
    if (IsControlledThread()) {
        // The scheduler looks at the wait itself whenever it chooses the next thread.
        auto holds = [&] {
            locked.LockAll();
            bool satisfied = ready(context);
            locked.UnlockAll();
            return satisfied;
        };
        return ControlledBlockUntil("wait", queues[0], holds, milliseconds);
    }
    locked.LockAll();
    if (ready(context)) {
        locked.UnlockAll();
        return true;
    }
    if (milliseconds == 0) {
        locked.UnlockAll();
        return false;
    }
    // An absolute time-out on CLOCK_MONOTONIC, which no change of the wall clock moves.
    timespec deadline = {};
    if (milliseconds != INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        uint64_t nanoseconds = static_cast<uint64_t>(deadline.tv_nsec) +
                               static_cast<uint64_t>(milliseconds % 1000) * 1000000;
        deadline.tv_sec += milliseconds / 1000 + nanoseconds / 1000000000;
        deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
    Waiter waiter;
    locked.LinkAll(waiter);
    bool satisfied = false;
    for (;;) {
        locked.UnlockAll();
        bool timedOut = !waiter.Sleep(milliseconds == INFINITE ? nullptr : &deadline);
        waiter.Rearm();
        locked.LockAll();
        // A change that came with the time-out still counts, as it would have a moment before.
        satisfied = ready(context);
        if (satisfied || timedOut) break;
    }
    locked.UnlinkAll();
    locked.UnlockAll();
    return satisfied;
}

}  // namespace sim::detail
