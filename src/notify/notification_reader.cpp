// The reader: keeps one read pending on the driver, copies each message into a block of its own
// length and queues it by class; grows its buffer when the driver says the next message does not
// fit; tells the driver to stop on its way out.
#include "core/driver_contract.h"
#include "core/heap.h"
#include "core/library_state.h"
#include "notify/message_queue.h"
#include "notify/notification_threads.h"

#include <cstring>

namespace quarnfd {

namespace {

constexpr DWORD kClass4 = 4;

// A message shorter than its header, or longer than the buffer the driver could have filled, is
// dropped, as is one that cannot be copied or queued.
void QueueMessage(const BYTE* readBuffer, DWORD bufferSize, DWORD length) {
    if (length < kMessageHeaderSize || length > bufferSize) return;
    BYTE* message = static_cast<BYTE*>(Allocate(length));
    if (message == nullptr) return;
    memcpy(message, readBuffer, length);
    DWORD messageClass;
    memcpy(&messageClass, message + kMessageClassOffset, sizeof(messageClass));
    MessageQueue* queue = messageClass == kClass4 ? g_state.class4Queue : g_state.generalQueue;
    if (!queue->Push(message)) FreeBlock(message);
}

// The driver keeps a message that did not fit for a later read; nothing is copied over.
void GrowReadBuffer(BYTE*& buffer, DWORD& bufferSize) {
    if (bufferSize + kReadBufferGrowth > kMaximumReadBufferSize) return;
    BYTE* larger = static_cast<BYTE*>(AllocateZeroed(bufferSize + kReadBufferGrowth));
    if (larger == nullptr) return;
    FreeBlock(buffer);
    buffer = larger;
    bufferSize += kReadBufferGrowth;
}

// The platform may complete a cancelled read after CancelIo has returned: until it has, the read
// buffer and the overlapped record are still the driver's. A cancel that fails is made again,
// since the driver may hold the read until a message comes. The read's outcome (the cancel's
// error, as a rule) does not matter here.
void CancelPendingRead() {
    while (!CancelIo(g_state.device)) Sleep(1);
    DWORD transferred = 0;
    WaitForDeviceAnswer(&g_state.readerOverlapped, &transferred);
}

}  // namespace

DWORD WINAPI NotificationReader(LPVOID readBuffer) {
    BYTE* buffer = static_cast<BYTE*>(readBuffer);
    DWORD bufferSize = kInitialReadBufferSize;
    OVERLAPPED* overlapped = &g_state.readerOverlapped;
    const HANDLE waitList[] = {g_state.stopEvent, overlapped->hEvent};

    for (;;) {
        // Still set from the last read, the event would end the wait for the next one at once,
        // and the reader would take that read for done and issue another beside it.
        while (!ResetEvent(overlapped->hEvent)) Sleep(1);
        DWORD error = ERROR_SUCCESS;
        bool sawStopClear = false;
        if (!DeviceIoControl(g_state.device, IOCTL_OVIX_READ_NOTIFICATION, nullptr, 0, buffer,
                             bufferSize, nullptr, overlapped)) {
            error = GetLastError();
        }
        if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
            DWORD signalled = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
            if (signalled == WAIT_OBJECT_0) {
                // A read that completed at the same moment is not queued.
                CancelPendingRead();
                break;
            }
            if (signalled == WAIT_OBJECT_0 + 1) {
                sawStopClear = true;
                DWORD transferred = 0;
                if (GetOverlappedResult(g_state.device, overlapped, &transferred, FALSE)) {
                    QueueMessage(buffer, bufferSize, transferred);
                    error = ERROR_SUCCESS;
                } else {
                    error = GetLastError();
                }
            } else {
                // The read is still out: take it back, so that only one is ever in flight.
                CancelPendingRead();
                error = ERROR_GEN_FAILURE;
            }
        }
        if (error == ERROR_INVALID_USER_BUFFER) GrowReadBuffer(buffer, bufferSize);
        // A read that fails at once never reaches the wait above; without this look the reader
        // would miss the stop for as long as the driver keeps failing. A pass whose wait found
        // the stop event clear needs no look: the next pass waits on it again. Looking anyway
        // would cost every message a second wait.
        if (!sawStopClear && WaitForSingleObject(g_state.stopEvent, 0) == WAIT_OBJECT_0) break;
        // After a message the next read goes out at once: a yield would give up the core for
        // every message.
        if (error != ERROR_SUCCESS) Sleep(0);
    }

    SendDeviceRequest(IOCTL_OVIX_STOP_NOTIFICATIONS, nullptr, 0, nullptr, 0, nullptr);
    FreeBlock(buffer);
    return 0;
}

}  // namespace quarnfd
