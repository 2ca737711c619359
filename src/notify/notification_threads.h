// The reader and dispatcher threads: their routines, and how the rest of the library starts and
// stops them. Starting and stopping run with the library lock held by the caller.
#ifndef QUARNFDAPI_NOTIFY_NOTIFICATION_THREADS_H
#define QUARNFDAPI_NOTIFY_NOTIFICATION_THREADS_H

#include "core/platform.h"

namespace quarnfd {

// True when either notification thread exists, or a dispatcher that stopped itself has not yet
// been waited for. The caller holds the library lock.
bool NotificationThreadsExist();

// True on the dispatcher thread, also while it ends after stopping itself. The caller holds the
// library lock.
bool OnDispatcherThread();

// Makes sure the reader and the dispatcher run: the start request and the reader when there is
// no reader, then the dispatcher when there is none. First waits for a stop under way to end (the
// lock is let go meanwhile), so that it never counts on threads that are about to end. A
// dispatcher that stopped itself and registers again from its callback is taken back, and left
// ending as before when the start fails. Returns 995 on the dispatcher thread while a stop on
// another thread waits for it, else the start request's status, 8 for the read buffer, or a
// thread creation's last error. The caller holds the library lock once.
DWORD StartNotificationThreads();

// Ends both threads and empties both queues; returns once the threads are gone. The caller holds
// the library lock once: the stop claims the threads under it, lets it go while they end, and
// holds it again on return. When another stop is already under way it waits for that one instead.
// On the dispatcher thread itself (a callback withdrew the last registration or closed the last
// handle) it ends the reader and leaves the dispatcher to end after its current delivery.
void StopNotificationThreads();

// The thread routines. The reader's argument is its first read buffer, of the initial read
// size, which becomes the reader's; the dispatcher's argument is unused.
DWORD WINAPI NotificationReader(LPVOID readBuffer);
DWORD WINAPI NotificationDispatcher(LPVOID unused);

}  // namespace quarnfd

#endif
