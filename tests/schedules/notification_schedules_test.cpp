// The notification life cycle in its hard forms, each under thousands of controlled schedules.
// After every schedule: each call returned what it must, every handle the scenario registered
// is served by running threads and gets a probe message once, no message reached a handle twice,
// no dispatcher delivered after the stop that ended it returned (nor anything after the
// shutdown), every thread was joined and nothing is left alive.
#include "schedules/schedule_explorer.h"

#include "core/driver_contract.h"
#include "core/library_state.h"

#include <gtest/gtest.h>
#include <quarnfdapi.h>

#include <string>

namespace schedules {

namespace {

// Whether the move of a first delivery has begun, and whether it has returned.
struct FirstMove {
    bool begun = false;
    bool done = false;
};

// Runs `move` inside the first delivery to `listener` only.
void OnFirstDelivery(Listener& listener, std::function<void(Listener&)> move, FirstMove* state) {
    listener.onDelivery = [move = std::move(move), state](Listener& self, DWORD) {
        if (state->begun) return;
        state->begun = true;
        move(self);
        state->done = true;
    };
}

void ExpectRegistered(ScheduleWorld& world, Listener& listener) {
    world.ExpectStatus(world.Register(listener), ERROR_SUCCESS, "registration", listener);
}
void ExpectWithdrawn(ScheduleWorld& world, Listener& listener) {
    world.ExpectStatus(world.Withdraw(listener), ERROR_SUCCESS, "withdrawal", listener);
}
void ExpectClosed(ScheduleWorld& world, Listener& listener) {
    world.ExpectStatus(world.Close(listener), ERROR_SUCCESS, "close", listener);
}

// Two registrations race the withdrawal of the only registration before them, so that they may
// meet the stop it makes while it is under way.
TEST(NotificationSchedules, TwoRegistrationsRaceAWithdrawal) {
    ExploreSchedules([](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        Listener& c = w.Open(3);
        ExpectRegistered(w, a);
        w.Post(1);
        w.Host([&] { ExpectRegistered(w, b); });
        w.Host([&] { ExpectRegistered(w, c); });
        w.Host([&] { ExpectWithdrawn(w, a); });
        w.Post(2);
        w.JoinHosts();
        w.ExpectRegisteredHandlesServed();
    });
}

// The last open handle is closed while its messages are being delivered, and another thread
// opens and registers a new one meanwhile.
TEST(NotificationSchedules, LastHandleClosedDuringADelivery) {
    ExploreSchedules([](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        ExpectRegistered(w, a);
        w.Post(1);
        w.Post(2);
        w.Host([&] { ExpectClosed(w, a); });
        w.Host([&] { ExpectRegistered(w, w.Open(2)); });
        w.JoinHosts();
        w.ExpectRegisteredHandlesServed();
    });
}

enum class CallbackMove { Withdraw, Close, WithdrawAndRegisterAgain };
enum class HostMove { RegisterAnother, CloseAnother };

// The only registered handle's callback withdraws it, closes it, or withdraws and registers it
// again, while a host thread registers or closes another handle.
void CallbackMovesWhileAHostMoves(CallbackMove callbackMove, HostMove hostMove) {
    ExploreSchedules([=](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        if (hostMove == HostMove::CloseAnother) ExpectRegistered(w, b);
        FirstMove moved;
        OnFirstDelivery(a, [&](Listener& self) {
            switch (callbackMove) {
                case CallbackMove::Withdraw: ExpectWithdrawn(w, self); break;
                case CallbackMove::Close: ExpectClosed(w, self); break;
                case CallbackMove::WithdrawAndRegisterAgain:
                    ExpectWithdrawn(w, self);
                    ExpectRegistered(w, self);
                    break;
            }
        }, &moved);
        w.Post(1);
        w.Host([&] {
            if (hostMove == HostMove::RegisterAnother)
                ExpectRegistered(w, b);
            else
                ExpectClosed(w, b);
        });
        w.Post(2);
        w.JoinHosts();
        w.AwaitDeliveries([&] { return moved.done; }, "the first message reaching handle 1");
        w.ExpectRegisteredHandlesServed();
    });
}

struct MovesCase {
    const char* name;
    CallbackMove callbackMove;
    HostMove hostMove;
};

class CallbackMoves : public ::testing::TestWithParam<MovesCase> {};

TEST_P(CallbackMoves, Callback) {
    CallbackMovesWhileAHostMoves(GetParam().callbackMove, GetParam().hostMove);
}

// RegistersAgainWhileAHostRegisters: the host thread may be waiting for the dispatcher that
// retired itself; nothing stops, and the callback's registration must not be refused.
INSTANTIATE_TEST_SUITE_P(
    NotificationSchedules, CallbackMoves,
    ::testing::Values(
        MovesCase{"WithdrawsWhileAHostRegisters", CallbackMove::Withdraw, HostMove::RegisterAnother},
        MovesCase{"WithdrawsWhileAHostCloses", CallbackMove::Withdraw, HostMove::CloseAnother},
        MovesCase{"ClosesWhileAHostRegisters", CallbackMove::Close, HostMove::RegisterAnother},
        MovesCase{"ClosesWhileAHostCloses", CallbackMove::Close, HostMove::CloseAnother},
        MovesCase{"RegistersAgainWhileAHostRegisters", CallbackMove::WithdrawAndRegisterAgain,
                  HostMove::RegisterAnother},
        MovesCase{"RegistersAgainWhileAHostCloses", CallbackMove::WithdrawAndRegisterAgain,
                  HostMove::CloseAnother}),
    [](const ::testing::TestParamInfo<MovesCase>& info) { return info.param.name; });

// As above, and the next start request fails: whichever registration has to send it returns its
// status and changes nothing, and a dispatcher that retired itself stays retired.
TEST(NotificationSchedules, CallbackRegistersAgainWhileAHostRegistersAndAStartFails) {
    constexpr DWORD kStartFailure = ERROR_NOT_READY;
    ExploreSchedules([](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        quarnfd::ScriptedAnswer failure;
        failure.status = kStartFailure;
        w.driver->QueueAnswer(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS, failure);
        auto expectRegisteredOrRefused = [&w](Listener& listener) {
            DWORD status = w.Register(listener);
            w.Expect(status == ERROR_SUCCESS || status == kStartFailure,
                     "registration of handle " + std::to_string(listener.id) + " returned " +
                         std::to_string(status));
        };
        FirstMove moved;
        OnFirstDelivery(a, [&](Listener& self) {
            ExpectWithdrawn(w, self);
            expectRegisteredOrRefused(self);
        }, &moved);
        w.Post(1);
        w.Host([&] { expectRegisteredOrRefused(b); });
        w.Post(2);
        w.JoinHosts();
        w.AwaitDeliveries([&] { return moved.done; }, "the first message reaching handle 1");
        w.ExpectRegisteredHandlesServed();
    });
}

enum class DuringShutdown { Nothing, CallbackWithdraws, CallbackCloses };

// The host shuts the library down while messages are being delivered; a callback may withdraw
// or close its own handle meanwhile.
void ShutdownWhileDelivering(DuringShutdown during) {
    ExploreSchedules([=](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        ExpectRegistered(w, b);
        FirstMove moved;
        if (during == DuringShutdown::CallbackWithdraws)
            OnFirstDelivery(a, [&](Listener& self) { ExpectWithdrawn(w, self); }, &moved);
        if (during == DuringShutdown::CallbackCloses)
            OnFirstDelivery(a, [&](Listener& self) { ExpectClosed(w, self); }, &moved);
        w.Post(1);
        w.Post(2);
        w.Post(3);
        w.Expect(w.ShutdownAndRecord() == ERROR_SUCCESS, "OvixShutdown failed");
    });
}

class ShutdownMoves : public ::testing::TestWithParam<DuringShutdown> {};

TEST_P(ShutdownMoves, WhileDelivering) { ShutdownWhileDelivering(GetParam()); }

std::string DuringShutdownName(const ::testing::TestParamInfo<DuringShutdown>& info) {
    switch (info.param) {
        case DuringShutdown::Nothing: return "Alone";
        case DuringShutdown::CallbackWithdraws: return "ACallbackWithdraws";
        case DuringShutdown::CallbackCloses: return "ACallbackCloses";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(NotificationSchedules, ShutdownMoves,
                         ::testing::Values(DuringShutdown::Nothing,
                                           DuringShutdown::CallbackWithdraws,
                                           DuringShutdown::CallbackCloses),
                         DuringShutdownName);

// A callback calls OvixShutdown while a host thread registers another handle: the call is
// refused at once and changes nothing, since it would wait for its own thread.
TEST(NotificationSchedules, ShutdownFromACallback) {
    ExploreSchedules([](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        FirstMove moved;
        OnFirstDelivery(a, [&](Listener&) {
            w.Expect(OvixShutdown() == ERROR_POSSIBLE_DEADLOCK,
                     "OvixShutdown from a callback did not refuse with ERROR_POSSIBLE_DEADLOCK");
            w.Expect(quarnfd::g_state.initialized, "OvixShutdown from a callback ended the library");
        }, &moved);
        w.Post(1);
        w.Host([&] { ExpectRegistered(w, b); });
        w.JoinHosts();
        w.AwaitDeliveries([&] { return moved.done; }, "the first message reaching handle 1");
        w.ExpectRegisteredHandlesServed();
    });
}

}  // namespace

}  // namespace schedules
