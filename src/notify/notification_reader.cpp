// The reader: keeps one read pending on the driver, copies each message into a block of its own
// length (or of the length its header states, when that is more) and queues it by class; grows
// its buffer when the driver says the next message does not fit, and pauses a little longer after
// each read in a row that fails; tells the driver to stop on its way out.
#include "core/driver_contract.h"
#include "core/heap.h"
#include "core/library_state.h"
#include "notify/message_queue.h"
#include "notify/notification_threads.h"

#include <cstring>

namespace quarnfd {

namespace {

constexpr DWORD kClass4 = 4;

// The length a callback may read: hosts take the whole message to be as long as its header
// states, so when that is more than the driver returned (up to the largest message a read can
// carry), the block is that long and zero past the driver's bytes. A header that states less
// leaves the block at the returned length.
DWORD BlockLength(const BYTE* readBuffer, DWORD returned) {
    DWORD stated;
    memcpy(&stated, readBuffer + kMessageLengthOffset, sizeof(stated));
    if (stated > kMaximumReadBufferSize) stated = kMaximumReadBufferSize;
    return stated > returned ? stated : returned;
}

// A message shorter than its header, or longer than the buffer the driver could have filled, is
// dropped, as is one that cannot be copied or queued.
void QueueMessage(const BYTE* readBuffer, DWORD bufferSize, DWORD length) {
    if (length < kMessageHeaderSize || length > bufferSize) return;
    const DWORD blockLength = BlockLength(readBuffer, length);
    BYTE* message = static_cast<BYTE*>(Allocate(blockLength));
    if (message == nullptr) return;
    memcpy(message, readBuffer, length);
    memset(message + length, 0, blockLength - length);
    DWORD messageClass;
    memcpy(&messageClass, message + kMessageClassOffset, sizeof(messageClass));
    MessageQueue* queue = messageClass == kClass4 ? g_state.class4Queue : g_state.generalQueue;
    if (!queue->Push(message)) FreeBlock(message);
}

// The driver keeps a message that did not fit for a later read; nothing is copied over. False
// when the buffer stays as it was: at its largest already, or no larger block to be had.
bool GrowReadBuffer(BYTE*& buffer, DWORD& bufferSize) {
    if (bufferSize + kReadBufferGrowth > kMaximumReadBufferSize) return false;
    BYTE* larger = static_cast<BYTE*>(AllocateZeroed(bufferSize + kReadBufferGrowth));
    if (larger == nullptr) return false;
    FreeBlock(buffer);
    buffer = larger;
    bufferSize += kReadBufferGrowth;
    return true;
}

// After a read that failed, the next waits this long, doubling from the first wait to the
// longest: a driver that fails every read at once would otherwise cost a core for as long as it
// is broken, while a failure now and then still costs next to nothing.
constexpr DWORD kFirstReadBackOff = 1;     // milliseconds
constexpr DWORD kLongestReadBackOff = 50;  // milliseconds

DWORD NextBackOff(DWORD backOff) {
    if (backOff == 0) return kFirstReadBackOff;
    return backOff * 2 < kLongestReadBackOff ? backOff * 2 : kLongestReadBackOff;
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

    DWORD backOff = 0;
    for (;;) {
        // Still set from the last read, the event would end the wait for the next one at once,
        // and the reader would take that read for done and issue another beside it.
        while (!ResetEvent(overlapped->hEvent)) Sleep(1);
        DWORD error = ERROR_SUCCESS;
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
        // After a message the next read goes out at once: a yield there would give up the core
        // for every message.
        if (error == ERROR_SUCCESS) {
            backOff = 0;
        } else if (error != ERROR_INVALID_USER_BUFFER || !GrowReadBuffer(buffer, bufferSize)) {
            // A buffer that grew is progress, and the larger read goes out at once; it grows a
            // bounded number of times. Any other failure waits, on the stop event, which a read
            // that fails at once never reaches otherwise. A wait that fails only shortens the
            // pause.
            backOff = NextBackOff(backOff);
            if (WaitForSingleObject(g_state.stopEvent, backOff) == WAIT_OBJECT_0) break;
            continue;
        }
    }

    SendDeviceRequest(IOCTL_OVIX_STOP_NOTIFICATIONS, nullptr, 0, nullptr, 0, nullptr);
    FreeBlock(buffer);
    return 0;
}

}  // namespace quarnfd
