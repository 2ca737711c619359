// The hand-over point between the notification reader and the dispatcher: an unbounded FIFO of
// message pointers with its own lock and a manual-reset event that is signalled whenever the
// queue holds a message: a push onto the empty queue sets it, and it is reset only with the queue
// found empty, by a pop that finds it so or by ResetIfEmpty.
#ifndef QUARNFDAPI_NOTIFY_MESSAGE_QUEUE_H
#define QUARNFDAPI_NOTIFY_MESSAGE_QUEUE_H

#include "core/platform.h"

namespace quarnfd {

struct QueueNode {
    QueueNode* next;
    void* message;
};

class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    bool IsReady() const { return ready; }
    HANDLE GetEvent() const { return event; }
    // True when the message was appended; a refused message still belongs to the caller.
    bool Push(void* message);
    // The oldest message, now the caller's; null when empty (and the event is then reset).
    void* Pop();
    // Resets the event when the queue is empty, as a Pop that finds it so does, without looking
    // for a message: for a consumer that may have taken the last one, so that its next wait on
    // the event sleeps at once instead of waking for an empty pop first.
    void ResetIfEmpty();
    // Frees every queued message. The event is left as it is.
    void Clear();

private:
    QueueNode* head;
    QueueNode* tail;
    CRITICAL_SECTION lock;
    HANDLE event;
    // True when both the lock and the event exist; when false, neither does.
    bool ready;
};

}  // namespace quarnfd

#endif
