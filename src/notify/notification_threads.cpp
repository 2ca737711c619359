// Starting and stopping the notification threads. Every decision is taken under the library
// lock; the waits for threads to end happen with it released, because the dispatcher needs the
// lock to finish the delivery it is in.
#include "notify/notification_threads.h"

#include "core/driver_contract.h"
#include "core/heap.h"
#include "core/library_state.h"
#include "notify/message_queue.h"

namespace quarnfd {

bool OnDispatcherThread() {
    return g_state.dispatcherThreadId != 0 && g_state.dispatcherThreadId == GetCurrentThreadId();
}

namespace {

void Lock() { EnterCriticalSection(&g_state.lock); }
void Unlock() { LeaveCriticalSection(&g_state.lock); }

// A stop must reach both threads, see them end before anything they use is released, and be
// taken back before new threads start; nothing else would tell them. A failed call on the stop
// event or a thread handle (which a starved system can give) is therefore made again.
void SignalStop() {
    while (!SetEvent(g_state.stopEvent)) Sleep(1);
}

void ClearStop() {
    while (!ResetEvent(g_state.stopEvent)) Sleep(1);
}

void JoinThread(HANDLE thread) {
    while (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) Sleep(1);
    CloseHandle(thread);
}

// Waits, with the lock let go, until the stop under way has ended. A stop takes no longer than
// its threads take to end, and stops that meet are rare, so a short sleep is all the waiting needs.
void WaitOutStop() {
    while (g_state.stopping) {
        Unlock();
        Sleep(1);
        Lock();
    }
}

// Waits for a dispatcher that stopped itself to end; afterwards the stop event can be reset for
// the next threads. Not on that dispatcher's thread, and with no stop under way. Nothing is
// stopping meanwhile: the dispatcher's own callback may register again and so take it back (the
// wait then ends with it running). Its handle is therefore looked at only under the lock, where
// no one else can close it, and the wait polls.
void JoinRetiredDispatcher() {
    HANDLE retired = g_state.retiredDispatcher;
    while (retired != nullptr && g_state.retiredDispatcher == retired) {
        if (WaitForSingleObject(retired, 0) == WAIT_OBJECT_0) {
            CloseHandle(retired);
            ClearStop();
            g_state.retiredDispatcher = nullptr;
            return;
        }
        Unlock();
        Sleep(1);
        Lock();
    }
}

// On a retired dispatcher, whose callback registers again: it carries on as the dispatcher. The
// reader has ended, so nothing else looks at the stop event.
void ReviveRetiredDispatcher() {
    g_state.dispatcherThread = g_state.retiredDispatcher;
    g_state.retiredDispatcher = nullptr;
    ClearStop();
}

// Undoes the revival when the registration that made it fails: the dispatcher ends after its
// delivery, as before.
void RetireDispatcherAgain() {
    SignalStop();
    g_state.retiredDispatcher = g_state.dispatcherThread;
    g_state.dispatcherThread = nullptr;
}

// A callback on the dispatcher thread has withdrawn the last registration or closed the last
// handle. The dispatcher cannot wait for itself: the reader is ended here, and the dispatcher
// leaves its loop at its next wait, on the stop event that stays set until someone joins it.
void StopFromDispatcherThread() {
    // Either a stop on another thread is waiting for this dispatcher already, or this dispatcher
    // has retired before, within the same delivery.
    if (g_state.stopping || g_state.dispatcherThread == nullptr) return;
    g_state.stopping = true;
    HANDLE reader = g_state.readerThread;
    Unlock();
    SignalStop();
    if (reader != nullptr) JoinThread(reader);
    g_state.generalQueue->Clear();
    g_state.class4Queue->Clear();
    Lock();
    g_state.readerThread = nullptr;
    g_state.retiredDispatcher = g_state.dispatcherThread;
    g_state.dispatcherThread = nullptr;
    g_state.stopping = false;
}

void StopRunningThreads() {
    g_state.stopping = true;
    HANDLE dispatcher = g_state.dispatcherThread;
    HANDLE reader = g_state.readerThread;
    Unlock();
    SignalStop();
    if (dispatcher != nullptr) JoinThread(dispatcher);
    // The reader sends the stop request to the driver on its way out.
    if (reader != nullptr) JoinThread(reader);
    g_state.generalQueue->Clear();
    g_state.class4Queue->Clear();
    ClearStop();
    Lock();
    g_state.dispatcherThread = nullptr;
    g_state.readerThread = nullptr;
    g_state.stopping = false;
}

// Before threads start: no stop may be under way and no retired dispatcher left, since new
// threads share the stop event, the reader's overlapped record and the queues with old ones. On
// a retired dispatcher itself, that dispatcher is left for the start to revive.
DWORD SettleNotificationThreads() {
    for (;;) {
        if (g_state.stopping) {
            // That stop waits for this very thread to end; it cannot also wait for the stop.
            if (OnDispatcherThread()) return ERROR_OPERATION_ABORTED;
            WaitOutStop();
        } else if (g_state.retiredDispatcher == nullptr || OnDispatcherThread()) {
            return ERROR_SUCCESS;
        } else {
            JoinRetiredDispatcher();
        }
    }
}

// The start request and the reader when there is no reader, then the dispatcher when there is
// none.
DWORD StartMissingThreads() {
    if (g_state.readerThread == nullptr) {
        DWORD status =
            SendDeviceRequest(IOCTL_OVIX_START_NOTIFICATIONS, nullptr, 0, nullptr, 0, nullptr);
        if (status != ERROR_SUCCESS) return status;
        void* buffer = AllocateZeroed(kInitialReadBufferSize);
        if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        HANDLE reader = CreateThread(nullptr, 0, NotificationReader, buffer, 0, nullptr);
        if (reader == nullptr) {
            status = GetLastError();
            FreeBlock(buffer);
            return status;
        }
        g_state.readerThread = reader;
    }
    if (g_state.dispatcherThread == nullptr) {
        HANDLE dispatcher = CreateThread(nullptr, 0, NotificationDispatcher, nullptr, 0, nullptr);
        if (dispatcher == nullptr) return GetLastError();
        g_state.dispatcherThread = dispatcher;
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool NotificationThreadsExist() {
    return g_state.dispatcherThread != nullptr || g_state.readerThread != nullptr ||
           g_state.retiredDispatcher != nullptr;
}

DWORD StartNotificationThreads() {
    DWORD status = SettleNotificationThreads();
    if (status != ERROR_SUCCESS) return status;
    const bool revived = g_state.retiredDispatcher != nullptr;
    if (revived) ReviveRetiredDispatcher();
    status = StartMissingThreads();
    if (status != ERROR_SUCCESS && revived) RetireDispatcherAgain();
    return status;
}

void StopNotificationThreads() {
    if (OnDispatcherThread()) {
        StopFromDispatcherThread();
        return;
    }
    if (g_state.stopping) {
        // The stop under way ends the threads this caller saw; threads started after it are
        // another registration's and stay.
        WaitOutStop();
    } else if (g_state.dispatcherThread != nullptr || g_state.readerThread != nullptr) {
        StopRunningThreads();
    }
    JoinRetiredDispatcher();
}

}  // namespace quarnfd
