// Registration with messages flowing, withdrawal, the last close and shutdown with threads
// running, with every allocation and platform call failing in turn, on the host thread and on
// each notification thread.
//
// Each thread's calls are counted on their own. To make each thread's work the same from run to
// run, messages go one at a time: a message is posted only once the reader has a read pending,
// and the next step waits until every handle registered has it (or, with a fault, it is known to
// be lost: the reader has its next read out and the dispatcher is idle) and the dispatcher has
// found both queues empty (both events reset). Before a step that stops the threads the same
// holds, so the stop always finds the reader waiting on a pending read and the dispatcher waiting
// on its events. No wait depends on timing but for its bound.
#include "fault_sweep.h"

#include "core/driver_contract.h"
#include "core/library_state.h"
#include "notify/message_queue.h"
#include <quarnfdapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using faults::Point;
using faults::Run;
using quarnfd::Bytes;
using quarnfd::StandInDriver;
using std::chrono::milliseconds;

// Every wait of a run is bounded; a run that needs this long has already gone wrong.
constexpr milliseconds kPatience{5000};

struct Receiver {
    explicit Receiver(const char* name) : name(name) {}

    const char* name;
    std::vector<Bytes> expected;  // what it must receive
    std::vector<Bytes> received;
    // Called inside the first delivery, on the dispatcher thread; its status is kept.
    std::function<DWORD()> onFirstReceipt;
    DWORD firstReceiptStatus = 0;
};

std::mutex g_lock;

void WINAPI Receive(void* message, void* context) {
    DWORD length;
    std::memcpy(&length, message, sizeof length);  // the stand-in's messages carry their length
    const BYTE* bytes = static_cast<const BYTE*>(message);
    auto* receiver = static_cast<Receiver*>(context);
    std::function<DWORD()> onReceipt;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        receiver->received.emplace_back(bytes, bytes + length);
        if (receiver->received.size() == 1) onReceipt = receiver->onFirstReceipt;
    }
    if (onReceipt) receiver->firstReceiptStatus = onReceipt();
}

// The reader drops a message when its copy or its queue node cannot be had, when the queue
// refuses it because its event cannot be set, when the read's result cannot be read, or when the
// wait for it fails; nothing else loses one.
bool MayDropAMessage(const Point& point) {
    if (point.thread == 0) return false;
    return point.function == faults::kHeapAllocation || point.function == "SetEvent" ||
           point.function == "GetOverlappedResult" || point.function == "WaitForMultipleObjects";
}

// Every message in `received` is in `expected`, in the same order, whole; `missing` at most are
// not there.
::testing::AssertionResult ReceivedInOrder(const Receiver& receiver, size_t missing) {
    size_t next = 0;
    for (const Bytes& message : receiver.received) {
        while (next < receiver.expected.size() && receiver.expected[next] != message) ++next;
        if (next == receiver.expected.size())
            return ::testing::AssertionFailure()
                   << receiver.name << " received a message it should not, out of order, twice "
                                       "or changed";
        ++next;
    }
    if (receiver.received.size() + missing < receiver.expected.size())
        return ::testing::AssertionFailure()
               << receiver.name << " received " << receiver.received.size() << " of "
               << receiver.expected.size() << " messages";
    return ::testing::AssertionSuccess();
}

class NotificationScenario : public faults::Scenario {
protected:
    void CheckOutcome(const Run& run) override {
        size_t missing = run.point() != nullptr && MayDropAMessage(*run.point()) ? 1 : 0;
        const std::string with = run.WithPoint();
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Receiver* receiver : {&a_, &b_}) {
            EXPECT_TRUE(ReceivedInOrder(*receiver, missing)) << with;
            EXPECT_EQ(receiver->firstReceiptStatus, 0u)
                << receiver->name << "'s call from its callback" << with;
        }
        EXPECT_LE(run_->driver().MostPendingReads(), 1u) << "two reads at once" << with;
        if (run.point() == nullptr) {
            EXPECT_EQ(run_->driver().StartCount(), run_->driver().StopCount())
                << "every start request is matched by a stop request";
        }
    }

    // Starts the library, first step of every scenario; the steps after it play on `run`.
    bool Start(Run& run) {
        run_ = &run;
        return run.Step("OvixInitialize", 0, OvixInitialize, faults::StartUpRule);
    }

    bool Open(const char* step, void** handle) {
        return run_->Step(step, 0, [handle] { return OvixOpenHandle(handle); });
    }

    bool Register(const char* step, void* handle, DWORD mask, Receiver& receiver,
                  DWORD previous) {
        return run_->Step(step, 0, [&, handle, mask, previous] {
            DWORD before = 0xFFFFFFFF;
            DWORD status = OvixRegisterNotification(handle, mask, Receive, &receiver, &before);
            EXPECT_EQ(before, status == 0 ? previous : 0xFFFFFFFF)
                << step << ": the previous mask is written on success only";
            return status;
        });
    }

    bool Withdraw(const char* step, void* handle, bool stops) {
        if (stops) Settle();
        return run_->Step(step, 0, [handle] {
            return OvixRegisterNotification(handle, 0, nullptr, nullptr, nullptr);
        });
    }

    bool Close(const char* step, void* handle, bool stops) {
        if (stops) Settle();
        return run_->Step(step, 0, [handle] { return OvixCloseHandle(handle); });
    }

    bool Shutdown(bool threadsRun) {
        if (threadsRun) Settle();
        return run_->Step("OvixShutdown", 0, OvixShutdown);
    }

    // Posts a message once the reader waits for one, and waits until every receiver given has it
    // or it is lost, and the dispatcher is idle again.
    void Post(DWORD messageClass, size_t length, std::initializer_list<Receiver*> receivers,
              bool stopsTheThreads = false) {
        Bytes message = StandInDriver::MakeMessage(messageClass, length);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            for (Receiver* receiver : receivers) receiver->expected.push_back(message);
        }
        run_->driver().WaitForPendingRead(kPatience);
        run_->driver().QueueMessage(message);
        Eventually([&] { return Received(message, receivers) || Settled(); });
        // A lost message never reaches the callback that would have stopped the threads.
        if (stopsTheThreads && Received(message, receivers)) {
            WaitUntilTheThreadsEnd();
        } else {
            Eventually([] { return DispatcherIdle(); });
        }
    }

    // A callback stopped the threads from the dispatcher: the reader has ended, and the
    // dispatcher ends once its delivery is over.
    void WaitUntilTheThreadsEnd() {
        Eventually([] { return sim::Snapshot().runningThreads == 0; });
    }

    // The reader waits on a pending read and the dispatcher on its events.
    void Settle() {
        run_->driver().WaitForPendingRead(kPatience);
        Eventually([] { return DispatcherIdle(); });
    }

    Run* run_ = nullptr;
    Receiver a_{"A"};
    Receiver b_{"B"};

private:
    static bool Received(const Bytes& message, std::initializer_list<Receiver*> receivers) {
        std::lock_guard<std::mutex> guard(g_lock);
        return std::all_of(receivers.begin(), receivers.end(), [&](Receiver* receiver) {
            return !receiver->received.empty() && receiver->received.back() == message;
        });
    }

    // A pop that finds its queue empty resets that queue's event; both reset means the
    // dispatcher has delivered everything it took and waits (or is about to).
    static bool DispatcherIdle() {
        return !sim::IsSignalled(quarnfd::g_state.generalQueue->GetEvent()) &&
               !sim::IsSignalled(quarnfd::g_state.class4Queue->GetEvent());
    }

    // The driver has handed out every message and the reader has its next read out, so it has
    // queued or dropped the last one; the dispatcher has delivered whatever was queued.
    bool Settled() const {
        return run_->driver().QueuedMessageCount() == 0 &&
               run_->driver().WaitForPendingRead(milliseconds(0)) && DispatcherIdle();
    }

    template <class Done>
    static void Eventually(Done&& done) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
    }
};

// Two handles register, the reader's first read fails at once (it pauses before the next),
// messages of several classes and sizes flow (one grows the read buffer), one registration is
// renewed, one withdrawn without a stop and the other with one; a new registration starts the
// threads afresh; closing the unregistered handle keeps them, closing the last one stops them.
class RegistrationLifecycle : public NotificationScenario {
public:
    void Arrange(StandInDriver& driver) override {
        quarnfd::ScriptedAnswer failure;
        failure.status = ERROR_GEN_FAILURE;
        driver.QueueAnswer(quarnfd::IOCTL_OVIX_READ_NOTIFICATION, failure);
    }

    void Play(Run& run) override {
        if (!Start(run)) return;
        void* a = nullptr;
        void* b = nullptr;
        if (!Open("OvixOpenHandle A", &a) || !Open("OvixOpenHandle B", &b)) return;
        if (!Register("register A", a, 1, a_, 0)) return;
        if (!Register("register B", b, 2, b_, 0)) return;
        Post(0, 32, {&a_, &b_});
        Post(4, 100, {&a_, &b_});
        Post(9, 3000, {&a_, &b_});
        if (!Register("register A again", a, 4, a_, 1)) return;
        if (!Withdraw("withdraw B", b, false)) return;
        Post(1, 40, {&a_});
        if (!Withdraw("withdraw A, the last", a, true)) return;
        if (!Register("register B anew", b, 1, b_, 0)) return;
        Post(2, 64, {&b_});
        if (!Close("close A", a, false)) return;
        Post(3, 48, {&b_});
        if (!Close("close B, the last", b, true)) return;
        Shutdown(false);
    }
};

TEST(FaultSweep, RegistrationWithdrawalAndLastClose) {
    faults::SweepEveryPoint<RegistrationLifecycle>("registration, withdrawal and last close");
}

// Callbacks stop the threads from the dispatcher thread itself: one withdraws the last
// registration while another handle stays open, a later one closes the last handle. Each next
// start, and the shutdown, waits for the dispatcher that stopped itself.
class CallbackStopsTheThreads : public NotificationScenario {
public:
    void Play(Run& run) override {
        if (!Start(run)) return;
        void* a = nullptr;
        void* b = nullptr;
        if (!Open("OvixOpenHandle A", &a) || !Open("OvixOpenHandle B", &b)) return;
        a_.onFirstReceipt = [a] { return OvixRegisterNotification(a, 0, nullptr, nullptr, nullptr); };
        b_.onFirstReceipt = [b] { return OvixCloseHandle(b); };
        if (!Register("register A", a, 1, a_, 0)) return;
        Post(0, 32, {&a_}, true);
        if (!Register("register B", b, 1, b_, 0)) return;
        if (!Close("close A", a, false)) return;
        Post(4, 32, {&b_}, true);
        Shutdown(false);
    }
};

TEST(FaultSweep, CallbackStopsTheThreads) {
    faults::SweepEveryPoint<CallbackStopsTheThreads>(
        "callbacks that withdraw the last registration and close the last handle");
}

// Shutdown stops running threads and frees a registered handle.
class ShutdownWithThreadsRunning : public NotificationScenario {
public:
    void Play(Run& run) override {
        if (!Start(run)) return;
        void* a = nullptr;
        if (!Open("OvixOpenHandle", &a)) return;
        if (!Register("register", a, 1, a_, 0)) return;
        Post(7, 32, {&a_});
        Shutdown(true);
    }
};

TEST(FaultSweep, ShutdownWithThreadsRunning) {
    faults::SweepEveryPoint<ShutdownWithThreadsRunning>("shutdown with threads running");
}

}  // namespace
