// The platform sequences the library's paths are built on, written straight against the
// emulated calls with nothing of the library: the denominators of the ratios.
#ifndef BENCH_BARE_PLATFORM_H
#define BENCH_BARE_PLATFORM_H

#include "probes.h"

#include <win32emu/windows.h>

#include <quarnfdapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace bench {

// Ends the run when the machine cannot be set up or a receiver cannot run.
[[noreturn]] void Die(const char* what, DWORD status);

// The control device, on a handle of its own that can stay open beside the library's.
HANDLE OpenControlDevice();

// What OvixGetVersion wraps: create an event, DeviceIoControl with an OVERLAPPED,
// GetOverlappedResult, close the event.
DWORD BareGetVersion(HANDLE device, OVIX_VERSION* version);

// Receives each message a bare loop reads: its bytes are the loop's read buffer, lent for the
// call only.
using MessageTaker = std::function<void(const BYTE* message, DWORD length)>;

// One thread that keeps one notification read pending and hands each completed message to
// `take`.
class BareNotificationLoop {
public:
    BareNotificationLoop(HANDLE device, MessageTaker take);
    // Stops the thread and waits for it; its read is cancelled and waited for.
    ~BareNotificationLoop();
    BareNotificationLoop(const BareNotificationLoop&) = delete;
    BareNotificationLoop& operator=(const BareNotificationLoop&) = delete;

private:
    static DWORD WINAPI Run(void* self);

    const HANDLE device_;
    const MessageTaker take_;
    HANDLE stopEvent_;
    HANDLE thread_;
};

// The smallest hand-over of messages to a second thread the platform allows: each one copied
// into a heap block of its length and queued under a mutex, an emulated manual-reset event set
// by every push and reset by a pop that finds the queue empty, and a thread that waits on it,
// counts each message and frees it. The shape of the library's reader and dispatcher with
// nothing of the library, to tell what the platform charges for that shape.
class BareHandOver {
public:
    explicit BareHandOver(DeliveryCounter& delivered);
    ~BareHandOver();
    BareHandOver(const BareHandOver&) = delete;
    BareHandOver& operator=(const BareHandOver&) = delete;

    void Push(const BYTE* message, DWORD length);

private:
    static DWORD WINAPI Run(void* self);

    DeliveryCounter& delivered_;
    std::mutex lock_;
    std::deque<void*> queue_;
    HANDLE queueEvent_;
    HANDLE stopEvent_;
    HANDLE thread_;
};

// A thread that waits on an auto-reset event and runs `onWake` each time it wakes: the
// emulation's own wake-up, to set the notification latency against.
class BareWaker {
public:
    explicit BareWaker(std::function<void()> onWake);
    ~BareWaker();
    BareWaker(const BareWaker&) = delete;
    BareWaker& operator=(const BareWaker&) = delete;

    HANDLE Event() const { return event_; }

private:
    static DWORD WINAPI Run(void* self);

    const std::function<void()> onWake_;
    HANDLE event_;
    std::atomic<bool> stopping_{false};
    HANDLE thread_;
};

}  // namespace bench

#endif
