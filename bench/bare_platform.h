// The platform sequences the library's paths are built on, written straight against the
// emulated calls with nothing of the library: the denominators of the ratios.
#ifndef BENCH_BARE_PLATFORM_H
#define BENCH_BARE_PLATFORM_H

#include "probes.h"

#include <win32emu/windows.h>

#include <quarnfdapi.h>

#include <atomic>

namespace bench {

// Ends the run when the machine cannot be set up or a receiver cannot run.
[[noreturn]] void Die(const char* what, DWORD status);

// The control device, opened as the library opens it.
HANDLE OpenControlDevice();

// What OvixGetVersion wraps: create an event, DeviceIoControl with an OVERLAPPED,
// GetOverlappedResult, close the event.
DWORD BareGetVersion(HANDLE device, OVIX_VERSION* version);

// One thread that keeps one notification read pending and copies each completed message out
// into a buffer of its own, then counts it.
class BareNotificationLoop {
public:
    BareNotificationLoop(HANDLE device, DeliveryCounter& delivered);
    // Stops the thread and waits for it; its read is cancelled and waited for.
    ~BareNotificationLoop();
    BareNotificationLoop(const BareNotificationLoop&) = delete;
    BareNotificationLoop& operator=(const BareNotificationLoop&) = delete;

private:
    static DWORD WINAPI Run(void* self);

    const HANDLE device_;
    DeliveryCounter& delivered_;
    HANDLE stopEvent_;
    HANDLE thread_;
};

// A thread that waits on an auto-reset event and reports to the probe each time it wakes:
// the emulation's own wake-up, to set the notification latency against.
class BareWaker {
public:
    explicit BareWaker(EntryProbe& woken);
    ~BareWaker();
    BareWaker(const BareWaker&) = delete;
    BareWaker& operator=(const BareWaker&) = delete;

    HANDLE Event() const { return event_; }

private:
    static DWORD WINAPI Run(void* self);

    EntryProbe& woken_;
    HANDLE event_;
    std::atomic<bool> stopping_{false};
    HANDLE thread_;
};

}  // namespace bench

#endif
