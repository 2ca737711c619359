// Internals of the kernel part (handles, events, waits, threads) that the device part also
// needs. Not for the other emulation parts: they go through kernel_object.h.
#ifndef WIN32EMU_KERNEL_INTERNAL_H
#define WIN32EMU_KERNEL_INTERNAL_H

#include "kernel_object.h"
#include "scheduler.h"

namespace sim::detail {

class EventObject final : public WaitableObject {
public:
    EventObject(bool manualReset, bool initialState)
        : WaitableObject(HandleKind::Event), manualReset(manualReset), signalled(initialState) {}

    bool IsSignalled() const override { return signalled; }
    void OnWaitSatisfied() override {
        if (!manualReset) signalled = false;
    }
    // Queue()->Lock() held.
    void SetLocked() {
        signalled = true;
        Queue()->WakeWaitersLocked();
    }

    const bool manualReset;
    bool signalled;  // Queue()->Lock() held
};

// WaitForSingleObject (count 1) and WaitForMultipleObjects after their fault-plan check and
// argument checks, for the calls that wait as the platform does inside them.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

// Open handles by kind, for Snapshot.
void CountHandles(size_t (&perKind)[static_cast<int>(HandleKind::Count)]);
// Drops every handle left open (ResetMachine).
void DropAllHandles();

}  // namespace sim::detail

#endif
