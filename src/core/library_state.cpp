#include "core/library_state.h"

#include "core/client_handle.h"
#include "core/driver_contract.h"
#include "core/heap.h"
#include "notify/message_queue.h"
#include "notify/notification_threads.h"

#include <new>

namespace quarnfd {

LibraryState g_state;

namespace {

HANDLE CreateManualResetEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// 8 when the block cannot be had or the queue is not ready; a queue that is not ready is still
// stored, so that the clean-up destroys it with the rest.
DWORD CreateQueue(MessageQueue*& queue) {
    void* block = AllocateZeroed(sizeof(MessageQueue));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    queue = new (block) MessageQueue();
    return queue->IsReady() ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

void DestroyQueue(MessageQueue*& queue) {
    if (queue == nullptr) return;
    queue->~MessageQueue();
    FreeBlock(queue);
    queue = nullptr;
}

// Everything OvixInitialize creates after the lock, in order; stops at the first failure.
DWORD CreateStateObjects() {
    g_state.device = CreateFileW(kDevicePath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (g_state.device == INVALID_HANDLE_VALUE) return GetLastError();

    g_state.readerOverlapped = OVERLAPPED{};
    g_state.readerOverlapped.hEvent = CreateManualResetEvent();
    if (g_state.readerOverlapped.hEvent == nullptr) return GetLastError();

    g_state.stopEvent = CreateManualResetEvent();
    if (g_state.stopEvent == nullptr) return GetLastError();

    DWORD status = CreateQueue(g_state.generalQueue);
    if (status != ERROR_SUCCESS) return status;
    return CreateQueue(g_state.class4Queue);
}

// Releases whatever of the lock and the objects above exists; the one clean-up of a failed
// start-up and of a shutdown. The caller does not hold the lock.
void ReleaseStateObjects() {
    if (g_state.readerOverlapped.hEvent != nullptr) CloseHandle(g_state.readerOverlapped.hEvent);
    g_state.readerOverlapped = OVERLAPPED{};
    if (g_state.stopEvent != nullptr) {
        CloseHandle(g_state.stopEvent);
        g_state.stopEvent = nullptr;
    }
    if (g_state.device != INVALID_HANDLE_VALUE) {
        CloseHandle(g_state.device);
        g_state.device = INVALID_HANDLE_VALUE;
    }
    DeleteCriticalSection(&g_state.lock);
    DestroyQueue(g_state.generalQueue);
    DestroyQueue(g_state.class4Queue);
}

}  // namespace

BOOL WaitForDeviceAnswer(OVERLAPPED* overlapped, DWORD* transferred) {
    // The query fails for a request that ended in an error and for a call that could not wait at
    // all. Only the record tells the two apart, and the second is made again: until the driver
    // has finished, the request's buffers, the record and its event are the driver's.
    BOOL answered = GetOverlappedResult(g_state.device, overlapped, transferred, TRUE);
    while (!answered && !HasOverlappedIoCompleted(overlapped)) {
        Sleep(1);
        answered = GetOverlappedResult(g_state.device, overlapped, transferred, TRUE);
    }
    return answered;
}

DWORD SendDeviceRequest(DWORD controlCode, const void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* bytesReturned) {
    // A fresh event starts non-signalled and no one else holds it: there is nothing to reset.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateManualResetEvent();
    if (overlapped.hEvent == nullptr) return GetLastError();

    DWORD status = ERROR_SUCCESS;
    if (!DeviceIoControl(g_state.device, controlCode, const_cast<void*>(input), inputLength, output,
                         outputLength, nullptr, &overlapped)) {
        status = GetLastError();
    }
    if (status == ERROR_SUCCESS || status == ERROR_IO_PENDING) {
        DWORD transferred = 0;
        if (WaitForDeviceAnswer(&overlapped, &transferred)) {
            status = ERROR_SUCCESS;
            if (bytesReturned != nullptr) *bytesReturned = transferred;
        } else {
            status = GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    return status;
}

}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixInitialize(void) {
    if (g_state.initialized) return ERROR_SUCCESS;
    g_state.handleListHead = nullptr;
    for (ClientHandle*& bucket : g_state.handleIndex) bucket = nullptr;
    g_state.openHandleCount = 0;
    // FALSE here stands for the exception the platform raises when memory is short.
    if (!InitializeCriticalSectionAndSpinCount(&g_state.lock, 0)) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD status = CreateStateObjects();
    if (status != ERROR_SUCCESS) {
        ReleaseStateObjects();
        return status;
    }
    g_state.initialized = true;
    return ERROR_SUCCESS;
}

DWORD WINAPI OvixShutdown(void) {
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    EnterCriticalSection(&g_state.lock);
    // From a callback the stop would wait for the very thread it runs on.
    if (OnDispatcherThread()) {
        LeaveCriticalSection(&g_state.lock);
        return ERROR_POSSIBLE_DEADLOCK;
    }
    // The threads go first: the drain below drops references that are not its own, and must
    // not free a record while the dispatcher delivers to it.
    while (NotificationThreadsExist()) StopNotificationThreads();
    while (g_state.handleListHead != nullptr) ReleaseReference(g_state.handleListHead);
    LeaveCriticalSection(&g_state.lock);
    ReleaseStateObjects();
    g_state.initialized = false;
    return ERROR_SUCCESS;
}
