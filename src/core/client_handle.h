// Client handles: reference-counted records in one list; the value a host holds is the record's
// address. Everything here except AddReference runs with the library lock held.
#ifndef QUARNFDAPI_CORE_CLIENT_HANDLE_H
#define QUARNFDAPI_CORE_CLIENT_HANDLE_H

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
};

bool IsOpenHandle(const void* handle);
void AddReference(ClientHandle* record);
// At zero the record is unlinked and freed; the last record to leave stops the notification
// threads first (with the lock released for the stop).
void ReleaseReference(ClientHandle* record);

}  // namespace quarnfd

#endif
