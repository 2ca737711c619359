// The reader and dispatcher threads as the rest of the library sees them.
#ifndef QUARNFDAPI_NOTIFY_NOTIFICATION_THREADS_H
#define QUARNFDAPI_NOTIFY_NOTIFICATION_THREADS_H

namespace quarnfd {

// True when either notification thread exists. The caller holds the library lock.
bool NotificationThreadsExist();
// Ends both threads and empties both queues. The caller does not hold the library lock. Safe to
// call from the dispatcher thread itself (a callback that closes the last handle).
void StopNotificationThreads();

}  // namespace quarnfd

#endif
