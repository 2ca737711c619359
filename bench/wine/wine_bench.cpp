// The benchmarks under Wine: the real quarnfdapi.dll, loaded by a 32-bit host under WOW64,
// against the kernel stand-in, each figure paired with the bare Win32 sequence a host would write
// in its place, in one run. Every figure is the median over rounds of a ratio measured within one
// round, the sides in turn; it is printed as `NAME ratio VALUE` with the spread over the rounds,
// then held to its target. Exits with 1 when a target is missed, 2 when the run cannot be made.
//
// usage: quarnfd_wine_bench.exe [ROUNDS]   (5 when left out, at least 1)
#include "bare_platform.h"
#include "crew.h"
#include "library_side.h"
#include "message.h"
#include "paired.h"
#include "probes.h"
#include "statistics.h"
#include "targets.h"

#include "core/driver_contract.h"
#include "kdriver/test_control.h"
#include "kdriver/standin_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;
namespace standin = quarnfd::standin;
using std::chrono::milliseconds;

constexpr int kDefaultRounds = 5;
constexpr milliseconds kPatience{30000};  // a receiver that has not answered by then is broken

// The stand-in's test-only control device, opened for synchronous requests: a request the
// stand-in holds keeps the caller waiting until it completes.
class StandinControl {
public:
    StandinControl() {
        device_ = CreateFileW(standin::kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        if (device_ == INVALID_HANDLE_VALUE) Die("CreateFileW of the stand-in's control device", GetLastError());
    }
    ~StandinControl() { CloseHandle(device_); }
    StandinControl(const StandinControl&) = delete;
    StandinControl& operator=(const StandinControl&) = delete;

    void Reset() { Control("IOCTL_STANDIN_RESET", standin::IOCTL_STANDIN_RESET, nullptr, 0); }
    void Post(const Message& message) {
        Control("IOCTL_STANDIN_POST_MESSAGE", standin::IOCTL_STANDIN_POST_MESSAGE,
                message.data(), message.size());
    }
    // `count` copies in one request.
    void Post(const Message& message, uint32_t count) {
        BYTE request[sizeof count + kMessageSize];
        std::memcpy(request, &count, sizeof count);
        std::memcpy(request + sizeof count, message.data(), message.size());
        Control("IOCTL_STANDIN_POST_MESSAGES", standin::IOCTL_STANDIN_POST_MESSAGES, request,
                sizeof request);
    }
    // Returns once a notification read is pending in the stand-in.
    void WaitForRead() {
        Control("IOCTL_STANDIN_WAIT_FOR_READ", standin::IOCTL_STANDIN_WAIT_FOR_READ, nullptr, 0);
    }

private:
    void Control(const char* what, DWORD code, const void* input, size_t length) {
        DWORD returned = 0;
        if (!DeviceIoControl(device_, code, const_cast<void*>(input), static_cast<DWORD>(length),
                             nullptr, 0, &returned, nullptr))
            Die(what, GetLastError());
    }

    HANDLE device_;
};

StandinControl* g_control = nullptr;
HANDLE g_bareDevice = nullptr;

// ---- Figures ----------------------------------------------------------------------------

// One figure's ratio in each round.
struct Figure {
    const char* name;
    Bound bound;
    double target;
    std::vector<double> rounds;
};

class Figures {
public:
    Figure& Add(const char* name, Bound bound, double target) {
        figures_.push_back(std::make_unique<Figure>(Figure{name, bound, target, {}}));
        return *figures_.back();
    }
    // Prints each figure's median over the rounds, with the spread, then the verdicts; returns
    // how many missed their target.
    int Report() const {
        std::string verdicts;
        int missed = 0;
        std::printf("\n");
        for (const auto& figure : figures_) {
            const auto [low, high] = std::minmax_element(figure->rounds.begin(), figure->rounds.end());
            if (!ReportFigure(figure->name, "ratio", Median(figure->rounds), figure->bound,
                              figure->target, &verdicts))
                ++missed;
            std::printf("  (%zu rounds, from %.3f to %.3f)\n", figure->rounds.size(), *low, *high);
        }
        std::printf("\ntargets:\n%s", verdicts.c_str());
        return missed;
    }

private:
    std::vector<std::unique_ptr<Figure>> figures_;
};

// ---- Requests ---------------------------------------------------------------------------

constexpr int kRequestPairs = 40;  // pairs of blocks per round

// The paired ratio library / bare of one round, from `threads` threads at once.
double RequestRound(int threads, size_t perBlock) {
    Crew crew(threads);
    const LibraryHandles handles = OpenHandles(threads);
    const Side bare = BareVersionSide(g_bareDevice);
    const Side library = LibraryVersionSide(handles);
    PairedBlocks blocks(crew, perBlock, bare, library);
    for (int pair = 0; pair < kRequestPairs; ++pair) blocks.RunPair();
    if (blocks.Failure() != ERROR_SUCCESS) Die("a version request", blocks.Failure());
    return blocks.Ratio();
}

// ---- Notifications ----------------------------------------------------------------------

// Each round measures every receiver in turn, in this many short turns, so that the machine's
// drift falls on all of them alike; a throughput ratio is taken within each turn.
constexpr int kTurnsPerRound = 6;
constexpr uint32_t kPrepostedMessages = 250;  // per turn
constexpr int kOneAtATimeMessages = 100;      // per turn
constexpr int kLatencySamples = 60;           // per turn
constexpr std::chrono::microseconds kIdleGap{200};  // lets every thread fall asleep first

// The three receivers of the driver's messages, each for the length of a measurement: its
// threads run and its read is pending from construction to destruction.
enum class Receiver { Library, BareOneThread, BareTwoThreads };

class Reception {
public:
    // `count` counts every message the receiver calls its callback with; `entered`, when set,
    // takes the moment of each call instead.
    Reception(Receiver receiver, DeliveryCounter* count, EntryProbe* entered) {
        MessageTaker call = [count, entered](const BYTE*, DWORD) {
            if (entered != nullptr) {
                entered->Enter();
            } else {
                count->Add();
            }
        };
        switch (receiver) {
        case Receiver::Library:
            registration_ = entered != nullptr
                                ? std::make_unique<Registrations>(1, ReportEntry, entered)
                                : std::make_unique<Registrations>(1, CountDelivery, count);
            break;
        case Receiver::BareOneThread:
            // The loop copies each message out of its read buffer, as a callback may keep it.
            loop_ = std::make_unique<BareNotificationLoop>(
                g_bareDevice, [call, this](const BYTE* message, DWORD length) {
                    std::memcpy(copy_, message, std::min<DWORD>(length, sizeof copy_));
                    call(copy_, length);
                });
            break;
        case Receiver::BareTwoThreads:
            handOver_ = std::make_unique<BareHandOver>(call);
            loop_ = std::make_unique<BareNotificationLoop>(
                g_bareDevice,
                [this](const BYTE* message, DWORD length) { handOver_->Push(message, length); });
            break;
        }
        g_control->WaitForRead();
    }

private:
    BYTE copy_[kMessageSize];
    std::unique_ptr<Registrations> registration_;
    // The loop, which pushes into the hand-over, is stopped before it.
    std::unique_ptr<BareHandOver> handOver_;
    std::unique_ptr<BareNotificationLoop> loop_;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void MustReach(DeliveryCounter& delivered, uint64_t total) {
    if (!delivered.WaitFor(total, kPatience)) Die("the delivery of the posted messages", ERROR_TIMEOUT);
}

// Messages per second from posting them all in one request to the last call.
double PrepostedThroughput(Receiver receiver) {
    DeliveryCounter delivered;
    Reception reception(receiver, &delivered, nullptr);
    const Clock::time_point start = Clock::now();
    g_control->Post(MakeMessage(), kPrepostedMessages);
    MustReach(delivered, kPrepostedMessages);
    return kPrepostedMessages / Seconds(start, Clock::now());
}

// Messages per second when each is posted only once the receiver's read waits for it.
double OneAtATimeThroughput(Receiver receiver) {
    DeliveryCounter delivered;
    Reception reception(receiver, &delivered, nullptr);
    const Message message = MakeMessage();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kOneAtATimeMessages; ++i) {
        g_control->WaitForRead();
        g_control->Post(message);
    }
    MustReach(delivered, kOneAtATimeMessages);
    return kOneAtATimeMessages / Seconds(start, Clock::now());
}

// From just before the post to the call, each message posted to a waiting read after an idle
// gap; appends one sample per message, in microseconds.
void PostToCall(Receiver receiver, std::vector<double>* samples) {
    EntryProbe entered;
    Reception reception(receiver, nullptr, &entered);
    const Message message = MakeMessage();
    for (int i = 0; i < kLatencySamples; ++i) {
        g_control->WaitForRead();
        const Clock::time_point idleUntil = Clock::now() + kIdleGap;
        while (Clock::now() < idleUntil) {
        }
        const Clock::time_point postedAt = Clock::now();
        g_control->Post(message);
        Clock::time_point enteredAt;
        if (!entered.WaitForEntry(kPatience, &enteredAt)) Die("the call for a posted message", ERROR_TIMEOUT);
        samples->push_back(std::chrono::duration<double, std::micro>(enteredAt - postedAt).count());
    }
}

// One round of each notification measurement, the receivers in an order that turns from round
// to round.
struct NotificationFigures {
    Figure& preposted;
    Figure& prepostedTwoThreads;
    Figure& oneAtATime;
    Figure& oneAtATimeTwoThreads;
    Figure& latencyP50;
    Figure& latencyP99;
    Figure& latencyP99OneThread;
};

void NotificationRound(int round, NotificationFigures& figures) {
    constexpr int kLibrary = static_cast<int>(Receiver::Library);
    constexpr int kOne = static_cast<int>(Receiver::BareOneThread);
    constexpr int kTwo = static_cast<int>(Receiver::BareTwoThreads);
    Receiver order[] = {Receiver::Library, Receiver::BareOneThread, Receiver::BareTwoThreads};
    std::rotate(order, order + round % 3, order + 3);
    std::vector<double> preposted[3], oneAtATime[3], latency[3];
    std::vector<double> prepostedOne, prepostedTwo, oneAtATimeOne, oneAtATimeTwo;
    for (int turn = 0; turn < kTurnsPerRound; ++turn) {
        std::rotate(order, order + 1, order + 3);
        for (Receiver receiver : order) {
            const int side = static_cast<int>(receiver);
            preposted[side].push_back(PrepostedThroughput(receiver));
            oneAtATime[side].push_back(OneAtATimeThroughput(receiver));
            PostToCall(receiver, &latency[side]);
        }
        prepostedOne.push_back(preposted[kLibrary].back() / preposted[kOne].back());
        prepostedTwo.push_back(preposted[kLibrary].back() / preposted[kTwo].back());
        oneAtATimeOne.push_back(oneAtATime[kLibrary].back() / oneAtATime[kOne].back());
        oneAtATimeTwo.push_back(oneAtATime[kLibrary].back() / oneAtATime[kTwo].back());
    }
    figures.preposted.rounds.push_back(Median(prepostedOne));
    figures.prepostedTwoThreads.rounds.push_back(Median(prepostedTwo));
    figures.oneAtATime.rounds.push_back(Median(oneAtATimeOne));
    figures.oneAtATimeTwoThreads.rounds.push_back(Median(oneAtATimeTwo));
    double p50[3], p99[3];
    for (int side = 0; side < 3; ++side) {
        p50[side] = Percentile(latency[side], 50);
        p99[side] = Percentile(latency[side], 99);
    }
    figures.latencyP50.rounds.push_back(p50[kLibrary] / p50[kTwo]);
    figures.latencyP99.rounds.push_back(p99[kLibrary] / p99[kTwo]);
    figures.latencyP99OneThread.rounds.push_back(p99[kLibrary] / p99[kOne]);
    std::printf("round %d: pre-posted %.0f / %.0f / %.0f, one at a time %.0f / %.0f / %.0f "
                "messages/s (medians of %d turns); p50 %.0f / %.0f / %.0f us, p99 %.0f / %.0f / "
                "%.0f us (library / bare one thread / bare two threads)\n",
                round + 1, Median(preposted[kLibrary]), Median(preposted[kOne]),
                Median(preposted[kTwo]), Median(oneAtATime[kLibrary]), Median(oneAtATime[kOne]),
                Median(oneAtATime[kTwo]), kTurnsPerRound, p50[kLibrary], p50[kOne], p50[kTwo],
                p99[kLibrary], p99[kOne], p99[kTwo]);
    std::fflush(stdout);
}

int RunBenchmarks(int rounds) {
    Figures figures;
    Figure& request = figures.Add("wine_request", Bound::AtMost, 1.03);
    struct Parallel {
        int threads;
        Figure& figure;
    };
    std::vector<Parallel> parallel = {
        {1, figures.Add("wine_parallel_1", Bound::AtLeast, 0.95)},
        {2, figures.Add("wine_parallel_2", Bound::AtLeast, 0.95)},
        {4, figures.Add("wine_parallel_4", Bound::AtLeast, 0.95)},
        {8, figures.Add("wine_parallel_8", Bound::AtLeast, 0.95)},
    };
    NotificationFigures notification = {
        figures.Add("wine_notify_preposted", Bound::AtLeast, 0.90),
        figures.Add("wine_notify_preposted_two_threads", Bound::AtLeast, 1.00),
        figures.Add("wine_notify_one_at_a_time", Bound::AtLeast, 0.90),
        figures.Add("wine_notify_one_at_a_time_two_threads", Bound::AtLeast, 1.00),
        figures.Add("wine_notify_latency_p50", Bound::None, 0),
        figures.Add("wine_notify_latency_p99", Bound::AtMost, 1.20),
        figures.Add("wine_notify_latency_p99_one_thread", Bound::None, 0),
    };
    for (int round = 0; round < rounds; ++round) {
        request.rounds.push_back(RequestRound(1, 20));
        // A throughput: library / bare is bare time over library time.
        for (Parallel& each : parallel) each.figure.rounds.push_back(1 / RequestRound(each.threads, 10));
        std::printf("round %d: request %.3f, parallel %.3f %.3f %.3f %.3f\n", round + 1,
                    request.rounds.back(), parallel[0].figure.rounds.back(),
                    parallel[1].figure.rounds.back(), parallel[2].figure.rounds.back(),
                    parallel[3].figure.rounds.back());
        NotificationRound(round, notification);
    }
    return figures.Report();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: quarnfd_wine_bench.exe [ROUNDS]   (ROUNDS at least 1)\n");
        return 2;
    }
    quarnfd::standin::Service service;
    if (!service.Start()) return 2;
    int missed;
    {
        StandinControl control;
        control.Reset();
        g_control = &control;
        g_bareDevice = OpenControlDevice();
        if (DWORD status = OvixInitialize(); status != ERROR_SUCCESS) Die("OvixInitialize", status);
        missed = RunBenchmarks(rounds);
        OvixShutdown();
        CloseHandle(g_bareDevice);
        g_control = nullptr;
    }
    service.Stop();
    if (missed != 0) std::printf("%d figure(s) missed their target\n", missed);
    return missed == 0 ? 0 : 1;
}
