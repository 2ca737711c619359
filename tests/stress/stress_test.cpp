// Host threads mixing every export while the driver posts messages and completes requests late
// from its own thread: no deadlock (every thread and wait is bounded), every answer right, no
// leak, and every message delivered to the handle that stayed registered throughout.
#include "notify/notify_test.h"

#include "core/driver_contract.h"

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace quarnfd;
using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 25;  // ThreadSanitizer runs each round many times slower
#else
constexpr int kRounds = 150;
#endif
constexpr int kHostThreads = 4;
constexpr int kMessages = 400;
constexpr std::chrono::seconds kThreadLimit{60};

GUID g_interface = {0x6F1C0002, 0x51A7, 0x4E2B, {0x9C, 0x3D, 0x00, 0x15, 0x5D, 0x00, 0x00, 0x02}};
constexpr DWORD kFrameSizeOid = 0x00010106;  // the stand-in answers 1500
constexpr size_t kInterfaces = 3;
const OVIX_VERSION kVersion = {3, 1, 4159};

// Counts what reaches one registration; the steady listener also keeps the tags.
struct Listener {
    static void WINAPI Callback(void* message, void* context) {
        auto* listener = static_cast<Listener*>(context);
        ++listener->deliveries;
        if (!listener->keepsTags) return;
        DWORD tag;
        std::memcpy(&tag, static_cast<BYTE*>(message) + 8, sizeof tag);
        std::lock_guard<std::mutex> guard(listener->lock);
        listener->tags.push_back(tag);
    }

    bool keepsTags = false;
    std::atomic<size_t> deliveries{0};
    std::mutex lock;
    std::vector<DWORD> tags;
};

// Every request export once, in an order the thread's generator picks; each must succeed with
// the right answer, or find the handle closed by another thread (6) when it is not the caller's.
class Caller {
public:
    Caller(int id, Listener& listener) : random_(static_cast<unsigned>(id) * 7919u), listener_(listener) {}

    void RunOn(void* handle, bool mayBeClosed) {
        using Call = DWORD (Caller::*)(void*);
        Call calls[] = {&Caller::Block,    &Caller::Capture, &Caller::Filters, &Caller::Send,
                        &Caller::Echo,     &Caller::Version, &Caller::Enumerate, &Caller::Query,
                        &Caller::SetAndMethod, &Caller::Registration};
        std::shuffle(std::begin(calls), std::end(calls), random_);
        for (Call call : calls) {
            DWORD status = (this->*call)(handle);
            if (status != ERROR_SUCCESS && !(mayBeClosed && status == ERROR_INVALID_HANDLE))
                failures.push_back(status);
        }
    }

    std::vector<DWORD> failures;

private:
    DWORD Block(void* handle) {
        DWORD status = OvixBlockInterface(handle, &g_interface);
        if (status == 0) status = OvixUnblockInterface(handle, &g_interface);
        if (status == 0) status = OvixEnableCountermeasures(handle, &g_interface);
        if (status == 0) status = OvixDisableCountermeasures(handle, &g_interface);
        return status;
    }
    DWORD Capture(void* handle) {
        DWORD status = OvixEnablePacketCapture(handle, nullptr, 2);
        return status == 0 ? OvixDisablePacketCapture(handle, &g_interface) : status;
    }
    DWORD Filters(void* handle) {
        USHORT etherTypes[] = {0x0800, 0x86DD};
        DWORD status = OvixSetIcmpFilter(handle, &g_interface, 3);
        return status == 0 ? OvixSetEtherTypeFilter(handle, &g_interface, 2, etherTypes,
                                                     OVIX_FILTER_TYPE_BLOCK)
                           : status;
    }
    DWORD Send(void* handle) {
        std::vector<BYTE> packet(60 + random_() % 1400, 0x42);
        return OvixSendPacket(handle, &g_interface, this, static_cast<DWORD>(packet.size()),
                              packet.data());
    }
    DWORD Echo(void* handle) {
        char text[] = "stress";
        return OvixEchoMessage(handle, text);
    }
    DWORD Version(void* handle) {
        OVIX_VERSION version = {};
        DWORD status = OvixGetVersion(handle, &version);
        if (status == 0 && std::memcmp(&version, &kVersion, sizeof version) != 0) return 0xBAD1;
        return status;
    }
    DWORD Enumerate(void* handle) {
        OVIX_INTERFACE_INFO_LIST* list = nullptr;
        DWORD status = OvixEnumInterfaces(handle, &list);
        if (status != 0) return status;
        bool whole = list->Count == kInterfaces;
        status = OvixFreeMemory(list);
        return whole ? status : 0xBAD2;
    }
    DWORD Query(void* handle) {
        DWORD value = 0, written = 0, needed = 0;
        DWORD status = OvixQueryOid(handle, &g_interface, kFrameSizeOid, sizeof value, &value,
                                    &written, &needed);
        if (status == 0 && (value != 1500 || written != 4)) return 0xBAD3;
        return status;
    }
    DWORD SetAndMethod(void* handle) {
        constexpr DWORD kScratchOid = 0x00010199;  // set here, never read by another caller
        DWORD value = 9, read = 0, written = 0, needed = 0;
        DWORD status = OvixSetOid(handle, &g_interface, kScratchOid, sizeof value, &value, &read,
                                  &needed);
        if (status != 0) return status;
        BYTE buffer[8] = {};
        return OvixMethodOid(handle, &g_interface, kFrameSizeOid, 0, sizeof buffer, buffer, 1,
                             &read, &written, &needed);
    }
    DWORD Registration(void* handle) {
        DWORD status = OvixRegisterNotification(handle, 1u << (random_() % 8),
                                                &Listener::Callback, &listener_, nullptr);
        if (status != 0) return status;
        std::this_thread::yield();
        return OvixRegisterNotification(handle, 0, nullptr, nullptr, nullptr);
    }

    std::mt19937 random_;
    Listener& listener_;
};

class StressTest : public NotifyTest {
protected:
    void SetUp() override {
        NotifyTest::SetUp();
        // Requests complete from the driver's thread, after DeviceIoControl has gone pending.
        ScriptedAnswer late;
        late.timing = ScriptedAnswer::Timing::Later;
        for (DWORD code : {IOCTL_OVIX_BLOCK_INTERFACE, IOCTL_OVIX_UNBLOCK_INTERFACE,
                           IOCTL_OVIX_ENABLE_COUNTERMEASURES, IOCTL_OVIX_DISABLE_COUNTERMEASURES,
                           IOCTL_OVIX_ENABLE_CAPTURE, IOCTL_OVIX_DISABLE_CAPTURE,
                           IOCTL_OVIX_SET_ICMP_FILTER, IOCTL_OVIX_SET_ETHERTYPE_FILTER,
                           IOCTL_OVIX_SEND_PACKET, IOCTL_OVIX_ECHO}) {
            driver->SetStandingAnswer(code, late);
        }
        late.output.resize(sizeof kVersion);
        std::memcpy(late.output.data(), &kVersion, sizeof kVersion);
        driver->SetStandingAnswer(IOCTL_OVIX_GET_VERSION, late);
        late.output = StandInDriver::MakeInterfaceList(kInterfaces);
        late.delay = milliseconds(1);
        driver->SetStandingAnswer(IOCTL_OVIX_ENUM_INTERFACES, late);
    }

    // Runs `work` on kHostThreads threads with ids 0.., each bounded in time.
    template <class Work>
    void OnHostThreads(Work work) {
        std::vector<std::future<void>> threads;
        for (int id = 0; id < kHostThreads; ++id)
            threads.push_back(std::async(std::launch::async, work, id));
        for (auto& thread : threads)
            Require(thread.wait_for(kThreadLimit) == std::future_status::ready, "a host thread");
    }

    // Posts kMessages tagged messages of every class and many lengths, from the driver's side.
    std::future<void> PostMessages() {
        return std::async(std::launch::async, [this] {
            for (DWORD tag = 1; tag <= kMessages; ++tag) {
                driver->QueueMessage(TaggedMessage(tag % 6, tag, 32 + (tag * 37) % 3000));
                if (tag % 16 == 0) std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }

    // One handle per round of the thread's own; thread 0 also closes and opens again a handle
    // that every thread calls on, which may therefore be closed under a call.
    void Churn(int id) {
        Caller caller(id, churners);
        for (int round = 0; round < kRounds; ++round) {
            void* own = nullptr;
            if (OvixOpenHandle(&own) != 0) {
                caller.failures.push_back(0xBAD0);
                break;
            }
            caller.RunOn(own, false);
            if (OvixCloseHandle(own) != 0) caller.failures.push_back(0xBAD4);
            if (id == 0 && round % 10 == 0) {
                void* replacement = nullptr;
                if (OvixOpenHandle(&replacement) != 0) caller.failures.push_back(0xBAD0);
                if (OvixCloseHandle(shared.exchange(replacement)) != 0)
                    caller.failures.push_back(0xBAD4);
            } else {
                caller.RunOn(shared.load(), true);
            }
        }
        std::lock_guard<std::mutex> guard(failuresLock);
        failures.insert(failures.end(), caller.failures.begin(), caller.failures.end());
    }

    void ExpectNoFailures() {
        std::lock_guard<std::mutex> guard(failuresLock);
        EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first with "
                                      << (failures.empty() ? 0 : failures[0]);
    }

    Listener churners;
    std::atomic<void*> shared{nullptr};
    std::mutex failuresLock;
    std::vector<DWORD> failures;
};

TEST_F(StressTest, EveryExportAtOnceWithAListenerRegisteredThroughout) {
    Listener steady;
    steady.keepsTags = true;
    void* listening = OpenHandle();
    ASSERT_EQ(OvixRegisterNotification(listening, 1, &Listener::Callback, &steady, nullptr), 0u);
    void* first = OpenHandle();
    shared = first;

    std::future<void> poster = PostMessages();
    OnHostThreads([this](int id) { Churn(id); });
    Require(poster.wait_for(kThreadLimit) == std::future_status::ready, "the poster");
    ExpectNoFailures();

    EXPECT_TRUE(Eventually([&] { return steady.deliveries.load() >= kMessages; },
                           std::chrono::seconds(10)));
    {
        std::lock_guard<std::mutex> guard(steady.lock);
        std::set<DWORD> tags(steady.tags.begin(), steady.tags.end());
        EXPECT_EQ(steady.tags.size(), size_t{kMessages}) << "a message came twice";
        EXPECT_EQ(tags.size(), size_t{kMessages});
    }
    EXPECT_EQ(OvixCloseHandle(shared.load()), 0u);
    EXPECT_EQ(OvixCloseHandle(listening), 0u);
    // The dispatcher may hold the last reference for a moment and stop the threads itself.
    EXPECT_TRUE(ThreadsEnd());
    EXPECT_EQ(OvixShutdown(), 0u);
    ExpectNothingAlive();
}

TEST_F(StressTest, EveryExportAtOnceWhileTheThreadsStartAndStop) {
    // No registration lasts: threads start with one and stop when the last is withdrawn or the
    // last handle closes, over and over, while messages keep coming.
    shared = OpenHandle();
    std::future<void> poster = PostMessages();
    OnHostThreads([this](int id) { Churn(id); });
    Require(poster.wait_for(kThreadLimit) == std::future_status::ready, "the poster");
    ExpectNoFailures();
    EXPECT_GT(driver->StartCount(), 1u);
    EXPECT_EQ(OvixCloseHandle(shared.load()), 0u);
    EXPECT_TRUE(ThreadsEnd());
    EXPECT_EQ(driver->StartCount(), driver->StopCount());
    // A shutdown with the list drained leaves nothing behind.
    EXPECT_EQ(OvixShutdown(), 0u);
    ExpectNothingAlive();
}

}  // namespace
