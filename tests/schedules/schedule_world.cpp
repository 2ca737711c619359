#include "schedules/schedule_world.h"

#include "core/client_handle.h"
#include "core/library_state.h"
#include "notify/notification_threads.h"

#include <quarnfdapi.h>
#include <win32emu/sim.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace schedules {

namespace {

using quarnfd::g_state;

// Long on the emulated clock, and free in real time: the clock moves only when every thread
// waits, so this passes only when nothing is left that could deliver.
constexpr DWORD kDeliveryPatience = 10000;

uint64_t Word(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Everything the library lock guards: the thread slots and how stops meet, the handle list and
// its index, and each record's reference count and registration.
void ReadLockGuardedState(sim::GuardedState& state) {
    state.push_back({"dispatcher thread", Word(g_state.dispatcherThread)});
    state.push_back({"reader thread", Word(g_state.readerThread)});
    state.push_back({"retired dispatcher", Word(g_state.retiredDispatcher)});
    state.push_back({"dispatcher thread id", g_state.dispatcherThreadId});
    state.push_back({"stopping", g_state.stopping});
    state.push_back({"open handle count", static_cast<uint64_t>(g_state.openHandleCount)});
    uint64_t index = 0;
    for (const quarnfd::ClientHandle* bucket : g_state.handleIndex)
        index = index * 1000003 + Word(bucket);
    state.push_back({"handle index", index});
    for (const quarnfd::ClientHandle* record = g_state.handleListHead; record != nullptr;
         record = record->next) {
        state.push_back({"handle record", Word(record)});
        state.push_back({"reference count", static_cast<uint64_t>(record->referenceCount)});
        state.push_back({"callback", Word(reinterpret_cast<const void*>(record->callback))});
        state.push_back({"context", Word(record->context)});
        state.push_back({"notification mask", record->notificationMask});
        state.push_back({"closed", record->closed});
        state.push_back({"next in bucket", Word(record->nextInBucket)});
    }
}

bool InHandleList(const void* handle) {
    EnterCriticalSection(&g_state.lock);
    const quarnfd::ClientHandle* record = g_state.handleListHead;
    while (record != nullptr && record != handle) record = record->next;
    LeaveCriticalSection(&g_state.lock);
    return record != nullptr;
}

std::string Named(const char* what, const Listener& listener) {
    return std::string(what) + " of handle " + std::to_string(listener.id);
}

}  // namespace

// The listener's address becomes the callback context and is handed to the scenario, so it must
// not move. The deque keeps it in place when later handles are added. A failed open still returns
// a listener, with open left false.
Listener& ScheduleWorld::Open(int id) {
    Listener& listener = listeners_.emplace_back();
    listener.id = id;
    listener.world = this;
    DWORD status = OvixOpenHandle(&listener.handle);
    ExpectStatus(status, ERROR_SUCCESS, "OvixOpenHandle", listener);
    listener.open = status == ERROR_SUCCESS;
    return listener;
}

DWORD ScheduleWorld::Register(Listener& listener, DWORD mask, DWORD* previousMask) {
    DWORD status =
        OvixRegisterNotification(listener.handle, mask, &Callback, &listener, previousMask);
    if (status == ERROR_SUCCESS) listener.registered = true;
    return status;
}

// Withdrawal is the same library call with a zero mask and no callback. If it fails, the listener
// still counts as registered.
DWORD ScheduleWorld::Withdraw(Listener& listener) {
    DWORD status = OvixRegisterNotification(listener.handle, 0, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) listener.registered = false;
    RecordStopIfThreadsGone();
    return status;
}

DWORD ScheduleWorld::Close(Listener& listener) {
    DWORD status = OvixCloseHandle(listener.handle);
    if (status == ERROR_SUCCESS) {
        // A closed handle can hold no registration, so a successful close clears both flags
        // without a separate withdrawal.
        listener.open = false;
        listener.registered = false;
    }
    RecordStopIfThreadsGone();
    return status;
}

void ScheduleWorld::Post(DWORD tag) {
    posted_.push_back(tag);
    quarnfd::Bytes message = quarnfd::StandInDriver::MakeMessage(0, 32);
    std::memcpy(message.data() + 8, &tag, sizeof tag);
    driver->QueueMessage(std::move(message));
}

DWORD WINAPI ScheduleWorld::HostThread(LPVOID work) {
    (*static_cast<std::function<void()>*>(work))();
    return 0;
}

void ScheduleWorld::Host(std::function<void()> work) {
    // The thread receives a pointer to the stored function, which therefore has to outlive this
    // call and stay put while more host work is added.
    std::function<void()>& kept = hostWork_.emplace_back(std::move(work));
    HANDLE thread = CreateThread(nullptr, 0, &HostThread, &kept, 0, nullptr);
    Expect(thread != nullptr, "a host thread could not be created");
    if (thread != nullptr) hosts_.push_back(thread);
}

void ScheduleWorld::JoinHosts() {
    for (HANDLE thread : hosts_) {
        Expect(WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0, "a host thread's join failed");
        CloseHandle(thread);
    }
    // Finish joins again after a scenario that has already done so; the emptied list keeps it from
    // waiting on closed handles.
    hosts_.clear();
}

bool ScheduleWorld::AwaitDeliveries(const std::function<bool()>& done, const char* what) {
    while (!done()) {
        // A delivery made between the check of done and this wait is not lost, because the event
        // stays set until a wait takes it. The patience starts afresh with each wait, so it bounds
        // the gap between deliveries and not the total time.
        if (WaitForSingleObject(delivered_, kDeliveryPatience) != WAIT_OBJECT_0) {
            Expect(false, std::string("never happened: ") + what);
            return false;
        }
    }
    return true;
}

void ScheduleWorld::Expect(bool condition, const std::string& violation) {
    if (!condition) violations_.push_back(violation);
}

void ScheduleWorld::ExpectStatus(DWORD status, DWORD expected, const char* call,
                                 const Listener& listener) {
    Expect(status == expected, Named(call, listener) + " returned " + std::to_string(status) +
                                   ", not " + std::to_string(expected));
}

void ScheduleWorld::ExpectRegisteredHandlesServed() {
    bool anyRegistered = false;
    EnterCriticalSection(&g_state.lock);
    // A thread's handle becomes signalled when the thread ends. A stored handle alone is thus no
    // proof that its thread still runs, and both must be unsignalled too.
    bool threadsRun = g_state.dispatcherThread != nullptr && g_state.readerThread != nullptr &&
                      !sim::IsSignalled(g_state.dispatcherThread) &&
                      !sim::IsSignalled(g_state.readerThread);
    for (const Listener& listener : listeners_) {
        // The record behind a closed handle may be gone, so it must not be read.
        if (!listener.open) continue;
        const auto* record = static_cast<const quarnfd::ClientHandle*>(listener.handle);
        bool libraryRegistered = record->notificationMask != 0 && record->callback != nullptr;
        Expect(libraryRegistered == listener.registered,
               "handle " + std::to_string(listener.id) +
                   (listener.registered ? " was registered and is not" : " is registered anyway"));
        anyRegistered = anyRegistered || listener.registered;
    }
    LeaveCriticalSection(&g_state.lock);
    // With nobody registered the notification threads may rightly be absent, and a probe would
    // have no one to reach.
    if (!anyRegistered) return;
    Expect(threadsRun, "a handle is registered, and the notification threads do not run");

    // Probes count up from 1000, so a second call posts 1001 and cannot be satisfied by the
    // delivery of the first. A probe reaching an unregistered handle is left for Verdict to find.
    DWORD probe = nextProbe_++;
    Post(probe);
    AwaitDeliveries(
        [&] {
            return std::all_of(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
                return !listener.registered ||
                       std::count(listener.received.begin(), listener.received.end(), probe) != 0;
            });
        },
        "a probe message reaching every registered handle");
}

void ScheduleWorld::Start() {
    sim::LabelThreadRoutine(&HostThread, "host");
    sim::LabelThreadRoutine(&quarnfd::NotificationReader, "reader");
    sim::LabelThreadRoutine(&quarnfd::NotificationDispatcher, "dispatcher");
    driver = std::make_unique<quarnfd::StandInDriver>();
    delivered_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Expect(OvixInitialize() == ERROR_SUCCESS, "OvixInitialize failed");
    sim::GuardStateWith(&g_state.lock, &ReadLockGuardedState);
}

DWORD ScheduleWorld::ShutdownAndRecord() {
    DWORD status = OvixShutdown();
    if (status == ERROR_SUCCESS) {
        shutDown = true;
        // The mark is written after the call returns, so a delivery journalled behind it came too
        // late. A refused shutdown writes no mark, since deliveries may go on.
        events_.push_back({EventKind::ShutdownReturned, 0, 0, 0});
    }
    return status;
}

void ScheduleWorld::Finish() {
    // Host threads are joined first so that none is still calling the library while it shuts down.
    // The event is closed last because callbacks set it.
    JoinHosts();
    if (!shutDown) Expect(ShutdownAndRecord() == ERROR_SUCCESS, "OvixShutdown failed");
    CloseHandle(delivered_);
    delivered_ = nullptr;
}

void ScheduleWorld::RecordStopIfThreadsGone() {
    // Recorded under the lock: once it is let go, a registration may start a dispatcher that
    // this stop did not end.
    EnterCriticalSection(&g_state.lock);
    if (g_state.dispatcherThread == nullptr && g_state.readerThread == nullptr &&
        g_state.retiredDispatcher == nullptr) {
        // The driver hands its messages out in the order they came, so those it no longer holds
        // are the first posted; each was taken by a reader that has ended.
        DWORD takenFromDriver = static_cast<DWORD>(posted_.size() - driver->QueuedMessageCount());
        events_.push_back({EventKind::StopReturned, 0, takenFromDriver, 0});
    }
    LeaveCriticalSection(&g_state.lock);
}

void WINAPI ScheduleWorld::Callback(void* message, void* context) {
    Listener& listener = *static_cast<Listener*>(context);
    ScheduleWorld& world = *listener.world;
    DWORD tag;
    std::memcpy(&tag, static_cast<const BYTE*>(message) + 8, sizeof tag);
    world.Expect(!world.inCallback_, "two callbacks ran at once");
    world.inCallback_ = true;
    world.events_.push_back({EventKind::Delivery, listener.id, tag, GetCurrentThreadId()});
    listener.received.push_back(tag);
    if (listener.onDelivery) {
        // A copy: the action may replace the listener's own.
        auto action = listener.onDelivery;
        action(listener, tag);
    }
    // The dispatcher's reference keeps the record through the callback, whoever closes the
    // handle or shuts the library down meanwhile.
    world.Expect(InHandleList(listener.handle),
                 "the record of handle " + std::to_string(listener.id) +
                     " left the handle list while its callback ran");
    world.inCallback_ = false;
    SetEvent(world.delivered_);
}

std::vector<std::string> ScheduleWorld::Verdict() {
    std::vector<std::string> found = violations_;
    for (const Listener& listener : listeners_) {
        std::vector<DWORD> tags = listener.received;
        std::sort(tags.begin(), tags.end());
        auto twice = std::adjacent_find(tags.begin(), tags.end());
        if (twice != tags.end())
            found.push_back("handle " + std::to_string(listener.id) + " received message " +
                            std::to_string(*twice) + " twice");
        // A probe follows every move, so a handle that ended unregistered was so when it came.
        if (!listener.registered && !tags.empty() && tags.back() >= kFirstProbe)
            found.push_back("handle " + std::to_string(listener.id) + " received probe " +
                            std::to_string(tags.back()) + " while not registered");
    }
    // Thread ids are never reused, so a delivery on a dispatcher seen before a stop returned
    // comes from a dispatcher that stop claimed to have ended.
    // And a message taken from the driver before such a stop was delivered by then, or freed.
    std::set<DWORD> dispatchers;
    std::set<DWORD> ended;
    std::set<DWORD> settled;  // tags
    bool shut = false;
    for (const Event& event : events_) {
        switch (event.kind) {
            case EventKind::StopReturned:
                ended = dispatchers;
                settled.insert(posted_.begin(), posted_.begin() + event.tag);
                break;
            case EventKind::ShutdownReturned: shut = true; break;
            case EventKind::Delivery:
                if (shut || ended.count(event.threadId) != 0)
                    found.push_back("message " + std::to_string(event.tag) + " reached handle " +
                                    std::to_string(event.listener) + " after " +
                                    (shut ? "the shutdown" : "the stop of its dispatcher") +
                                    " returned");
                else if (settled.count(event.tag) != 0)
                    found.push_back("message " + std::to_string(event.tag) + " reached handle " +
                                    std::to_string(event.listener) +
                                    " after a stop that ended the reader that took it returned");
                dispatchers.insert(event.threadId);
                break;
        }
    }
    return found;
}

}  // namespace schedules
