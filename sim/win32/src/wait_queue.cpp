// Blocking and waking: every emulated wait sleeps on a record of its own, linked into the
// queue of each object it waits on, and a change to an object wakes only that queue's waiters.
#include "kernel_object.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace sim::detail {

// One blocked thread. Woken only through its own lock, so that a wake-up reaches no one else.
struct Waiter {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;  // lock held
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
    for (WaitLink* link = first_; link != nullptr; link = link->next) {
        Waiter& waiter = *link->waiter;
        {
            std::lock_guard<std::mutex> guard(waiter.lock);
            waiter.woken = true;
        }
        waiter.wake.notify_one();
    }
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
    locked.LockAll();
    if (ready(context)) {
        locked.UnlockAll();
        return true;
    }
    if (milliseconds == 0) {
        locked.UnlockAll();
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    Waiter waiter;
    locked.LinkAll(waiter);
    bool satisfied = false;
    for (;;) {
        locked.UnlockAll();
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> guard(waiter.lock);
            if (milliseconds == INFINITE) {
                waiter.wake.wait(guard, [&] { return waiter.woken; });
            } else {
                timedOut = !waiter.wake.wait_until(guard, deadline, [&] { return waiter.woken; });
            }
            waiter.woken = false;
        }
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
