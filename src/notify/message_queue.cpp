#include "notify/message_queue.h"

#include "core/heap.h"

namespace quarnfd {

namespace {

// The reader sets the event with the lock held, and the dispatcher it wakes comes for the lock
// at once: spinning a moment, it takes the lock as the reader lets it go, where sleeping on it
// would make the reader wake it a second time on its way out. The platform's heap spins as long
// on its own locks.
constexpr DWORD kLockSpinCount = 4000;

}  // namespace

MessageQueue::MessageQueue()
    : head(nullptr), tail(nullptr), lock(), event(nullptr), ready(false) {
    // FALSE here stands for the exception the platform raises when memory is short.
    if (!InitializeCriticalSectionAndSpinCount(&lock, kLockSpinCount)) return;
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

// The node is had before the lock is taken, and a refused one freed after it is released: the
// queue's lock, which the reader and the dispatcher meet on, is held for the list's links alone.
bool MessageQueue::Push(void* message) {
    if (!ready || message == nullptr) return false;
    QueueNode* node = static_cast<QueueNode*>(Allocate(sizeof(QueueNode)));
    if (node == nullptr) return false;
    node->next = nullptr;
    node->message = message;
    EnterCriticalSection(&lock);
    // Set under the queue's lock, like the reset in an empty Pop, so that a queued message is
    // never left behind a non-signalled event; a message the event cannot announce is refused.
    // Only a look that finds the queue empty resets it, so behind a queued message it is set.
    const bool announced = head != nullptr || SetEvent(event) != FALSE;
    if (announced) {
        if (head == nullptr) {
            head = node;
        } else {
            tail->next = node;
        }
        tail = node;
    }
    LeaveCriticalSection(&lock);
    if (!announced) FreeBlock(node);
    return announced;
}

void* MessageQueue::Pop() {
    if (!ready) return nullptr;
    EnterCriticalSection(&lock);
    QueueNode* node = head;
    if (node == nullptr) {
        ResetEvent(event);
    } else {
        head = node->next;
        if (head == nullptr) tail = nullptr;
    }
    LeaveCriticalSection(&lock);
    if (node == nullptr) return nullptr;
    void* message = node->message;
    FreeBlock(node);
    return message;
}

// Under the lock, as the reset in an empty Pop: a push either comes first and is found, or
// comes after and sets the event again.
void MessageQueue::ResetIfEmpty() {
    if (!ready) return;
    EnterCriticalSection(&lock);
    if (head == nullptr) ResetEvent(event);
    LeaveCriticalSection(&lock);
}

// The list is unhooked under the lock and freed after it.
void MessageQueue::Clear() {
    if (!ready) return;
    EnterCriticalSection(&lock);
    QueueNode* node = head;
    head = nullptr;
    tail = nullptr;
    LeaveCriticalSection(&lock);
    while (node != nullptr) {
        QueueNode* next = node->next;
        FreeBlock(node->message);
        FreeBlock(node);
        node = next;
    }
}

}  // namespace quarnfd
