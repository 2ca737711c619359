// Reliability: host threads churning through the exports while thousands of messages flow, the
// notification threads started and stopped under churn, and hundreds of start-up-to-shutdown
// cycles that leave the process's handles and private bytes where they were.
//
// QUARNFD_SOAK_SECONDS=N makes the churn run for N seconds, round after round, and print what it
// did (scripts/soak.sh); unset, it runs one round.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>

#include "shared_behaviour/behaviour_test.h"

using namespace quarnfd;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMessagesPerRound = 2000;
constexpr int kChurnThreads = 4;

// A message of a flow: its length, class and sequence number in the header, then bytes that
// follow from the sequence number. Classes 4 and others mix; lengths cross every read size the
// reader goes through up to 10240.
Bytes FlowMessage(uint32_t sequence) {
    static const uint32_t kClasses[] = {0, 1, 4, 2, 4, 7, 0xFFFFFFFF};
    static const uint32_t kLengths[] = {32,   33,   200,  2047, 2048, 2049, 1500,
                                        4095, 4096, 4097, 6000, 64,   9000};
    const uint32_t messageClass = kClasses[sequence % std::size(kClasses)];
    const uint32_t length = kLengths[(sequence * 7u) % std::size(kLengths)];
    Bytes message = Pattern(length, uint8_t(sequence));
    const Bytes header = Join({Le32(length), Le32(messageClass), Le32(sequence)});
    std::copy(header.begin(), header.end(), message.begin());
    return message;
}

uint32_t Field(const void* message, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(message) + offset, sizeof value);
    return value;
}

// Watches every callback of a scenario: none may run while another does, and all run on one
// thread while the notification threads are not restarted.
class CallbackMonitor {
public:
    void Enter() {
        if (inside.fetch_add(1) != 0) ++overlaps;
        const DWORD self = GetCurrentThreadId();
        DWORD expected = 0;
        if (!thread.compare_exchange_strong(expected, self) && expected != self) {
            thread = self;
            ++threadChanges;
        }
    }
    void Leave() { --inside; }

    std::atomic<uint32_t> overlaps{0};
    std::atomic<uint32_t> threadChanges{0};

private:
    std::atomic<int> inside{0};
    std::atomic<DWORD> thread{0};
};

// The listener of a flow: checks each message against the bytes the driver was given, that it
// comes once, and that each queue keeps its order (the class-4 queue, and the other one).
class Flow {
public:
    // Sequence numbers start at `firstSequence`.
    Flow(CallbackMonitor& monitor, uint32_t firstSequence = 0)
        : monitor(monitor), next(firstSequence) {}

    static void WINAPI Receive(void* message, void* context) {
        static_cast<Flow*>(context)->Check(message);
    }

    // The next `count` sequence numbers; no message of the round before may still be on its way.
    std::vector<Bytes> BeginRound(uint32_t count) {
        std::lock_guard<std::mutex> guard(lock);
        first = next;
        next += count;
        seen.assign(count, 0);
        deliveredInRound = 0;
        std::vector<Bytes> messages;
        for (uint32_t sequence = first; sequence < next; ++sequence) {
            messages.push_back(FlowMessage(sequence));
        }
        return messages;
    }

    bool WaitForRound(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, timeout, [this] { return deliveredInRound == seen.size(); });
    }

    uint64_t Delivered() {
        std::lock_guard<std::mutex> guard(lock);
        return delivered;
    }

    uint32_t foreign = 0;     // not a message of the round
    uint32_t wrong = 0;       // a message of the round, but not the driver's bytes
    uint32_t repeated = 0;
    uint32_t outOfOrder = 0;

private:
    void Check(void* message) {
        monitor.Enter();
        {
            std::lock_guard<std::mutex> guard(lock);
            const uint32_t sequence = Field(message, 8);
            if (sequence < first || sequence >= next) {
                ++foreign;
            } else if (!Matches(message, FlowMessage(sequence))) {
                ++wrong;
            } else if (seen[sequence - first]++ != 0) {
                ++repeated;
            } else {
                uint32_t& last = Field(message, 4) == 4 ? lastClass4 : lastGeneral;
                if (last != kNone && sequence < last) ++outOfOrder;
                last = sequence;
                ++deliveredInRound;
                ++delivered;
            }
        }
        arrived.notify_all();
        monitor.Leave();
    }

    static bool Matches(const void* message, const Bytes& expected) {
        return Field(message, 0) == expected.size() &&
               std::memcmp(message, expected.data(), expected.size()) == 0;
    }

    static constexpr uint32_t kNone = 0xFFFFFFFF;
    CallbackMonitor& monitor;
    std::mutex lock;
    std::condition_variable arrived;
    uint32_t first = 0;
    uint32_t next = 0;
    std::vector<uint8_t> seen;
    size_t deliveredInRound = 0;
    uint64_t delivered = 0;
    uint32_t lastGeneral = kNone;
    uint32_t lastClass4 = kNone;
};

// Calls that did not return what they should, from any thread; the first one described.
class Failures {
public:
    void Check(const char* call, DWORD status, DWORD expected = ERROR_SUCCESS) {
        if (status == expected) return;
        std::lock_guard<std::mutex> guard(lock);
        if (count++ == 0) first = std::string(call) + " returned " + std::to_string(status);
    }
    uint32_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    std::string First() {
        std::lock_guard<std::mutex> guard(lock);
        return first;
    }

private:
    std::mutex lock;
    uint32_t count = 0;
    std::string first;
};

// A churning handle's callback context.
struct Subscriber {
    CallbackMonitor* monitor;
    Failures* failures;
    void* handle;
    bool restartInCallback;  // withdraw and register again from inside the first delivery
    std::atomic<uint32_t> received{0};
};

void WINAPI SubscriberReceive(void*, void* context) {
    Subscriber* subscriber = static_cast<Subscriber*>(context);
    subscriber->monitor->Enter();
    if (subscriber->received++ == 0 && subscriber->restartInCallback) {
        DWORD status = OvixRegisterNotification(subscriber->handle, 0, nullptr, nullptr, nullptr);
        if (status == ERROR_SUCCESS) {
            status = OvixRegisterNotification(subscriber->handle, 1, SubscriberReceive, subscriber,
                                              nullptr);
        }
        // Refused only while a stop on another thread waits for this very dispatcher.
        if (status != ERROR_OPERATION_ABORTED) {
            subscriber->failures->Check("OvixRegisterNotification in a callback", status);
        }
    }
    subscriber->monitor->Leave();
}

int SoakSeconds() {
    const char* text = std::getenv("QUARNFD_SOAK_SECONDS");
    return text ? std::atoi(text) : 0;
}

class Reliability : public BehaviourTest {
protected:
    // Lives until the library is shut down in TearDown, and with it the last callback.
    Subscriber& NewSubscriber(void* on, bool restartInCallback) {
        std::lock_guard<std::mutex> guard(subscribersLock);
        subscribers.emplace_back();
        Subscriber& subscriber = subscribers.back();
        subscriber.monitor = &monitor;
        subscriber.failures = &failures;
        subscriber.handle = on;
        subscriber.restartInCallback = restartInCallback;
        return subscriber;
    }

    DWORD Withdraw(void* on) { return OvixRegisterNotification(on, 0, nullptr, nullptr, nullptr); }

    void Post(CallWatch::Thread& watch, const std::vector<Bytes>& messages) {
        watch.Run("posting messages to the driver", [&] {
            for (const Bytes& message : messages) driver->PostNotification(message);
            return DWORD(0);
        });
    }

    CallbackMonitor monitor;
    Failures failures;

private:
    std::mutex subscribersLock;
    std::deque<Subscriber> subscribers;
};

// One churning thread: opens, registers, sends requests, withdraws and closes, registered or
// not, until told to stop; every call must succeed.
void Churn(CallWatch::Thread& watch, Failures& failures, Subscriber& subscriber, void* listener,
           const std::atomic<bool>& stop) {
    char text[] = "churn";
    auto check = [&](const char* call, auto&& run) { failures.Check(call, watch.Run(call, run)); };
    for (uint32_t i = 0; !stop; ++i) {
        void* own = nullptr;
        check("OvixOpenHandle", [&] { return OvixOpenHandle(&own); });
        if (own == nullptr) continue;
        check("OvixRegisterNotification", [&] {
            return OvixRegisterNotification(own, 1 << (i % 3), SubscriberReceive, &subscriber,
                                            nullptr);
        });
        check("OvixEchoMessage", [&] { return OvixEchoMessage(own, text); });
        if (i % 3 == 0) {
            OVIX_VERSION version;
            check("OvixGetVersion on the listener's handle",
                  [&] { return OvixGetVersion(listener, &version); });
        }
        if (i % 2 == 0) {
            check("OvixRegisterNotification (withdrawal)",
                  [&] { return OvixRegisterNotification(own, 0, nullptr, nullptr, nullptr); });
        }
        // Half the closes find the handle still registered.
        check("OvixCloseHandle", [&] { return OvixCloseHandle(own); });
    }
}

TEST_F(Reliability, ChurnWhileMessagesFlowDeliversEveryMessageOnceInOrder) {
    const int soakSeconds = SoakSeconds();
    CallWatch watch(std::chrono::seconds(soakSeconds + 240));
    CallWatch::Thread& test = watch.NewThread("test thread");
    Flow flow(monitor);
    ASSERT_EQ(test.Run("OvixRegisterNotification (listener)",
                       [&] { return OvixRegisterNotification(handle, 1, Flow::Receive, &flow, nullptr); }),
              0u);
    const ProcessUsage atStart = MeasureProcess();

    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int i = 0; i < kChurnThreads; ++i) {
        CallWatch::Thread& churner = watch.NewThread("churn thread " + std::to_string(i + 1));
        churners.emplace_back(Churn, std::ref(churner), std::ref(failures),
                              std::ref(NewSubscriber(nullptr, false)), handle, std::cref(stop));
    }
    const Clock::time_point began = Clock::now();
    uint64_t rounds = 0;
    do {
        Post(test, flow.BeginRound(kMessagesPerRound));
        const bool delivered = test.Run("waiting for the listener's deliveries", [&] {
            return DWORD(flow.WaitForRound(std::chrono::seconds(120)));
        }) != 0;
        EXPECT_TRUE(delivered) << "round " << rounds << ": not every message arrived";
        if (!delivered) break;
        ++rounds;
    } while (Clock::now() - began < std::chrono::seconds(soakSeconds));
    stop = true;
    for (std::thread& churner : churners) churner.join();
    const ProcessUsage atEnd = MeasureProcess();

    if (soakSeconds > 0) {
        std::printf("soak: %lld s, %llu rounds, %llu calls made, %llu messages delivered to the "
                    "listener\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               Clock::now() - began)
                                               .count()),
                    static_cast<unsigned long long>(rounds),
                    static_cast<unsigned long long>(watch.TotalCalls()),
                    static_cast<unsigned long long>(flow.Delivered()));
        std::printf("soak: handles %u at the start, %u at the end; private bytes %llu at the "
                    "start, %llu at the end\n",
                    atStart.handles, atEnd.handles,
                    static_cast<unsigned long long>(atStart.privateBytes),
                    static_cast<unsigned long long>(atEnd.privateBytes));
        std::fflush(stdout);
    }
    EXPECT_EQ(failures.Count(), 0u) << "first: " << failures.First();
    EXPECT_EQ(flow.foreign, 0u);
    EXPECT_EQ(flow.wrong, 0u);
    EXPECT_EQ(flow.repeated, 0u);
    EXPECT_EQ(flow.outOfOrder, 0u);
    EXPECT_EQ(monitor.overlaps, 0u);
    EXPECT_EQ(monitor.threadChanges, 0u);

    test.Run("OvixShutdown", [&] {
        ShutdownNow();
        return DWORD(0);
    });
    EXPECT_TRUE(driver->WaitForCounts(
        [](const DriverCounts& c) { return !c.readPending && c.openFiles == 0; }));
    const DriverCounts counts = driver->Counts();
    EXPECT_EQ(counts.startRequests, 1u);
    EXPECT_EQ(counts.stopRequests, 1u);
}

// Threads whose registrations are the only ones: the notification threads start and stop under
// them, also from callbacks that withdraw and register again.
TEST_F(Reliability, StartAndStopUnderChurnPairEveryStartWithAStop) {
    constexpr uint32_t kIterations = 150;
    CallWatch watch(std::chrono::seconds(240));
    CallWatch::Thread& test = watch.NewThread("test thread");
    std::atomic<int> running{kChurnThreads};
    std::vector<std::thread> churners;
    for (int t = 0; t < kChurnThreads; ++t) {
        CallWatch::Thread& churner = watch.NewThread("start-stop thread " + std::to_string(t + 1));
        churners.emplace_back([this, &churner, &running, t] {
            auto check = [&](const char* call, auto&& run) {
                failures.Check(call, churner.Run(call, run));
            };
            for (uint32_t i = 0; i < kIterations; ++i) {
                void* own = nullptr;
                check("OvixOpenHandle", [&] { return OvixOpenHandle(&own); });
                if (own == nullptr) continue;
                Subscriber& subscriber = NewSubscriber(own, (i + t) % 4 == 0);
                check("OvixRegisterNotification", [&] {
                    return OvixRegisterNotification(own, 1, SubscriberReceive, &subscriber, nullptr);
                });
                if (i % 3 != 1) check("OvixRegisterNotification (withdrawal)", [&] { return Withdraw(own); });
                check("OvixCloseHandle", [&] { return OvixCloseHandle(own); });
            }
            --running;
        });
    }
    // Messages keep coming, so stops meet deliveries.
    for (uint32_t sequence = 0; running > 0; ++sequence) {
        Post(test, {FlowMessage(sequence)});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& churner : churners) churner.join();
    EXPECT_EQ(failures.Count(), 0u) << "first: " << failures.First();
    EXPECT_EQ(monitor.overlaps, 0u);

    // A closed registered handle leaves the threads running; a withdrawal on the open one stops
    // them, and then every start has had its stop. A closed handle's registration counts until
    // the delivery that still holds its record lets it go, so a withdrawal that meets one leaves
    // the threads running; the next, once it has gone, stops them.
    const auto paired = [](const DriverCounts& c) {
        return c.startRequests == c.stopRequests && !c.readPending;
    };
    bool stopped = false;
    for (int withdrawal = 0; withdrawal < 3 && !stopped; ++withdrawal) {
        ASSERT_EQ(test.Run("OvixRegisterNotification (withdrawal)", [&] { return Withdraw(handle); }), 0u);
        stopped = driver->WaitForCounts(paired);
    }
    EXPECT_TRUE(stopped) << driver->Counts().startRequests << " starts, "
                         << driver->Counts().stopRequests << " stops";
    EXPECT_GT(driver->Counts().startRequests, 1u);

    // A new registration receives messages. Whatever waited in the driver comes first, as
    // messages of no round.
    Flow flow(monitor, 1u << 30);
    ASSERT_EQ(test.Run("OvixRegisterNotification (listener)",
                       [&] { return OvixRegisterNotification(handle, 1, Flow::Receive, &flow, nullptr); }),
              0u);
    Post(test, flow.BeginRound(3));
    EXPECT_TRUE(flow.WaitForRound(std::chrono::seconds(30)));
    EXPECT_EQ(flow.wrong, 0u);
    test.Run("OvixShutdown", [&] {
        ShutdownNow();
        return DWORD(0);
    });
    EXPECT_TRUE(driver->WaitForCounts([](const DriverCounts& c) {
        return c.startRequests == c.stopRequests && !c.readPending && c.openFiles == 0;
    }));
}

enum class CycleEnd { CloseTheHandle, WithdrawThenClose, ShutDownWithThreadsRunning };

// Start-up, registration, delivery and shutdown again and again: the process ends up with the
// handles and private bytes it had after the first few cycles.
TEST_F(Reliability, CyclesLeaveHandlesAndPrivateBytesWhereTheyWere) {
    constexpr int kCycles = 300;
    constexpr int kWarmUpCycles = 20;
    constexpr uint32_t kHandleSlack = 4;
    constexpr uint64_t kPrivateByteSlack = 256 * 1024;
    CallWatch watch(std::chrono::seconds(240));
    CallWatch::Thread& test = watch.NewThread("test thread");
    auto check = [&](const char* call, auto&& run) { failures.Check(call, test.Run(call, run)); };
    ShutdownNow();

    const CycleEnd ends[] = {CycleEnd::CloseTheHandle, CycleEnd::WithdrawThenClose,
                             CycleEnd::ShutDownWithThreadsRunning};
    ProcessUsage warm;
    ProcessUsage last;
    int delivered = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Flow flow(monitor);
        const std::vector<Bytes> messages = flow.BeginRound(1);
        void* own = nullptr;
        check("OvixInitialize", [] { return OvixInitialize(); });
        check("OvixOpenHandle", [&] { return OvixOpenHandle(&own); });
        check("OvixRegisterNotification",
              [&] { return OvixRegisterNotification(own, 1, Flow::Receive, &flow, nullptr); });
        Post(test, messages);
        if (flow.WaitForRound(std::chrono::seconds(30))) ++delivered;
        // Each time at the same point: the library started, its threads running.
        if (cycle == kWarmUpCycles) warm = MeasureProcess();
        if (cycle == kCycles - 1) last = MeasureProcess();
        switch (ends[cycle % std::size(ends)]) {
        case CycleEnd::WithdrawThenClose:
            check("OvixRegisterNotification (withdrawal)", [&] { return Withdraw(own); });
            check("OvixCloseHandle", [&] { return OvixCloseHandle(own); });
            break;
        case CycleEnd::CloseTheHandle:
            check("OvixCloseHandle", [&] { return OvixCloseHandle(own); });
            break;
        case CycleEnd::ShutDownWithThreadsRunning:
            break;
        }
        check("OvixShutdown", [] { return OvixShutdown(); });
        if (failures.Count() != 0) break;
    }
    EXPECT_EQ(failures.Count(), 0u) << "first: " << failures.First();
    EXPECT_EQ(delivered, kCycles);
    // A started library holds handles and memory: a platform that reports none measures nothing.
    EXPECT_GT(warm.handles, 0u);
    EXPECT_GT(warm.privateBytes, 0u);
    EXPECT_LE(last.handles, warm.handles + kHandleSlack)
        << "handles: " << warm.handles << " in cycle " << kWarmUpCycles;
    EXPECT_LE(last.privateBytes, warm.privateBytes + kPrivateByteSlack)
        << "private bytes: " << warm.privateBytes << " in cycle " << kWarmUpCycles;
    std::printf("cycles: handles %u in cycle %d, %u in cycle %d; private bytes %llu, %llu\n",
                warm.handles, kWarmUpCycles, last.handles, kCycles,
                static_cast<unsigned long long>(warm.privateBytes),
                static_cast<unsigned long long>(last.privateBytes));
    EXPECT_TRUE(driver->WaitForCounts([](const DriverCounts& c) {
        return !c.readPending && c.openFiles == 0;
    }));
    EXPECT_EQ(driver->Counts().startRequests, static_cast<uint32_t>(kCycles));
    EXPECT_EQ(driver->Counts().stopRequests, static_cast<uint32_t>(kCycles));
}

}  // namespace
