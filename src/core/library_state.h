// The single process-wide state record, and the request primitive every control request uses.
#ifndef QUARNFDAPI_CORE_LIBRARY_STATE_H
#define QUARNFDAPI_CORE_LIBRARY_STATE_H

#include "core/platform.h"

namespace quarnfd {

struct ClientHandle;
class MessageQueue;

struct LibraryState {
    HANDLE device;  // INVALID_HANDLE_VALUE when closed
    bool initialized;
    ClientHandle* handleListHead;
    LONG openHandleCount;
    CRITICAL_SECTION lock;
    HANDLE dispatcherThread;
    HANDLE readerThread;
    HANDLE stopEvent;
    OVERLAPPED readerOverlapped;
    MessageQueue* generalQueue;
    MessageQueue* class4Queue;
};

extern LibraryState g_state;

// One buffered device-control request on the library's device, waited for on a private event.
// Returns the platform's status unchanged; bytesReturned is written only on success.
DWORD SendDeviceRequest(DWORD controlCode, const void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* bytesReturned);

}  // namespace quarnfd

#endif
