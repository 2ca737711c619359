#include "core/client_handle.h"

#include "core/heap.h"
#include "notify/notification_threads.h"

namespace quarnfd {

namespace {

// Multiplicative hashing of the address above its alignment bits, alike on 32 and 64 bits.
ClientHandle*& BucketOf(const void* handle) {
    DWORD bits = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handle) >> 4);
    return g_state.handleIndex[(bits * 2654435761u) >> (32 - kHandleIndexBits)];
}

// Takes the record out of the chain that starts at `link` and runs through `next`.
void Unlink(ClientHandle** link, ClientHandle* record, ClientHandle* ClientHandle::*next) {
    while (*link != record) link = &((*link)->*next);
    *link = record->*next;
    record->*next = nullptr;
}

// Makes a new record the head of the handle list and enters it in the handle index.
void LinkOpenHandle(ClientHandle* record) {
    record->next = g_state.handleListHead;
    g_state.handleListHead = record;
    ClientHandle*& bucket = BucketOf(record);
    record->nextInBucket = bucket;
    bucket = record;
    ++g_state.openHandleCount;
}

}  // namespace

bool IsOpenHandle(const void* handle) {
    for (ClientHandle* record = BucketOf(handle); record != nullptr; record = record->nextInBucket) {
        if (record == handle) return true;
    }
    return false;
}

void AddReference(ClientHandle* record) { InterlockedIncrement(&record->referenceCount); }

void ReleaseReference(ClientHandle* record) {
    if (InterlockedDecrement(&record->referenceCount) != 0) return;

    Unlink(&g_state.handleListHead, record, &ClientHandle::next);
    Unlink(&BucketOf(record), record, &ClientHandle::nextInBucket);

    --g_state.openHandleCount;
    if (g_state.openHandleCount == 0 && NotificationThreadsExist()) StopNotificationThreads();
    FreeBlock(record);
}

ClientHandle* ReferenceOpenHandleLocked(void* handle) {
    if (!IsOpenHandle(handle)) return nullptr;
    ClientHandle* record = static_cast<ClientHandle*>(handle);
    AddReference(record);
    return record;
}

ClientHandle* ReferenceOpenHandle(void* handle) {
    EnterCriticalSection(&g_state.lock);
    ClientHandle* record = ReferenceOpenHandleLocked(handle);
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
    LinkOpenHandle(record);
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
