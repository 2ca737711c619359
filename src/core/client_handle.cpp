#include "core/client_handle.h"

#include "core/heap.h"
#include "notify/notification_threads.h"

namespace quarnfd {

bool IsOpenHandle(const void* handle) {
    for (ClientHandle* record = g_state.handleListHead; record != nullptr; record = record->next) {
        if (record == handle) return true;
    }
    return false;
}

void AddReference(ClientHandle* record) { InterlockedIncrement(&record->referenceCount); }

void ReleaseReference(ClientHandle* record) {
    if (InterlockedDecrement(&record->referenceCount) != 0) return;

    ClientHandle** link = &g_state.handleListHead;
    while (*link != record) link = &(*link)->next;
    *link = record->next;
    record->next = nullptr;

    --g_state.openHandleCount;
    if (g_state.openHandleCount == 0 && NotificationThreadsExist()) StopNotificationThreads();
    FreeBlock(record);
}

ClientHandle* ReferenceOpenHandle(void* handle) {
    EnterCriticalSection(&g_state.lock);
    ClientHandle* record = nullptr;
    if (IsOpenHandle(handle)) {
        record = static_cast<ClientHandle*>(handle);
        AddReference(record);
    }
    LeaveCriticalSection(&g_state.lock);
    return record;
}

void ReleaseCallReference(ClientHandle* record) {
    EnterCriticalSection(&g_state.lock);
    ReleaseReference(record);
    LeaveCriticalSection(&g_state.lock);
}

}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixOpenHandle(void** handleOut) {
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    if (handleOut == nullptr) return ERROR_INVALID_PARAMETER;
    ClientHandle* record = static_cast<ClientHandle*>(AllocateZeroed(sizeof(ClientHandle)));
    if (record == nullptr) {
        *handleOut = nullptr;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    EnterCriticalSection(&g_state.lock);
    InterlockedIncrement(&record->referenceCount);
    record->next = g_state.handleListHead;
    g_state.handleListHead = record;
    ++g_state.openHandleCount;
    *handleOut = record;
    LeaveCriticalSection(&g_state.lock);
    return ERROR_SUCCESS;
}

DWORD WINAPI OvixCloseHandle(void* handle) {
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    EnterCriticalSection(&g_state.lock);
    ClientHandle* record = static_cast<ClientHandle*>(handle);
    // A record that calls in progress keep alive after its close holds only their references:
    // a second close must not drop one of them.
    if (!IsOpenHandle(handle) || record->closed) {
        LeaveCriticalSection(&g_state.lock);
        return ERROR_INVALID_HANDLE;
    }
    record->closed = true;
    ReleaseReference(record);
    LeaveCriticalSection(&g_state.lock);
    return ERROR_SUCCESS;
}
