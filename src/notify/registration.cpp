#include "core/client_handle.h"
#include "core/library_state.h"
#include "notify/notification_threads.h"

namespace quarnfd {

namespace {

bool AnyHandleRegistered() {
    for (ClientHandle* record = g_state.handleListHead; record != nullptr; record = record->next) {
        if (record->notificationMask != 0) return true;
    }
    return false;
}

}  // namespace

}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixRegisterNotification(void* handle, DWORD mask, OVIX_NOTIFICATION_CALLBACK callback,
                                      void* context, DWORD* previousMask) {
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    if (handle == nullptr || (mask != 0 && callback == nullptr)) return ERROR_INVALID_PARAMETER;
    EnterCriticalSection(&g_state.lock);
    ClientHandle* record = ReferenceOpenHandleLocked(handle);
    if (record == nullptr) {
        LeaveCriticalSection(&g_state.lock);
        return ERROR_INVALID_HANDLE;
    }

    DWORD status = ERROR_SUCCESS;
    DWORD previous = record->notificationMask;
    if (mask == 0) {
        record->notificationMask = 0;
        record->callback = nullptr;
        record->context = nullptr;
        // Decided and claimed under the lock, so that no registration slips in between.
        if (!AnyHandleRegistered() && g_state.dispatcherThread != nullptr) {
            StopNotificationThreads();
        }
    } else {
        // The registration fields change only once both threads run, so the dispatcher never
        // meets a half-made registration.
        status = StartNotificationThreads();
        if (status == ERROR_SUCCESS) {
            // Read again: the start may have let the lock go while a stop ended.
            previous = record->notificationMask;
            record->notificationMask |= mask;
            record->callback = callback;
            record->context = context;
        }
    }
    if (status == ERROR_SUCCESS && previousMask != nullptr) *previousMask = previous;

    ReleaseReference(record);
    LeaveCriticalSection(&g_state.lock);
    return status;
}
