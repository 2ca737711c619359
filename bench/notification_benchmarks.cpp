// The road of a notification: from the driver completing a read with a message to the host's
// callback, against a bare loop that keeps one read pending and copies each message out.
#include "bare_platform.h"
#include "bench_machine.h"
#include "benchmarks.h"
#include "library_side.h"
#include "message.h"
#include "paired.h"
#include "statistics.h"

#include <win32emu/sim.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

namespace {

using std::chrono::milliseconds;

constexpr size_t kBatch = 1000;              // messages per timed iteration of the throughput
constexpr int kLatencySamples = 2000;
constexpr std::chrono::microseconds kIdleGap{200};  // lets every thread fall asleep between samples
constexpr size_t kQueuedMessages = 100000;
constexpr milliseconds kPatience{30000};     // a receiver that has not answered by then is broken

// One receiver of a comparison: the driver its reads go to, and the count of the calls its
// messages lead to (a message reaches every one of `callsPerMessage` callbacks).
struct Receiver {
    BenchDriver* driver;
    DeliveryCounter* delivered;
    int callsPerMessage;
};

// The time from posting a batch of messages to the receiver's driver to the last call they
// lead to; negative when they were not all delivered in time.
double TimeBatch(const Receiver& receiver) {
    const Message message = MakeMessage();
    const uint64_t expected = receiver.delivered->Count() + kBatch * receiver.callsPerMessage;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) receiver.driver->Post(message);
    if (!receiver.delivered->WaitFor(expected, kPatience)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The receivers take turns (paired.h), each with a batch a turn while the others' threads sleep
// on their pending reads, once every receiver's read waits in its driver. Each iteration is a
// turn. A change of the machine's speed (another program's burst, the host moving a virtual
// processor) then falls on all of them alike.
std::optional<Turns> RunTurns(benchmark::State& state, std::initializer_list<Receiver> receivers) {
    std::vector<Turns::TimedSide> sides;
    for (const Receiver& receiver : receivers) {
        if (!receiver.driver->WaitUntilAllTaken(kPatience)) {
            state.SkipWithError("a receiver's read did not reach its driver");
            return std::nullopt;
        }
        sides.push_back([receiver] { return TimeBatch(receiver); });
    }
    Turns turns(std::move(sides));
    for (auto _ : state) {
        double seconds = 0;
        if (!turns.Run(&seconds)) {
            state.SkipWithError("messages were not delivered");
            return std::nullopt;
        }
        state.SetIterationTime(seconds);
    }
    return turns;
}

// A receiver's throughput against another's, from the turns.
double ThroughputRatio(const Turns& turns, size_t receiver, size_t against) {
    return turns.TimeRatio(against, receiver);
}

double MessagesPerSecond(const Turns& turns, size_t receiver) {
    return kBatch / turns.MedianSeconds(receiver);
}

// The bare loop copies each message out into a buffer of its own and counts it.
class BareOneThread {
public:
    explicit BareOneThread(NotificationChannel& channel)
        : loop_(channel.device, [this](const BYTE* message, DWORD length) {
              std::memcpy(copy_, message, std::min<DWORD>(length, sizeof copy_));
              benchmark::DoNotOptimize(copy_);
              delivered_.Add();
          }),
          receiver_{channel.driver.get(), &delivered_, 1} {}
    const Receiver& Get() const { return receiver_; }

private:
    DeliveryCounter delivered_;
    BYTE copy_[kMessageSize];
    BareNotificationLoop loop_;
    const Receiver receiver_;
};

// The second thread calls what the library's callback does: it counts the message.
class BareTwoThreads {
public:
    explicit BareTwoThreads(NotificationChannel& channel)
        : handOver_([this](const BYTE*, DWORD) { delivered_.Add(); }),
          loop_(channel.device,
                [this](const BYTE* message, DWORD length) { handOver_.Push(message, length); }),
          receiver_{channel.driver.get(), &delivered_, 1} {}
    const Receiver& Get() const { return receiver_; }

private:
    DeliveryCounter delivered_;
    BareHandOver handOver_;
    // Stopped before the hand-over it pushes into.
    BareNotificationLoop loop_;
    const Receiver receiver_;
};

class LibraryReceiver {
public:
    explicit LibraryReceiver(int handles)
        : registrations_(handles, CountDelivery, &delivered_),
          receiver_{&Machine().Driver(), &delivered_, handles} {}
    const Receiver& Get() const { return receiver_; }

private:
    DeliveryCounter delivered_;
    Registrations registrations_;
    const Receiver receiver_;
};

// The library with one registered handle, the bare loop and the bare hand-over, in turns.
void ThroughputTurns(benchmark::State& state) {
    LibraryReceiver library(1);
    BareOneThread bare(Machine().BareChannel(0));
    BareTwoThreads bareTwo(Machine().BareChannel(1));
    enum { kLibrary, kBare, kBareTwo };
    std::optional<Turns> turns = RunTurns(state, {library.Get(), bare.Get(), bareTwo.Get()});
    if (!turns) return;
    state.counters["one_thread"] = ThroughputRatio(*turns, kLibrary, kBare);
    state.counters["two_threads"] = ThroughputRatio(*turns, kLibrary, kBareTwo);
    state.counters["bare_two_threads_cost"] = ThroughputRatio(*turns, kBare, kBareTwo);
    state.counters["library_per_s"] = MessagesPerSecond(*turns, kLibrary);
    state.counters["bare_per_s"] = MessagesPerSecond(*turns, kBare);
    state.counters["bare_two_per_s"] = MessagesPerSecond(*turns, kBareTwo);
}

// The library with eight registered handles, each message reaching all eight, against the
// bare loop.
void EightHandlesTurns(benchmark::State& state) {
    LibraryReceiver library(8);
    BareOneThread bare(Machine().BareChannel(0));
    enum { kLibrary, kBare };
    std::optional<Turns> turns = RunTurns(state, {library.Get(), bare.Get()});
    if (!turns) return;
    state.counters["one_thread"] = ThroughputRatio(*turns, kLibrary, kBare);
    state.counters["library_per_s"] = MessagesPerSecond(*turns, kLibrary);
    state.counters["bare_per_s"] = MessagesPerSecond(*turns, kBare);
}

// Runs `post` after an idle gap, kLatencySamples times, and reports the median and 99th
// percentile of the time from just before it to the receiver's entry.
template <class Post>
void MeasureLatency(benchmark::State& state, EntryProbe& entered, Post post) {
    std::vector<double> samples;
    samples.reserve(kLatencySamples);
    for (auto _ : state) {
        for (int i = 0; i < kLatencySamples; ++i) {
            std::this_thread::sleep_for(kIdleGap);
            Clock::time_point postedAt = Clock::now();
            post();
            Clock::time_point enteredAt;
            if (!entered.WaitForEntry(kPatience, &enteredAt)) {
                state.SkipWithError("the receiver was not entered");
                return;
            }
            samples.push_back(std::chrono::duration<double, std::micro>(enteredAt - postedAt).count());
        }
    }
    state.counters["p50_us"] = Percentile(samples, 50);
    state.counters["p99_us"] = Percentile(samples, 99);
}

void PostOneMessage() { Machine().Driver().Post(MakeMessage()); }

void BareLatency(benchmark::State& state) {
    EntryProbe entered;
    BareNotificationLoop loop(Machine().BareDevice(), [&](const BYTE*, DWORD) { entered.Enter(); });
    MeasureLatency(state, entered, PostOneMessage);
}

void BareTwoThreadLatency(benchmark::State& state) {
    EntryProbe entered;
    BareHandOver handOver([&](const BYTE*, DWORD) { entered.Enter(); });
    BareNotificationLoop loop(Machine().BareDevice(), [&](const BYTE* message, DWORD length) {
        handOver.Push(message, length);
    });
    MeasureLatency(state, entered, PostOneMessage);
}

void LibraryLatency(benchmark::State& state) {
    EntryProbe entered;
    Registrations registration(1, ReportEntry, &entered);
    MeasureLatency(state, entered, PostOneMessage);
}

// A callback that holds on to the first message it gets until released, so that everything
// posted after it stays queued in the library.
class BlockingReceiver {
public:
    static void WINAPI Callback(void*, void* context) {
        static_cast<BlockingReceiver*>(context)->Receive();
    }
    bool WaitUntilBlocked() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] { return blocked_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    DeliveryCounter& Delivered() { return delivered_; }

private:
    void Receive() {
        {
            std::unique_lock<std::mutex> guard(lock_);
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
        }
        delivered_.Add();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool released_ = false;
    DeliveryCounter delivered_;
};

void QueuedMessageMemory(benchmark::State& state) {
    BlockingReceiver receiver;
    Registrations registration(1, BlockingReceiver::Callback, &receiver);
    BenchDriver& driver = Machine().Driver();
    const Message message = MakeMessage();
    for (auto _ : state) {
        driver.Post(message);
        if (!receiver.WaitUntilBlocked() || !driver.WaitUntilAllTaken(kPatience)) {
            state.SkipWithError("the first message did not reach the callback");
            break;
        }
        size_t before = sim::Snapshot().heapBytes;
        driver.Post(message, kQueuedMessages);
        bool allQueued = driver.WaitUntilAllTaken(kPatience);
        size_t after = sim::Snapshot().heapBytes;
        receiver.Release();
        if (!allQueued || !receiver.Delivered().WaitFor(kQueuedMessages + 1, kPatience)) {
            state.SkipWithError("the queued messages were not delivered");
            break;
        }
        state.counters["bytes_per_message"] =
            static_cast<double>(after - before) / static_cast<double>(kQueuedMessages);
    }
}

}  // namespace

void RegisterNotificationBenchmarks() {
    auto throughput = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->MinTime(0.3)->Repetitions(5)->UseManualTime();
    };
    throughput("notify_throughput", ThroughputTurns);
    throughput("notify_throughput_8", EightHandlesTurns);
    auto latency = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->Iterations(1)->Repetitions(5)->UseRealTime();
    };
    latency("notify_latency_bare", BareLatency);
    latency("notify_latency_bare_two_threads", BareTwoThreadLatency);
    latency("notify_latency_library", LibraryLatency);
    benchmark::RegisterBenchmark("queued_message_memory", QueuedMessageMemory)
        ->Iterations(1)
        ->UseRealTime();
}

}  // namespace bench
