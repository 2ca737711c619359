// Many host threads opening, registering, withdrawing, requesting and closing while the driver
// posts messages: no deadlock, no leak, and no message lost for a handle registered throughout.
#include "notify/notify_test.h"

#include "core/client_handle.h"

#include <algorithm>
#include <deque>
#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace {

using quarnfd::IOCTL_OVIX_ECHO;

constexpr int kHostThreads = 4;

DWORD EchoOn(void* handle) {
    return quarnfd::RunHandleCall(handle, true, [] {
        static const char text[] = "stress";
        return quarnfd::SendDeviceRequest(IOCTL_OVIX_ECHO, text, sizeof text, nullptr, 0, nullptr);
    });
}

// Collects the tags it receives.
class TagSink {
public:
    static void WINAPI Callback(void* message, void* context) {
        DWORD tag;
        std::memcpy(&tag, static_cast<BYTE*>(message) + 8, sizeof tag);
        DWORD messageClass;
        std::memcpy(&messageClass, static_cast<BYTE*>(message) + 4, sizeof messageClass);
        auto* sink = static_cast<TagSink*>(context);
        std::lock_guard<std::mutex> guard(sink->lock_);
        sink->received_.push_back({tag, messageClass});
        sink->changed_.notify_all();
    }
    std::vector<std::pair<DWORD, DWORD>> Received() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    bool WaitFor(DWORD tag, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] {
            return std::any_of(received_.begin(), received_.end(),
                               [&](const auto& entry) { return entry.first == tag; });
        });
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<DWORD, DWORD>> received_;
};

DWORD RegisterTags(void* handle, TagSink& sink, DWORD mask) {
    return OvixRegisterNotification(handle, mask, &TagSink::Callback, &sink, nullptr);
}

class StressTest : public NotifyTest {
protected:
    // Owned by the fixture: the dispatcher may still deliver to a closed handle's sink after
    // the host thread that closed it has ended.
    std::deque<TagSink> sinks = std::deque<TagSink>(2 * kHostThreads + 1);
};

// One handle stays registered from first message to last, so the threads never stop; around it
// host threads churn handles and registrations while the dispatcher walks the list.
TEST_F(StressTest, HandleRegisteredThroughoutReceivesEveryMessageWhileOthersChurn) {
    constexpr DWORD kMessages = 1500;
    constexpr int kRounds = 150;
    TagSink& steady = sinks.back();
    void* steadyHandle = OpenHandle();
    ASSERT_EQ(RegisterTags(steadyHandle, steady, 1), 0u);

    std::atomic<int> failures{0};
    std::thread poster([&] {
        std::mt19937 random(7);
        const DWORD classes[] = {0, 4, 1, 4, 9};
        for (DWORD tag = 1; tag <= kMessages; ++tag) {
            driver->QueueMessage(TaggedMessage(classes[random() % 5], tag, 32 + random() % 5000));
            if (tag % 50 == 0 &&
                !Eventually([&] { return driver->QueuedMessageCount() < 10; }, kPatience))
                ++failures;
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            TagSink* own[2] = {&sinks[2 * t], &sinks[2 * t + 1]};
            for (int round = 0; round < kRounds; ++round) {
                void* handle = nullptr;
                if (OvixOpenHandle(&handle) != 0) {
                    ++failures;
                    continue;
                }
                unsigned plan = random();
                if (RegisterTags(handle, *own[plan & 1], 1 + (plan >> 1) % 7) != 0) ++failures;
                if ((plan & 2) != 0 && EchoOn(handle) != 0) ++failures;
                if ((plan & 4) != 0 && RegisterTags(handle, *own[~plan & 1], 8) != 0) ++failures;
                if ((plan & 8) != 0 && Withdraw(handle) != 0) ++failures;
                if ((plan & 16) != 0) std::this_thread::yield();
                if (OvixCloseHandle(handle) != 0) ++failures;
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    poster.join();
    EXPECT_EQ(failures.load(), 0);

    Require(steady.WaitForCount(kMessages, std::chrono::seconds(60)), "every message to arrive");
    ASSERT_TRUE(ReaderIdle());
    std::vector<std::pair<DWORD, DWORD>> received = steady.Received();
    ASSERT_EQ(received.size(), kMessages);
    // Each exactly once; within a queue in the order sent.
    std::set<DWORD> tags;
    DWORD lastClass4 = 0, lastOther = 0;
    for (const auto& [tag, messageClass] : received) {
        tags.insert(tag);
        DWORD& last = messageClass == 4 ? lastClass4 : lastOther;
        EXPECT_GT(tag, last);
        last = tag;
    }
    EXPECT_EQ(tags.size(), kMessages);
    EXPECT_EQ(driver->StartCount(), 1u);
    EXPECT_EQ(driver->StopCount(), 0u);
    EXPECT_EQ(g_state.openHandleCount, 1);

    // The last delivery may still be under way, and its release then ends the threads.
    ASSERT_EQ(OvixCloseHandle(steadyHandle), 0u);
    EXPECT_TRUE(ThreadsEnd());
    EXPECT_TRUE(driver->WaitForRequests(quarnfd::IOCTL_OVIX_STOP_NOTIFICATIONS, 1, kPatience));
}

// No handle stays: the threads start and stop over and over, from several host threads at once.
// Each registration that succeeds must find the threads running and get its own message.
TEST_F(StressTest, StartsAndStopsRacingEachOtherAlwaysLeaveARegistrationWithRunningThreads) {
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::atomic<int> notRunning{0};
    std::atomic<int> undelivered{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            TagSink& sink = sinks[t];
            for (int round = 0; round < kRounds; ++round) {
                void* handle = nullptr;
                if (OvixOpenHandle(&handle) != 0) {
                    ++failures;
                    continue;
                }
                if (RegisterTags(handle, sink, 1) != 0) ++failures;
                if (!ThreadsRunning()) ++notRunning;
                DWORD tag = static_cast<DWORD>((t + 1) * 100000 + round);
                driver->QueueMessage(TaggedMessage(random() % 2 ? 4 : 0, tag));
                if (!sink.WaitFor(tag, kPatience)) ++undelivered;
                unsigned plan = random();
                if ((plan & 1) != 0 && Withdraw(handle) != 0) ++failures;
                if ((plan & 2) != 0 && EchoOn(handle) != 0) ++failures;
                if (OvixCloseHandle(handle) != 0) ++failures;
                // Now and then every handle is closed at once, and the threads stop.
                if ((plan & 4) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(notRunning.load(), 0);
    EXPECT_EQ(undelivered.load(), 0);
    // The last release may have been the dispatcher's own, which then ends by itself.
    EXPECT_TRUE(ThreadsEnd());
    EXPECT_GT(driver->StartCount(), 1u);
    EXPECT_EQ(driver->StartCount(), driver->StopCount());
}

// Callbacks that withdraw and register again the handle they are called for, and that open,
// register, withdraw and close handles of their own: the dispatcher then stops the threads from
// inside its deliveries and starts them again, while host threads do the same.
class CallbackChurn {
public:
    CallbackChurn() { instance_ = this; }
    ~CallbackChurn() { instance_ = nullptr; }

    // The context is the handle the callback is registered on.
    static void WINAPI Callback(void* message, void* context) {
        DWORD tag;
        std::memcpy(&tag, static_cast<BYTE*>(message) + 8, sizeof tag);
        instance_->Act(context, tag * 2654435761u);
    }
    static DWORD Register(void* handle) {
        return OvixRegisterNotification(handle, 1, &Callback, handle, nullptr);
    }
    // Closes whatever the callbacks left open, without the lock that a callback may wait for
    // while the close stops the threads; callbacks still under way may open more meanwhile.
    void CloseOwnHandles() {
        for (;;) {
            std::vector<void*> left;
            {
                std::lock_guard<std::mutex> guard(lock_);
                left.swap(own_);
            }
            if (left.empty()) return;
            for (void* handle : left) Expect(OvixCloseHandle(handle) == 0);
        }
    }
    int unexpected() const { return unexpected_; }

private:
    void Act(void* calledFor, unsigned choice) {
        std::lock_guard<std::mutex> guard(lock_);
        void* own = own_.empty() ? nullptr : own_[choice % own_.size()];
        switch ((choice >> 8) % 8) {
            case 0:
                if (own_.size() < 2 && OvixOpenHandle(&own) == 0) {
                    own_.push_back(own);
                    ExpectRegistered(own);
                }
                break;
            case 1:
                if (own == nullptr) break;
                Expect(OvixCloseHandle(own) == 0);
                own_.erase(std::find(own_.begin(), own_.end(), own));
                break;
            case 2:
            case 3:
                Expect(OvixRegisterNotification(calledFor, 0, nullptr, nullptr, nullptr) == 0);
                break;
            case 4:
                ExpectRegistered(calledFor);
                break;
            default:
                break;
        }
    }
    // Refused only while a host thread's stop waits for this very dispatcher.
    void ExpectRegistered(void* handle) {
        DWORD status = Register(handle);
        Expect(status == 0 || status == ERROR_OPERATION_ABORTED);
    }
    void Expect(bool held) {
        if (!held) ++unexpected_;
    }

    static CallbackChurn* instance_;
    std::mutex lock_;
    std::vector<void*> own_;
    std::atomic<int> unexpected_{0};
};

CallbackChurn* CallbackChurn::instance_ = nullptr;

TEST_F(StressTest, CallbacksThatStopAndRestartTheThreadsRaceHostsDoingTheSame) {
    constexpr int kRounds = 1000;
    CallbackChurn churn;
    std::atomic<bool> hostsDone{false};
    std::atomic<int> failures{0};
    std::atomic<int> hostsFinished{0};
    std::thread poster([&] {
        for (DWORD tag = 1; !hostsDone; ++tag) {
            driver->QueueMessage(TaggedMessage(tag % 3 == 0 ? 4 : 0, tag));
            if (driver->QueuedMessageCount() > 20)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            std::mt19937 random(200 + t);
            for (int round = 0; round < kRounds; ++round) {
                void* handle = nullptr;
                if (OvixOpenHandle(&handle) != 0) {
                    ++failures;
                    continue;
                }
                unsigned plan = random();
                if (CallbackChurn::Register(handle) != 0) ++failures;
                if ((plan & 1) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                if ((plan & 2) != 0 && Withdraw(handle) != 0) ++failures;
                if (OvixCloseHandle(handle) != 0) ++failures;
            }
            ++hostsFinished;
        });
    }
    Require(Eventually([&] { return hostsFinished == kHostThreads; }, std::chrono::seconds(60)),
            "the host threads to finish");
    for (std::thread& host : hosts) host.join();
    hostsDone = true;
    poster.join();
    churn.CloseOwnHandles();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(churn.unexpected(), 0);
    EXPECT_TRUE(ThreadsEnd());
    EXPECT_GT(driver->StartCount(), 1u);
    EXPECT_EQ(driver->StartCount(), driver->StopCount());
    EXPECT_EQ(g_state.openHandleCount, 0);
}

}  // namespace
