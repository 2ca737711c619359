#include "notify/message_queue.h"

#include "core/heap.h"

namespace quarnfd {

MessageQueue::MessageQueue()
    : head(nullptr), tail(nullptr), lock(), event(nullptr), ready(false) {
    // FALSE here stands for the exception the platform raises when memory is short.
    if (!InitializeCriticalSectionAndSpinCount(&lock, 0)) return;
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        DeleteCriticalSection(&lock);
        return;
    }
    ready = true;
}

MessageQueue::~MessageQueue() {
    if (!ready) return;
    Clear();
    DeleteCriticalSection(&lock);
    CloseHandle(event);
}

bool MessageQueue::Push(void* message) {
    if (!ready || message == nullptr) return false;
    EnterCriticalSection(&lock);
    QueueNode* node = static_cast<QueueNode*>(AllocateZeroed(sizeof(QueueNode)));
    if (node == nullptr) {
        LeaveCriticalSection(&lock);
        return false;
    }
    // Set under the queue's lock, like the reset in an empty Pop, so that a queued message is
    // never left behind a non-signalled event; a message the event cannot announce is refused.
    if (!SetEvent(event)) {
        FreeBlock(node);
        LeaveCriticalSection(&lock);
        return false;
    }
    node->message = message;
    if (head == nullptr) {
        head = node;
    } else {
        tail->next = node;
    }
    tail = node;
    LeaveCriticalSection(&lock);
    return true;
}

void* MessageQueue::Pop() {
    if (!ready) return nullptr;
    EnterCriticalSection(&lock);
    void* message = nullptr;
    if (head == nullptr) {
        ResetEvent(event);
    } else {
        QueueNode* node = head;
        head = node->next;
        if (head == nullptr) tail = nullptr;
        message = node->message;
        FreeBlock(node);
    }
    LeaveCriticalSection(&lock);
    return message;
}

void MessageQueue::Clear() {
    if (!ready) return;
    EnterCriticalSection(&lock);
    QueueNode* node = head;
    while (node != nullptr) {
        QueueNode* next = node->next;
        FreeBlock(node->message);
        FreeBlock(node);
        node = next;
    }
    head = nullptr;
    tail = nullptr;
    LeaveCriticalSection(&lock);
}

}  // namespace quarnfd
