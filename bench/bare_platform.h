// The platform sequences the library's paths are built on, written straight against the Win32
// calls with nothing of the library: the denominators of the ratios, on the emulation and under
// Wine alike.
#ifndef BENCH_BARE_PLATFORM_H
#define BENCH_BARE_PLATFORM_H

#include "paired.h"
#include "probes.h"

#include "core/platform.h"

#include <quarnfdapi.h>

#include <functional>

namespace bench {

// Ends the run when the machine cannot be set up or a receiver cannot run.
[[noreturn]] void Die(const char* what, DWORD status);

// A device, on a handle of its own that can stay open beside the library's.
HANDLE OpenDevice(const WCHAR* path);
// The control device, so.
HANDLE OpenControlDevice();

// What OvixGetVersion wraps: create an event, DeviceIoControl with an OVERLAPPED,
// GetOverlappedResult, close the event.
DWORD BareGetVersion(HANDLE device, OVIX_VERSION* version);

// BareGetVersion on `device` from every worker of the crew.
Side BareVersionSide(HANDLE device);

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

// The best hand-over to a second thread a host would write: the reader copies each message into
// a heap block of its length and appends it to a list under a critical section, setting an
// auto-reset event only when the list was empty; the second thread waits on the event, takes the
// whole list at once and hands each message to `take` in order, freeing it after. The shape of
// the library's reader and dispatcher with nothing of the library, to tell what the platform
// charges for that shape.
class BareHandOver {
public:
    explicit BareHandOver(MessageTaker take);
    // Stops the thread and waits for it; messages it has not taken are freed.
    ~BareHandOver();
    BareHandOver(const BareHandOver&) = delete;
    BareHandOver& operator=(const BareHandOver&) = delete;

    void Push(const BYTE* message, DWORD length);

private:
    struct Node {
        Node* next;
        DWORD length;
        // The message's bytes follow.
    };

    static DWORD WINAPI Run(void* self);
    static void FreeAll(Node* node);

    const MessageTaker take_;
    CRITICAL_SECTION lock_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    HANDLE queueEvent_;
    HANDLE stopEvent_;
    HANDLE thread_;
};

}  // namespace bench

#endif
