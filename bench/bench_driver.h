// The device behind the control device path while the benchmarks run: it answers the version
// request and the notification reads and nothing else, at the least cost it can, so that a ratio
// shows what the library adds to the platform rather than what a driver spends. The library and
// the bare sequences reach it through the same emulated device calls.
#ifndef BENCH_BENCH_DRIVER_H
#define BENCH_BENCH_DRIVER_H

#include "message.h"

#include <win32emu/device.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

class BenchDriver final : public sim::DeviceDriver {
public:
    enum class VersionAnswer {
        AtOnce,            // completed inside DeviceIoControl
        FromOtherThread,   // pending, completed by the driver's completion thread
    };

    BenchDriver();
    // Ends the completion thread; requests still held are dropped.
    ~BenchDriver() override;

    void SetVersionAnswer(VersionAnswer answer);

    // Queues `count` copies of the message; a pending read takes the first one at once, on the
    // calling thread, as a driver completes a read from whatever context produced the message.
    void Post(const Message& message, size_t count = 1);
    // True once every posted message was taken by a read and the next read waits in the driver.
    bool WaitUntilAllTaken(std::chrono::milliseconds timeout);

    void Dispatch(const std::shared_ptr<sim::IoRequest>& request) override;
    void Cancel(const std::shared_ptr<sim::IoRequest>& request) override;

private:
    static void CompleteVersion(sim::IoRequest& request);
    // Answers a read with the oldest message, or with 1784 (keeping it) when it does not fit.
    void DeliverLocked(sim::IoRequest& read);
    void RunCompletionThread();

    std::mutex lock_;
    std::condition_variable workArrived_;  // for the completion thread
    std::condition_variable readWaits_;    // for WaitUntilAllTaken
    VersionAnswer versionAnswer_ = VersionAnswer::AtOnce;
    std::deque<Message> messages_;
    std::deque<std::shared_ptr<sim::IoRequest>> pendingReads_;
    std::deque<std::shared_ptr<sim::IoRequest>> toComplete_;
    bool stopping_ = false;
    std::thread completionThread_;  // last: it starts once everything above exists
};

}  // namespace bench

#endif
