// Internals of the kernel part (handles, events, waits, threads) that the device part also
// needs. Not for the other emulation parts: they go through kernel_object.h.
#ifndef WIN32EMU_KERNEL_INTERNAL_H
#define WIN32EMU_KERNEL_INTERNAL_H

#include "kernel_object.h"

#include <chrono>

namespace sim::detail {

class EventObject final : public KernelObject {
public:
    EventObject(bool manualReset, bool initialState)
        : KernelObject(HandleKind::Event), manualReset(manualReset), signalled(initialState) {}

    bool IsWaitable() const override { return true; }
    bool IsSignalled() const override { return signalled; }
    void OnWaitSatisfied() override {
        if (!manualReset) signalled = false;
    }
    // ObjectLock() held.
    void Set() {
        signalled = true;
        NotifyWaiters();
    }

    const bool manualReset;
    bool signalled;
};

// LookUpHandle for callers that already hold ObjectLock().
std::shared_ptr<KernelObject> LookUpHandleLocked(HANDLE handle);
// Open handles by kind, for Snapshot.
void CountHandles(size_t (&perKind)[static_cast<int>(HandleKind::Count)]);
// Drops every handle left open (ResetMachine).
void DropAllHandles();

// WaitForSingleObject (count 1) and WaitForMultipleObjects after their fault-plan check and
// argument checks, for the calls that wait as the platform does inside them.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

// Waits with ObjectLock() held (through `lock`) until `done()` holds or the time runs out;
// true when `done()` holds. INFINITE waits without a limit.
template <class Done>
bool WaitLocked(std::unique_lock<std::mutex>& lock, DWORD milliseconds, Done&& done) {
    if (milliseconds == INFINITE) {
        WaitCondition().wait(lock, done);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return WaitCondition().wait_until(lock, deadline, done);
}

}  // namespace sim::detail

#endif
