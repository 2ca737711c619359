// One schedule of a notification scenario: the stand-in driver, the library, the client handles
// and host threads the scenario drives, and a journal of what happened. A controlled run makes
// one thread run at a time, so the journal's order is the order things happened in, and the
// scenario's bookkeeping needs no lock.
#ifndef TESTS_SCHEDULES_SCHEDULE_WORLD_H
#define TESTS_SCHEDULES_SCHEDULE_WORLD_H

#include <standin_driver.h>
#include <win32emu/schedule.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace schedules {

class ScheduleWorld;

// A client handle of the scenario, with the registration the scenario believes it has.
struct Listener {
    int id = 0;
    void* handle = nullptr;
    bool open = false;
    bool registered = false;
    std::vector<DWORD> received;  // tags, in the order the callback saw them
    // Runs inside every delivery to this handle, after it is recorded.
    std::function<void(Listener& self, DWORD tag)> onDelivery;
    ScheduleWorld* world = nullptr;
};

class ScheduleWorld {
public:
    // ---- the scenario's moves; each records what it did and what it returned
    Listener& Open(int id);
    DWORD Register(Listener& listener, DWORD mask = 1, DWORD* previousMask = nullptr);
    DWORD Withdraw(Listener& listener);
    DWORD Close(Listener& listener);
    // The driver queues a message with this tag; a pending read takes it at once.
    void Post(DWORD tag);
    // A host thread of the scenario; all are joined by JoinHosts.
    void Host(std::function<void()> work);
    void JoinHosts();
    // Waits, up to a time-out on the emulated clock, until `done` holds; checked again after
    // every delivery. False (and a violation) when it never did.
    bool AwaitDeliveries(const std::function<bool()>& done, const char* what);

    // ---- checks
    void Expect(bool condition, const std::string& violation);
    void ExpectStatus(DWORD status, DWORD expected, const char* call, const Listener& listener);
    // Every handle the scenario believes registered is registered in the library, with both
    // notification threads running; then a probe message reaches each of them once and no other.
    void ExpectRegisteredHandlesServed();

    // ---- the run around a scenario
    void Start();   // the driver and the library
    void Finish();  // the library's shutdown (unless the scenario made it) and the last checks
    // Violations found by the checks after the run: every message at most once per handle, a
    // probe on registered handles only, no callback from a dispatcher after a stop that ended it
    // returned, none after the shutdown, and none, after a stop that left no thread, of a
    // message taken from the driver before it.
    std::vector<std::string> Verdict();

    // OvixShutdown, remembered: no delivery may follow its successful return.
    DWORD ShutdownAndRecord();

    std::unique_ptr<quarnfd::StandInDriver> driver;
    bool shutDown = false;

private:
    enum class EventKind { Delivery, StopReturned, ShutdownReturned };
    struct Event {
        EventKind kind;
        int listener;
        // Of a delivery; of a stop, how many of the posted messages the driver had handed out.
        DWORD tag;
        DWORD threadId;  // of a delivery
    };

    static void WINAPI Callback(void* message, void* context);
    static DWORD WINAPI HostThread(LPVOID work);
    // After a withdrawal or close: when the library has no notification thread left, every
    // dispatcher that has delivered so far has ended, and none may deliver again.
    void RecordStopIfThreadsGone();

    std::deque<Listener> listeners_;
    std::deque<std::function<void()>> hostWork_;
    std::vector<HANDLE> hosts_;
    std::vector<Event> events_;
    std::vector<DWORD> posted_;  // tags, in the order the driver received them
    std::vector<std::string> violations_;
    HANDLE delivered_ = nullptr;  // auto-reset, set by every delivery
    bool inCallback_ = false;
    // Probe tags, above every tag a scenario posts.
    static constexpr DWORD kFirstProbe = 1000;
    DWORD nextProbe_ = kFirstProbe;
};

}  // namespace schedules

#endif
