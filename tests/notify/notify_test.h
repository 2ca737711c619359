// What the notification tests share: a started library on the stand-in driver, callbacks that
// record what reaches them, and a gate that holds a callback until the test lets it go.
#ifndef TESTS_NOTIFY_NOTIFY_TEST_H
#define TESTS_NOTIFY_NOTIFY_TEST_H

#include "core/library_test.h"

#include "core/driver_contract.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

using quarnfd::Bytes;
using quarnfd::g_state;

constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(5);

// A message of `length` bytes (at least 12) whose bytes say which it is: the length at offset 0,
// the class at 4, a tag at 8.
inline Bytes TaggedMessage(DWORD messageClass, DWORD tag, size_t length = 32) {
    Bytes message = quarnfd::StandInDriver::MakeMessage(messageClass, length);
    std::memcpy(message.data() + 8, &tag, sizeof tag);
    return message;
}

inline DWORD TagOf(const Bytes& message) {
    DWORD tag = 0;
    if (message.size() >= 12) std::memcpy(&tag, message.data() + 8, sizeof tag);
    return tag;
}

// Holds whoever waits on it until the test opens it; waits are bounded so that a wedged test
// fails instead of hanging.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(guard, kPatience * 2, [&] { return open_; });
    }
    bool WaitForWaiter() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] { return waiting_ > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

struct Delivery {
    int sink;
    const void* address;
    Bytes bytes;  // as many as the message's own length field says
    DWORD threadId;
};

// Every delivery to every Sink, in the order they happened.
class Journal {
public:
    void Add(Delivery delivery) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(std::move(delivery));
        changed_.notify_all();
    }
    std::vector<Delivery> Entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = kPatience) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return entries_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Delivery> entries_;
};

// A callback target: its address is the registration's context. The fixture owns every Sink,
// so that none goes away while the dispatcher may still call into it.
class Sink {
public:
    static constexpr DWORD kNotRun = 0xFFFFFFFF;

    Sink(Journal& journal, int id) : journal_(journal), id_(id) {}

    static void WINAPI Callback(void* message, void* context) {
        static_cast<Sink*>(context)->Receive(message);
    }
    void* Context() { return this; }
    size_t Count() const { return count_; }

    // Runs inside the first delivery, after it is journalled; what it returns is kept.
    std::function<DWORD(void* message)> onFirst;
    // Runs inside every delivery, after it is journalled.
    std::function<void(void* message)> during;
    std::atomic<DWORD> firstStatus{kNotRun};

private:
    void Receive(void* message) {
        DWORD length;
        std::memcpy(&length, message, sizeof length);
        const BYTE* bytes = static_cast<const BYTE*>(message);
        journal_.Add({id_, message, Bytes(bytes, bytes + length), GetCurrentThreadId()});
        if (count_++ == 0 && onFirst) firstStatus = onFirst(message);
        if (during) during(message);
    }

    Journal& journal_;
    const int id_;
    std::atomic<size_t> count_{0};
};

class NotifyTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(OvixInitialize(), 0u);
    }

    DWORD Register(void* handle, Sink& sink, DWORD mask = 1, DWORD* previousMask = nullptr) {
        return OvixRegisterNotification(handle, mask, &Sink::Callback, sink.Context(),
                                        previousMask);
    }
    DWORD Withdraw(void* handle) { return OvixRegisterNotification(handle, 0, nullptr, nullptr, nullptr); }

    static bool ThreadsRunning() {
        EnterCriticalSection(&g_state.lock);
        bool running = g_state.readerThread != nullptr && g_state.dispatcherThread != nullptr;
        LeaveCriticalSection(&g_state.lock);
        return running;
    }
    static bool SlotsEmpty() {
        EnterCriticalSection(&g_state.lock);
        bool empty = g_state.readerThread == nullptr && g_state.dispatcherThread == nullptr;
        LeaveCriticalSection(&g_state.lock);
        return empty;
    }
    static bool NoThreads() { return SlotsEmpty() && sim::Snapshot().runningThreads == 0; }
    // After a close that may have met a delivery still under way: the dispatcher's own release
    // is then the last one, and the threads end right after instead of before the close returns.
    static bool ThreadsEnd() { return Eventually([] { return NoThreads(); }); }

    // The reader has taken every message the driver had and waits on the next read.
    bool ReaderIdle() {
        return Eventually([&] {
            return driver->QueuedMessageCount() == 0 &&
                   driver->WaitForPendingRead(std::chrono::milliseconds(0));
        });
    }

    // The output length of every read the reader sent, in order.
    std::vector<DWORD> ReadSizes() const {
        std::vector<DWORD> sizes;
        for (const quarnfd::LoggedRequest& request : driver->Log()) {
            if (request.controlCode == quarnfd::IOCTL_OVIX_READ_NOTIFICATION)
                sizes.push_back(request.outputLength);
        }
        return sizes;
    }

    Sink& NewSink(int id) { return sinks_.emplace_back(journal, id); }
    Gate& NewGate() { return gates_.emplace_back(); }

    Journal journal;

private:
    // Outlive the library's shutdown in TearDown, and with it the last callback.
    std::deque<Sink> sinks_;
    std::deque<Gate> gates_;
};

#endif
