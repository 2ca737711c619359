// The road of a notification: from the driver completing a read with a message to the host's
// callback, against a bare loop that keeps one read pending and copies each message out.
#include "bare_platform.h"
#include "bench_machine.h"
#include "benchmarks.h"
#include "library_side.h"
#include "message.h"
#include "statistics.h"

#include <win32emu/sim.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

using std::chrono::milliseconds;

constexpr size_t kBatch = 1000;              // messages per timed iteration of the throughput
constexpr int kLatencySamples = 2000;
constexpr std::chrono::microseconds kIdleGap{200};  // lets every thread fall asleep between samples
constexpr size_t kQueuedMessages = 100000;
constexpr milliseconds kPatience{30000};     // a receiver that has not answered by then is broken

// Posts batches of messages and waits until each has reached every receiver.
void PostBatches(benchmark::State& state, DeliveryCounter& delivered, int receivers) {
    const Message message = MakeMessage();
    uint64_t expected = delivered.Count();
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) Machine().Driver().Post(message);
        expected += kBatch * receivers;
        if (!delivered.WaitFor(expected, kPatience)) {
            state.SkipWithError("messages were not delivered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The bare loop copies each message out into a buffer of its own and counts it.
void BareThroughput(benchmark::State& state) {
    DeliveryCounter delivered;
    BYTE copy[kMessageSize];
    BareNotificationLoop loop(Machine().BareDevice(), [&](const BYTE* message, DWORD length) {
        std::memcpy(copy, message, std::min<DWORD>(length, sizeof copy));
        benchmark::DoNotOptimize(copy);
        delivered.Add();
    });
    PostBatches(state, delivered, 1);
}

// The second thread calls what the library's callback does: it counts the message.
void BareTwoThreadThroughput(benchmark::State& state) {
    DeliveryCounter delivered;
    BareHandOver handOver([&](const BYTE*, DWORD) { delivered.Add(); });
    BareNotificationLoop loop(Machine().BareDevice(), [&](const BYTE* message, DWORD length) {
        handOver.Push(message, length);
    });
    PostBatches(state, delivered, 1);
}

void LibraryThroughput(benchmark::State& state, int handles) {
    DeliveryCounter delivered;
    Registrations registrations(handles, CountDelivery, &delivered);
    PostBatches(state, delivered, handles);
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
        benchmark::RegisterBenchmark(name, body)
            ->MinTime(0.1)
            ->Repetitions(7)
            ->UseRealTime();
    };
    throughput("notify_throughput_bare", BareThroughput);
    throughput("notify_throughput_bare_two_threads", BareTwoThreadThroughput);
    throughput("notify_throughput_library_1",
               [](benchmark::State& state) { LibraryThroughput(state, 1); });
    throughput("notify_throughput_library_8",
               [](benchmark::State& state) { LibraryThroughput(state, 8); });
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
