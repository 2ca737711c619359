// The single process-wide state record, and the request primitive every control request uses.
#ifndef QUARNFDAPI_CORE_LIBRARY_STATE_H
#define QUARNFDAPI_CORE_LIBRARY_STATE_H

#include "core/platform.h"

#include <atomic>

namespace quarnfd {

struct ClientHandle;
class MessageQueue;

// What the processors this runs on move between them at once.
constexpr size_t kCacheLineBytes = 64;

constexpr DWORD kHandleIndexBits = 8;
constexpr DWORD kHandleIndexBuckets = 1u << kHandleIndexBits;

// Zero at load, except the device.
struct LibraryState {
    HANDLE device = INVALID_HANDLE_VALUE;  // also when closed
    // Looked at first by every export, on whatever thread the host calls it; start-up sets it
    // last, so a thread that finds it set also finds everything start-up made.
    std::atomic<bool> initialized;
    ClientHandle* handleListHead;
    LONG openHandleCount;
    // The records of the handle list again, in buckets by address, so that telling an open
    // handle from any other value costs the same with a thousand handles open as with one.
    ClientHandle* handleIndex[kHandleIndexBuckets];
    CRITICAL_SECTION lock;
    HANDLE dispatcherThread;
    HANDLE readerThread;
    HANDLE stopEvent;
    // On a cache line of its own: the reader and the device write it on every read, and the
    // lock, which the dispatcher and every request take, or the fields the dispatcher reads,
    // would otherwise move between processors with it.
    alignas(kCacheLineBytes) OVERLAPPED readerOverlapped;
    alignas(kCacheLineBytes) MessageQueue* generalQueue;
    MessageQueue* class4Queue;

    // How stops stay consistent when they race each other, a registration, or the dispatcher
    // itself; all three are read and written under the lock.
    //
    // Set while one thread ends the notification threads with the lock released. Meanwhile no
    // other thread touches the thread slots, the stop event or the queues' Clear: a second stop
    // waits for this one, and a registration waits before it starts threads afresh.
    bool stopping;
    // A dispatcher that stopped the notifications from inside its own delivery (a callback that
    // withdrew the last registration or closed the last handle) cannot wait for itself. It moves
    // its handle here and leaves its loop once the delivery is over; the next start, stop or
    // shutdown waits for it to end and closes the handle. The stop event stays set until then,
    // unless a callback of that delivery registers again and so takes the dispatcher back.
    HANDLE retiredDispatcher;
    // The running dispatcher's thread id, so that a stop knows when it runs on that thread; 0
    // when there is none.
    DWORD dispatcherThreadId;

    // Held for the whole of a driver repair, so that two repairs of one process never run two
    // installers against each other. Free when zero, as at load: a repair needs no start-up.
    SRWLOCK repairLock;
};

extern LibraryState g_state;

// Waits for a request issued on the library's device with `overlapped` to end, whatever its
// outcome; makes the wait again when the platform could not wait at all. FALSE when the request
// failed, with its error as the last error.
BOOL WaitForDeviceAnswer(OVERLAPPED* overlapped, DWORD* transferred);

// One buffered device-control request on the library's device, waited for on a private event.
// Returns the platform's status unchanged; bytesReturned is written only on success.
DWORD SendDeviceRequest(DWORD controlCode, const void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* bytesReturned);

}  // namespace quarnfd

#endif
