// The dispatcher: pops each message and hands it to every registered handle in list order, one
// callback at a time, never with the library lock held during a callback.
#include "core/client_handle.h"
#include "core/heap.h"
#include "core/library_state.h"
#include "notify/message_queue.h"
#include "notify/notification_threads.h"

namespace quarnfd {

namespace {

void DeliverToEveryHandle(void* message) {
    EnterCriticalSection(&g_state.lock);
    ClientHandle* record = g_state.handleListHead;
    while (record != nullptr) {
        // A record with nothing to call is passed over under the lock: letting the lock go and
        // taking a reference would buy nothing for it.
        if (record->notificationMask == 0 || record->callback == nullptr) {
            record = record->next;
            continue;
        }
        // The reference keeps the record alive through the callback, whoever closes it meanwhile.
        AddReference(record);
        OVIX_NOTIFICATION_CALLBACK callback = record->callback;
        void* context = record->context;
        LeaveCriticalSection(&g_state.lock);
        callback(message, context);
        EnterCriticalSection(&g_state.lock);
        ClientHandle* next = record->next;
        ReleaseReference(record);
        record = next;
    }
    LeaveCriticalSection(&g_state.lock);
}

}  // namespace

DWORD WINAPI NotificationDispatcher(LPVOID) {
    EnterCriticalSection(&g_state.lock);
    g_state.dispatcherThreadId = GetCurrentThreadId();
    LeaveCriticalSection(&g_state.lock);

    // The lowest signalled index wins: the stop before both queues, the general queue before the
    // class-4 queue.
    // Taken once, as the wait list is: the queues live from start-up to shutdown.
    MessageQueue* const generalQueue = g_state.generalQueue;
    MessageQueue* const class4Queue = g_state.class4Queue;
    const HANDLE waitList[] = {g_state.stopEvent, generalQueue->GetEvent(), class4Queue->GetEvent()};
    for (;;) {
        DWORD signalled = WaitForMultipleObjects(3, waitList, FALSE, INFINITE);
        if (signalled == WAIT_OBJECT_0) break;
        // A wait that failed has not looked at the stop event; were it to fail again and again,
        // the dispatcher would never see the stop, and the stop would wait for it for ever.
        bool waitFailed = signalled > WAIT_OBJECT_0 + 2;
        if (waitFailed && WaitForSingleObject(g_state.stopEvent, 0) == WAIT_OBJECT_0) break;
        MessageQueue* queue = signalled == WAIT_OBJECT_0 + 1 ? generalQueue : class4Queue;
        // Null when the queue was empty; that pop has reset its event.
        void* message = queue->Pop();
        if (message == nullptr) continue;
        DeliverToEveryHandle(message);
        FreeBlock(message);
        // A queue this delivery left empty is found so now rather than by a wait that wakes at
        // once and an empty pop: the next wait then sleeps, or serves the class-4 queue, as it
        // would have after that pop; a queue that filled again meanwhile keeps its event set.
        queue->ResetIfEmpty();
    }

    EnterCriticalSection(&g_state.lock);
    g_state.dispatcherThreadId = 0;
    LeaveCriticalSection(&g_state.lock);
    return 0;
}

}  // namespace quarnfd
