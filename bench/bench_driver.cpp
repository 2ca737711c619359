/*
 * Pairs posted messages with waiting reads, two queues guarded by lock_. Dispatch and Post both
 * match them up under the lock, so whenever it is released at least one of the two is empty.
 * Version requests are completed on the calling thread or queued for the completion thread, as
 * versionAnswer_ says. A queued request is completed by whoever took it off its queue, which keeps
 * a delivery and a cancellation from both completing one read.
 */
#include "bench_driver.h"

#include "core/driver_contract.h"

#include <quarnfdapi.h>

#include <algorithm>
#include <cstring>

namespace bench {

using quarnfd::IOCTL_OVIX_GET_VERSION;
using quarnfd::IOCTL_OVIX_READ_NOTIFICATION;
using quarnfd::IOCTL_OVIX_START_NOTIFICATIONS;
using quarnfd::IOCTL_OVIX_STOP_NOTIFICATIONS;

BenchDriver::BenchDriver() : completionThread_([this] { RunCompletionThread(); }) {}

BenchDriver::~BenchDriver() {
    {
        // Set under the lock so the completion thread cannot test the flag, miss the notification
        // and then sleep for good.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    workArrived_.notify_all();
    completionThread_.join();
}

void BenchDriver::SetVersionAnswer(VersionAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    versionAnswer_ = answer;
}

void BenchDriver::CompleteVersion(sim::IoRequest& request) {
    const OVIX_VERSION version = {1, 4, 2210};
    if (request.OutputLength() < sizeof version) {
        request.Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return;
    }
    std::memcpy(request.SystemBuffer(), &version, sizeof version);
    request.Complete(ERROR_SUCCESS, sizeof version);
}

void BenchDriver::Dispatch(const std::shared_ptr<sim::IoRequest>& request) {
    switch (request->ControlCode()) {
        case IOCTL_OVIX_GET_VERSION: {
            std::unique_lock<std::mutex> guard(lock_);
            if (versionAnswer_ == VersionAnswer::AtOnce) {
                guard.unlock();
                CompleteVersion(*request);
                return;
            }
            // Marked before it is queued and while lock_ is held, so the completion thread cannot
            // complete it first.
            request->MarkPending();
            toComplete_.push_back(request);
            guard.unlock();
            workArrived_.notify_one();
            return;
        }
        case IOCTL_OVIX_READ_NOTIFICATION: {
            std::unique_lock<std::mutex> guard(lock_);
            if (messages_.empty()) {
                request->MarkPending();
                pendingReads_.push_back(request);
                guard.unlock();
                readWaits_.notify_all();
                return;
            }
            DeliverLocked(*request);
            return;
        }
        case IOCTL_OVIX_START_NOTIFICATIONS:
        case IOCTL_OVIX_STOP_NOTIFICATIONS: request->Complete(ERROR_SUCCESS, 0); return;
        default: request->Complete(ERROR_INVALID_FUNCTION, 0); return;
    }
}

void BenchDriver::Cancel(const std::shared_ptr<sim::IoRequest>& request) {
    std::unique_lock<std::mutex> guard(lock_);
    auto read = std::find(pendingReads_.begin(), pendingReads_.end(), request);
    // Anything else is about to be completed by the completion thread anyway.
    if (read == pendingReads_.end()) return;
    pendingReads_.erase(read);
    guard.unlock();
    request->Complete(ERROR_OPERATION_ABORTED, 0);
}

void BenchDriver::Post(const Message& message, size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    // With one read waiting and a count of 3, the first copy goes out here and two stay for later
    // reads. A read too small for the message is used up without taking it, so the loop goes on to
    // the next read.
    messages_.insert(messages_.end(), count, message);
    while (!pendingReads_.empty() && !messages_.empty()) {
        std::shared_ptr<sim::IoRequest> read = std::move(pendingReads_.front());
        pendingReads_.pop_front();
        DeliverLocked(*read);
    }
}

void BenchDriver::DeliverLocked(sim::IoRequest& read) {
    if (read.OutputLength() < kMessageSize) {
        read.Complete(ERROR_INVALID_USER_BUFFER, 0);
        return;
    }
    std::memcpy(read.SystemBuffer(), messages_.front().data(), kMessageSize);
    messages_.pop_front();
    read.Complete(ERROR_SUCCESS, kMessageSize);
}

bool BenchDriver::WaitUntilAllTaken(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    // Only a read queued by Dispatch can turn this true, so that is the one place that notifies.
    return readWaits_.wait_for(guard, timeout,
                             [&] { return messages_.empty() && !pendingReads_.empty(); });
}

void BenchDriver::RunCompletionThread() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        workArrived_.wait(guard, [&] { return stopping_ || !toComplete_.empty(); });
        if (stopping_) return;
        std::shared_ptr<sim::IoRequest> request = std::move(toComplete_.front());
        toComplete_.pop_front();
        // Released during the completion so that Dispatch can go on queueing requests.
        guard.unlock();
        CompleteVersion(*request);
        guard.lock();
    }
}

}  // namespace bench
