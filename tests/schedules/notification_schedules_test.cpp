// The notification life cycle in its hard forms, each under thousands of controlled schedules.
// After every schedule: each call returned what it must, every handle the scenario registered
// is served by running threads and gets a probe message once, no message reached a handle twice,
// no dispatcher delivered after the stop that ended it returned (nor anything after the
// shutdown), no message taken from the driver before a stop that left no thread reached a
// handle after it, every thread was joined and nothing is left alive. Throughout: a record
// stays in the handle list while its callback runs, and what the library lock guards changes
// only while a thread holds it.
#include "schedules/schedule_explorer.h"

#include "core/driver_contract.h"
#include "core/library_state.h"

#include <gtest/gtest.h>
#include <quarnfdapi.h>

#include <string>

namespace schedules {

namespace {

// Moves on a handle of the scenario: a callback makes one on its own handle in its first
// delivery, a host thread one on another handle.
using Move = void (*)(ScheduleWorld& w, Listener& listener);

// Whether the move of a first delivery has begun, and whether it has returned.
struct FirstMove {
    bool begun = false;
    bool done = false;
};

// Runs `move` inside the first delivery to `listener` only.
void OnFirstDelivery(Listener& listener, Move move, FirstMove* state) {
    listener.onDelivery = [move, state](Listener& self, DWORD) {
        if (state->begun) return;
        state->begun = true;
        move(*self.world, self);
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

// Registrations of one handle race the stop that the withdrawal of the only other registration
// makes. A registration that meets the stop waits it out with the lock let go, and the other may
// register meanwhile: each must still report the mask as it was when its own change was made, so
// whichever came second reports the first one's.
TEST(NotificationSchedules, TwoRegistrationsOfOneHandleRaceAStop) {
    ExploreSchedules([](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        w.Post(1);
        constexpr DWORD kUnwritten = 0xFFFFFFFF;
        DWORD previousOf2 = kUnwritten;
        DWORD previousOf4 = kUnwritten;
        w.Host([&] { ExpectWithdrawn(w, a); });
        auto registerWith = [&w, &b](DWORD mask, DWORD* previous) {
            w.ExpectStatus(w.Register(b, mask, previous), ERROR_SUCCESS, "registration", b);
        };
        w.Host([&] { registerWith(2, &previousOf2); });
        w.Host([&] { registerWith(4, &previousOf4); });
        w.JoinHosts();
        w.Expect((previousOf2 == 0 && previousOf4 == 2) || (previousOf4 == 0 && previousOf2 == 4),
                 "the registrations of handle 2 with masks 2 and 4 reported previous masks " +
                     std::to_string(previousOf2) + " and " + std::to_string(previousOf4));
        w.ExpectRegisteredHandlesServed();
    });
}

void WithdrawAndRegisterAgain(ScheduleWorld& w, Listener& listener) {
    ExpectWithdrawn(w, listener);
    ExpectRegistered(w, listener);
}

// With the next start request failing: whichever registration has to send it returns its status
// and changes nothing.
constexpr DWORD kStartFailure = ERROR_NOT_READY;

void ExpectRegisteredOr(ScheduleWorld& w, Listener& listener, DWORD refusal) {
    DWORD status = w.Register(listener);
    w.Expect(status == ERROR_SUCCESS || status == refusal,
             "registration of handle " + std::to_string(listener.id) + " returned " +
                 std::to_string(status));
}

void RegisterOrRefused(ScheduleWorld& w, Listener& listener) {
    ExpectRegisteredOr(w, listener, kStartFailure);
}

void WithdrawAndRegisterOrRefused(ScheduleWorld& w, Listener& listener) {
    ExpectWithdrawn(w, listener);
    RegisterOrRefused(w, listener);
}

// A registration from a callback while a stop waits for its dispatcher is refused with 995.
void WithdrawAndRegisterOrAborted(ScheduleWorld& w, Listener& listener) {
    ExpectWithdrawn(w, listener);
    ExpectRegisteredOr(w, listener, ERROR_OPERATION_ABORTED);
}

// From a callback the shutdown is refused at once and changes nothing, since it would wait for
// its own thread.
void ShutDownRefused(ScheduleWorld& w, Listener&) {
    w.Expect(OvixShutdown() == ERROR_POSSIBLE_DEADLOCK,
             "OvixShutdown from a callback did not refuse with ERROR_POSSIBLE_DEADLOCK");
    w.Expect(quarnfd::g_state.initialized, "OvixShutdown from a callback ended the library");
}

struct MovesCase {
    const char* name;
    Move callbackMove;
    Move hostMove;
    bool otherRegistered;  // before the moves
    bool startFails;       // the next start request fails with kStartFailure
};

// The only registered handle's callback makes its move while a host thread makes its own on
// another handle.
void CallbackMovesWhileAHostMoves(const MovesCase& moves) {
    ExploreSchedules([&moves](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        if (moves.otherRegistered) ExpectRegistered(w, b);
        if (moves.startFails) {
            quarnfd::ScriptedAnswer failure;
            failure.status = kStartFailure;
            w.driver->QueueAnswer(quarnfd::IOCTL_OVIX_START_NOTIFICATIONS, failure);
        }
        FirstMove moved;
        OnFirstDelivery(a, moves.callbackMove, &moved);
        w.Post(1);
        w.Host([&] { moves.hostMove(w, b); });
        w.Post(2);
        w.JoinHosts();
        w.AwaitDeliveries([&] { return moved.done; }, "the first message reaching handle 1");
        w.ExpectRegisteredHandlesServed();
    });
}

class CallbackMoves : public ::testing::TestWithParam<MovesCase> {};

TEST_P(CallbackMoves, Callback) { CallbackMovesWhileAHostMoves(GetParam()); }

// RegistersAgainWhileAHostRegisters: the host thread may be waiting for the dispatcher that
// retired itself; nothing stops, and the callback's registration must not be refused. With the
// start failing as well, a dispatcher that retired itself stays retired.
INSTANTIATE_TEST_SUITE_P(
    NotificationSchedules, CallbackMoves,
    ::testing::Values(
        MovesCase{"WithdrawsWhileAHostRegisters", ExpectWithdrawn, ExpectRegistered, false, false},
        MovesCase{"WithdrawsWhileAHostCloses", ExpectWithdrawn, ExpectClosed, true, false},
        MovesCase{"ClosesWhileAHostRegisters", ExpectClosed, ExpectRegistered, false, false},
        MovesCase{"ClosesWhileAHostCloses", ExpectClosed, ExpectClosed, true, false},
        MovesCase{"RegistersAgainWhileAHostRegisters", WithdrawAndRegisterAgain, ExpectRegistered,
                  false, false},
        MovesCase{"RegistersAgainWhileAHostCloses", WithdrawAndRegisterAgain, ExpectClosed, true,
                  false},
        MovesCase{"RegistersAgainWhileAHostRegistersAndAStartFails", WithdrawAndRegisterOrRefused,
                  RegisterOrRefused, false, true},
        MovesCase{"ShutsDownWhileAHostRegisters", ShutDownRefused, ExpectRegistered, false,
                  false}),
    [](const ::testing::TestParamInfo<MovesCase>& info) { return info.param.name; });

struct ShutdownCase {
    const char* name;
    Move callbackMove;  // null: none
    bool otherRegistered;
};

// The host shuts the library down while messages are being delivered; a callback may withdraw
// or close its own handle meanwhile.
void ShutdownWhileDelivering(const ShutdownCase& during) {
    ExploreSchedules([&during](ScheduleWorld& w) {
        Listener& a = w.Open(1);
        Listener& b = w.Open(2);
        ExpectRegistered(w, a);
        if (during.otherRegistered) ExpectRegistered(w, b);
        FirstMove moved;
        if (during.callbackMove != nullptr)
            OnFirstDelivery(a, during.callbackMove, &moved);
        w.Post(1);
        w.Post(2);
        w.Post(3);
        w.Expect(w.ShutdownAndRecord() == ERROR_SUCCESS, "OvixShutdown failed");
    });
}

class ShutdownMoves : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownMoves, WhileDelivering) { ShutdownWhileDelivering(GetParam()); }

// ACallbackRegistersAgain: the callback's withdrawal of the only registration retires its
// dispatcher, and its registration takes that dispatcher back and starts a reader while the
// shutdown may be waiting for the retired one: the shutdown must stop those threads too.
INSTANTIATE_TEST_SUITE_P(
    NotificationSchedules, ShutdownMoves,
    ::testing::Values(ShutdownCase{"Alone", nullptr, true},
                      ShutdownCase{"ACallbackWithdraws", ExpectWithdrawn, true},
                      ShutdownCase{"ACallbackCloses", ExpectClosed, true},
                      ShutdownCase{"ACallbackRegistersAgain", WithdrawAndRegisterOrAborted, false}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; });

}  // namespace

}  // namespace schedules
