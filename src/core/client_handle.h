// Client handles: reference-counted records in one list; the value a host holds is the record's
// address. IsOpenHandle, AddReference, ReleaseReference and ReferenceOpenHandleLocked run with the
// library lock held by the caller; the call frame's pieces take and drop it themselves.
#ifndef QUARNFDAPI_CORE_CLIENT_HANDLE_H
#define QUARNFDAPI_CORE_CLIENT_HANDLE_H

#include "core/library_state.h"
#include "core/platform.h"
#include <quarnfdapi.h>

namespace quarnfd {

struct ClientHandle {
    LONG referenceCount;  // changed only by interlocked operations, with the library lock held
    ClientHandle* next;
    OVIX_NOTIFICATION_CALLBACK callback;
    void* context;
    DWORD notificationMask;
    // Set by the first OvixCloseHandle; a later close of a record that calls still keep alive
    // is refused instead of dropping a reference that belongs to one of those calls.
    bool closed;
    ClientHandle* nextInBucket;  // following record in the same bucket of the handle index
};

bool IsOpenHandle(const void* handle);
void AddReference(ClientHandle* record);
// At zero the record is unlinked and freed; when it was the last record in the list and
// notification threads exist, they are stopped first (the stop lets the lock go meanwhile).
void ReleaseReference(ClientHandle* record);

// Refuses a handle that is not open (null), else references its record; lock held by the caller.
ClientHandle* ReferenceOpenHandleLocked(void* handle);
// The same, taking and dropping the lock itself.
ClientHandle* ReferenceOpenHandle(void* handle);
// Takes the lock, gives back the reference taken for a call, drops the lock.
void ReleaseCallReference(ClientHandle* record);

// The call frame of every export that takes a client handle, registration aside: 1 when the
// library is not initialised, 87 for a null handle or invalid arguments, 6 when the handle is not
// open; otherwise the work runs without the library lock while the call holds a reference, and
// its status is returned. `argumentsValid` must be free of side effects: it is decided before the
// initialisation check is reported.
template <class Work>
DWORD RunHandleCall(void* handle, bool argumentsValid, Work&& work) {
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    if (handle == nullptr || !argumentsValid) return ERROR_INVALID_PARAMETER;
    ClientHandle* record = ReferenceOpenHandle(handle);
    if (record == nullptr) return ERROR_INVALID_HANDLE;
    DWORD status = work();
    ReleaseCallReference(record);
    return status;
}

}  // namespace quarnfd

#endif
