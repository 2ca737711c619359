// A driver that misbehaves in every way its contract leaves open cannot make the library read or
// write outside a buffer (the caller's buffers here are heap blocks of their exact size, for the
// sanitizers to guard), hang, or leak: every test ends with the library shut down and nothing
// alive, and every wait in it is bounded.
#include "notify/notify_test.h"

#include "core/driver_contract.h"
#include "notify/message_queue.h"

#include <algorithm>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using quarnfd::IOCTL_OVIX_ENUM_INTERFACES;
using quarnfd::IOCTL_OVIX_GET_VERSION;
using quarnfd::IOCTL_OVIX_QUERY_OID;
using quarnfd::IOCTL_OVIX_READ_NOTIFICATION;
using quarnfd::OidAnswer;
using quarnfd::ScriptedAnswer;
using std::chrono::milliseconds;

GUID g_interface = {0x6F1C0001, 0x51A7, 0x4E2B, {0x9C, 0x3D, 0x00, 0x15, 0x5D, 0x00, 0x00, 0x01}};
constexpr DWORD kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED

class HostileDriverTest : public NotifyTest {
protected:
    // The base set-up comes first, since opening a handle needs what it prepares.
    void SetUp() override {
        NotifyTest::SetUp();
        handle = OpenHandle();
    }

    // Registers the one sink, with the reader waiting on its first read.
    void Listen() {
        ASSERT_EQ(Register(handle, sink), 0u);
        ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    }

    // Withdraws the registration; a stop that does not end is a hang.
    void StopListening() {
        // The withdrawal runs on another thread so that this one can limit its wait. The future's
        // destructor would itself block until the call returned, so a hang has to be dealt with
        // before this scope is left.
        std::future<DWORD> withdrawal =
            std::async(std::launch::async, [this] { return Withdraw(handle); });
        Require(withdrawal.wait_for(kPatience) == std::future_status::ready, "the stop");
        EXPECT_EQ(withdrawal.get(), 0u);
        // The sink was the only registration, so withdrawing it must have ended both the reader
        // and the dispatcher.
        EXPECT_TRUE(NoThreads());
    }

    // Posts a message and waits until it was delivered or, when it cannot be, the reader has its
    // next read out and the dispatcher nothing left.
    void PostAndSettle(const Bytes& message) {
        // Taken before the message is queued; otherwise a quick delivery would already be in the
        // count and go unnoticed.
        size_t before = journal.Count();
        driver->QueueMessage(message);
        Eventually([&] {
            // The second alternative follows the message's path: out of the driver, through the
            // reader, then through the dispatcher's queues. Checking in that order matters: if the
            // queue events were looked at first, both could be reset while the reader still held
            // the message and was about to queue it.
            return journal.Count() > before ||
                   (driver->QueuedMessageCount() == 0 && driver->WaitForPendingRead(milliseconds(0)) &&
                    !sim::IsSignalled(g_state.generalQueue->GetEvent()) &&
                    !sim::IsSignalled(g_state.class4Queue->GetEvent()));
        });
    }

    void* handle = nullptr;
    Sink& sink = NewSink(1);
};

// ---------------------------------------------------------------- counts past the buffers

// An answer whose count reaches the caller as given, however far past its buffer.
ScriptedAnswer WithCount(Bytes output, DWORD bytes) {
    ScriptedAnswer answer;
    answer.output = std::move(output);
    answer.bytes = bytes;
    // Without this flag the count would not get past the buffer's length, and the tests below
    // depend on an impossible one.
    answer.uncheckedCount = true;
    return answer;
}

TEST_F(HostileDriverTest, VersionWithACountPastItsRecordIsAFailure) {
    // The 12 bytes are a complete record, so only the count of 4096 is wrong. The library must
    // refuse the answer for its count and not accept it because the data looks whole.
    driver->QueueAnswer(IOCTL_OVIX_GET_VERSION, WithCount(Bytes(12, 0xEE), 4096));
    auto version = std::make_unique<OVIX_VERSION>();
    EXPECT_EQ(OvixGetVersion(handle, version.get()), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(HostileDriverTest, InterfaceListWithACountPastTheWorkingBufferCopiesOnlyWhatItHeld) {
    // The first working buffer holds 2048 bytes and is filled completely, while the count claims
    // 6000. The result is therefore 2048 bytes of 0x5C followed by 3952 zero bytes.
    driver->QueueAnswer(IOCTL_OVIX_ENUM_INTERFACES, WithCount(Bytes(2048, 0x5C), 6000));
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    ASSERT_EQ(OvixEnumInterfaces(handle, &list), 0u);
    // The host's block has the size the driver said; past the working buffer it is zero, and
    // reading all of it stays inside the block.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(list);
    // The block is checked as raw bytes because the filler is no real list: its Count field would
    // itself be made of 0x5C bytes.
    EXPECT_TRUE(std::all_of(bytes, bytes + 2048, [](BYTE b) { return b == 0x5C; }));
    EXPECT_TRUE(std::all_of(bytes + 2048, bytes + 6000, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(OvixFreeMemory(list), 0u);
}

TEST_F(HostileDriverTest, OidAnswersNeverPassTheCallersLength) {
    constexpr DWORD kOid = 0x00010202;
    // All three counts claim 4294967295 bytes while the data has 64, so a copy sized by the
    // driver's count would run far past each buffer below.
    OidAnswer answer;
    answer.bytesWritten = 0xFFFFFFFF;
    answer.bytesRead = 0xFFFFFFFF;
    answer.bytesNeeded = 0xFFFFFFFF;
    answer.data = Bytes(64, 0xAB);
    driver->SetOidAnswer(kOid, answer);

    // Nothing, a single byte, an odd length, and exactly as much as the driver has.
    for (DWORD length : {0u, 1u, 7u, 64u}) {
        SCOPED_TRACE(length);
        std::vector<BYTE> buffer(length, 0x11);
        BYTE none = 0;
        // An empty vector may return a null data pointer, so the zero-length case passes the
        // address of a real byte instead.
        void* data = length == 0 ? &none : buffer.data();
        DWORD written = 0, read = 0, needed = 0;
        EXPECT_EQ(OvixQueryOid(handle, &g_interface, kOid, length, data, &written, &needed), 0u);
        // Each byte of the buffer must have been replaced; for length 0 this holds trivially, and
        // the case then tests only the status and the counts.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == 0xAB; }));
        // The counts reach the caller as the driver gave them. Only the copy is limited by the
        // caller's length, so a host must not use them as the size of its buffer.
        EXPECT_EQ(written, 0xFFFFFFFFu);
        EXPECT_EQ(needed, 0xFFFFFFFFu);

        std::vector<BYTE> method(length, 0x22);
        void* methodData = length == 0 ? &none : method.data();
        // No input and `length` bytes of output, so the data coming back is limited by the output
        // length.
        EXPECT_EQ(OvixMethodOid(handle, &g_interface, kOid, 0, length, methodData, 1, &read,
                                &written, &needed),
                  0u);
        EXPECT_TRUE(std::all_of(method.begin(), method.end(), [](BYTE b) { return b == 0xAB; }));
        EXPECT_EQ(read, 0xFFFFFFFFu);
    }
}

TEST_F(HostileDriverTest, ReadWithACountPastItsBufferIsDropped) {
    // Queued before the registration so that the reader's first read takes it. The 2048 bytes are
    // a plausible message with tag 1, and only the count of 20000 rules it out.
    driver->QueueAnswer(IOCTL_OVIX_READ_NOTIFICATION, WithCount(TaggedMessage(0, 1, 2048), 20000));
    Listen();
    Bytes next = TaggedMessage(0, 2, 40);
    driver->QueueMessage(next);
    ASSERT_TRUE(journal.WaitForCount(1));
    // The first delivery is the message with tag 2, which shows both that the bad read was dropped
    // and that the reader carried on afterwards.
    EXPECT_EQ(journal.Entries()[0].bytes, next);
    StopListening();
    // Counted again once the threads have ended, when no late delivery can follow.
    EXPECT_EQ(journal.Count(), 1u);
}

// ---------------------------------------------------------------- versions and lists

TEST_F(HostileDriverTest, VersionOfEverySize) {
    auto version = std::make_unique<OVIX_VERSION>();
    for (size_t size = 0; size <= 40; ++size) {
        SCOPED_TRACE(size);
        // Sizes 0 to 11 give a general failure, 12 succeeds, and 13 to 40 come back as an
        // insufficient buffer. One record is reused for all 41 calls.
        driver->SetVersion(Bytes(size, 0x7F));
        // Longer than the record: the driver says the buffer is short.
        DWORD expected = size == 12 ? ERROR_SUCCESS
                         : size < 12 ? ERROR_GEN_FAILURE
                                     : ERROR_INSUFFICIENT_BUFFER;
        EXPECT_EQ(OvixGetVersion(handle, version.get()), expected);
    }
}

TEST_F(HostileDriverTest, InterfaceListThatStaysTooSmallEndsWhenMemoryRunsOut) {
    ScriptedAnswer tooSmall;
    tooSmall.status = ERROR_INSUFFICIENT_BUFFER;
    // A standing answer is given to every request, so growing the buffer never helps and only a
    // failed allocation ends the loop.
    driver->SetStandingAnswer(IOCTL_OVIX_ENUM_INTERFACES, tooSmall);
    // Memory runs out at the 60th working buffer.
    sim::FailHeapAllocation(60);
    auto* untouched = reinterpret_cast<OVIX_INTERFACE_INFO_LIST*>(&g_interface);
    OVIX_INTERFACE_INFO_LIST* list = untouched;
    EXPECT_EQ(OvixEnumInterfaces(handle, &list), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(list, untouched);
    std::vector<quarnfd::LoggedRequest> log = driver->Log();
    // The 60th allocation fails before its request is sent, so the driver sees 59. Their output
    // lengths rise by 512 from 2048, and the last is 2048 + 512 * 58 = 31744.
    ASSERT_EQ(log.size(), 59u);
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].outputLength, 2048u + 512u * i);
}

// ---------------------------------------------------------------- notifications

TEST_F(HostileDriverTest, ReadsOfFewerThan32BytesAreDropped) {
    Listen();
    for (size_t length = 0; length < 32; ++length)
        PostAndSettle(quarnfd::StandInDriver::MakeMessage(0, length));
    // The shortest length that is accepted; its arrival shows that the 32 dropped reads before it
    // did not stop the reader.
    Bytes whole = TaggedMessage(0, 2, 32);
    PostAndSettle(whole);
    // Fatal on a mismatch, since the next line reads the first entry.
    ASSERT_EQ(journal.Count(), 1u);
    EXPECT_EQ(journal.Entries()[0].bytes, whole);
    StopListening();
}

TEST_F(HostileDriverTest, MessagesOfEveryClassAndLengthUpTo16384ArriveWhole) {
    Listen();
    const DWORD classes[] = {0, 1, 3, 4, 5, 0x7FFFFFFF, 0xFFFFFFFF};
    // Most lengths sit at or next to a multiple of 2048, where an error of one byte in growing the
    // buffer would show; 16384 is the largest read.
    const size_t lengths[] = {32, 33, 2047, 2048, 2049, 4096, 6000, 8192, 12289, 16383, 16384};
    std::vector<Bytes> sent;
    // The 77 messages get the tags 1 to 77, so no two are equal and a swapped or repeated one is
    // noticed.
    DWORD tag = 1;
    for (size_t length : lengths) {
        for (DWORD messageClass : classes) {
            sent.push_back(TaggedMessage(messageClass, tag++, length));
            // Each message is settled before the next is sent. The dispatcher serves two queues,
            // and without this the order of delivery need not match the order of sending that is
            // compared below.
            PostAndSettle(sent.back());
        }
    }
    std::vector<Delivery> deliveries = journal.Entries();
    ASSERT_EQ(deliveries.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(deliveries[i].bytes, sent[i]) << i;
    std::vector<DWORD> sizes = ReadSizes();
    // The largest message needs a buffer of exactly 16384 bytes, and the reader must not have
    // asked for more.
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u);
    StopListening();
}

class MessageLongerThanAnyRead : public HostileDriverTest,
                                 public ::testing::WithParamInterface<size_t> {};

TEST_P(MessageLongerThanAnyRead, NeverFitsAndTheReaderStillStops) {
    Listen();
    driver->QueueMessage(TaggedMessage(0, 1, GetParam()));
    // The driver keeps it, and answers every read with 1784, the largest too.
    EXPECT_TRUE(Eventually([&] {
        std::vector<DWORD> sizes = ReadSizes();
        // Three reads at the largest size show that the reader stays there and keeps trying, where
        // a single one could be a step on the way to a bigger buffer.
        return std::count(sizes.begin(), sizes.end(), 16384u) >= 3;
    }));
    std::vector<DWORD> sizes = ReadSizes();
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u);
    // The message is still in the driver, so this stop meets a reader whose reads keep failing.
    StopListening();
    EXPECT_EQ(journal.Count(), 0u);
}

// One byte more than the largest read, and a length far beyond it.
INSTANTIATE_TEST_SUITE_P(HostileDriver, MessageLongerThanAnyRead,
                         ::testing::Values(size_t{16385}, size_t{40000}));

struct EndlessReadFailure {
    const char* name;
    // Used both for the driver's answer and, where the call itself fails, as the error of
    // DeviceIoControl.
    DWORD status;
    ScriptedAnswer::Timing timing;
    bool callFails;  // DeviceIoControl itself fails, every time
};

class EveryReadFails : public HostileDriverTest,
                       public ::testing::WithParamInterface<EndlessReadFailure> {};

// However the reads fail, the reader pauses between them rather than spinning: a few dozen reads
// a second at most, for as long as the driver stays broken. Waits only ever last longer on a
// loaded machine, so the count is held against the time that really passed.
TEST_P(EveryReadFails, TheReaderPausesKeepsItsBufferBoundedAndStops) {
    const EndlessReadFailure& failure = GetParam();
    ScriptedAnswer answer;
    answer.status = failure.status;
    answer.timing = failure.timing;
    answer.delay = milliseconds(1);
    driver->SetStandingAnswer(IOCTL_OVIX_READ_NOTIFICATION, answer);
    ASSERT_EQ(Register(handle, sink), 0u);
    if (failure.callFails) sim::FailEveryCall("DeviceIoControl", failure.status);
    // Past the growth of the buffer and the first, short pauses.
    EXPECT_TRUE(Eventually([] { return sim::CallCount("DeviceIoControl") >= 12; }));
    const uint64_t readsBefore = sim::CallCount("DeviceIoControl");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(500));
    const uint64_t reads = sim::CallCount("DeviceIoControl") - readsBefore;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(reads, 2 + 40 * seconds) << reads << " reads in " << seconds << " s";
    std::vector<DWORD> sizes = ReadSizes();
    if (!failure.callFails) {
        ASSERT_FALSE(sizes.empty());
        EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 16384u);
    }
    StopListening();
    sim::ClearFaults();
    EXPECT_EQ(journal.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HostileDriver, EveryReadFails,
    ::testing::Values(
        EndlessReadFailure{"BufferTooSmallAtOnce", ERROR_INVALID_USER_BUFFER,
                           ScriptedAnswer::Timing::InDispatch, false},
        EndlessReadFailure{"BufferTooSmallLater", ERROR_INVALID_USER_BUFFER,
                           ScriptedAnswer::Timing::Later, false},
        EndlessReadFailure{"DeviceGoneAtOnce", kDeviceNotConnected,
                           ScriptedAnswer::Timing::InDispatch, false},
        EndlessReadFailure{"DeviceGoneLater", kDeviceNotConnected, ScriptedAnswer::Timing::Later,
                           false},
        EndlessReadFailure{"CallFails", ERROR_NO_SYSTEM_RESOURCES,
                           ScriptedAnswer::Timing::InDispatch, true}),
    [](const ::testing::TestParamInfo<EndlessReadFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------- threads and order

TEST_F(HostileDriverTest, RequestsCompletedOnOtherThreadsInAnyOrderEachGetTheirOwnAnswer) {
    // Must be even, because the requests are completed in pairs below.
    constexpr int kCallers = 8;
    ScriptedAnswer held;
    // A held request stays pending until the test takes it and completes it, which lets all eight
    // be outstanding together.
    held.timing = ScriptedAnswer::Timing::Held;
    driver->SetStandingAnswer(IOCTL_OVIX_QUERY_OID, held);

    std::vector<std::future<DWORD>> answers;
    for (int caller = 0; caller < kCallers; ++caller) {
        answers.push_back(std::async(std::launch::async, [this, caller] {
            auto value = std::make_unique<DWORD>(0);
            DWORD written = 0;
            // Each caller asks for a different OID and expects a value derived from it, so an
            // answer given to the wrong caller shows. For 0x00010100 the value is 0x00010100 ^
            // 0x5A5A5A5A = 0x5A5B5B5A.
            DWORD oid = 0x00010100u + caller;
            DWORD status = OvixQueryOid(handle, &g_interface, oid, sizeof(DWORD), value.get(),
                                        &written, nullptr);
            if (status != 0) return status;
            // 0xBAD separates a successful request that carried the wrong data from one that
            // failed with its own status.
            return *value == (oid ^ 0x5A5A5A5Au) && written == 4 ? 0u : 0xBADu;
        }));
    }
    std::vector<std::shared_ptr<sim::IoRequest>> requests;
    for (int i = 0; i < kCallers; ++i) {
        // Every request is collected before the first is completed; completing them as they came
        // would allow the callers to run one after another.
        std::shared_ptr<sim::IoRequest> request = driver->TakeHeldRequest(IOCTL_OVIX_QUERY_OID, kPatience);
        Require(request != nullptr, "every caller's request");
        requests.push_back(request);
    }
    // Answered from the driver's side in an order of its own, from threads of its own.
    std::shuffle(requests.begin(), requests.end(), std::mt19937(8));
    std::vector<std::thread> completers;
    // Eight requests make four threads with two each. The slice copies the shared pointers, so
    // each thread keeps its own requests alive.
    for (size_t i = 0; i < requests.size(); i += 2) {
        completers.emplace_back([slice = std::vector<std::shared_ptr<sim::IoRequest>>(
                                     requests.begin() + i, requests.begin() + i + 2)] {
            for (const auto& request : slice) {
                quarnfd::OVIX_OID_REQUEST record;
                // Input and output share this buffer, so the record is copied out to learn the OID
                // before the answer is written over it.
                std::memcpy(&record, request->SystemBuffer(), sizeof record);
                record.BytesWritten = 4;
                DWORD value = record.Oid ^ 0x5A5A5A5Au;
                std::memcpy(request->SystemBuffer(), &record, sizeof record);
                std::memcpy(request->SystemBuffer() + sizeof record, &value, sizeof value);
                std::this_thread::sleep_for(milliseconds(1));
                // Completion comes last, since it releases the caller to read the buffer. The
                // length reported covers the whole output, the record and the value behind it.
                request->Complete(ERROR_SUCCESS, request->OutputLength());
            }
        });
    }
    for (std::thread& completer : completers) completer.join();
    for (std::future<DWORD>& answer : answers) {
        // Getting the answer directly would wait without a limit if a completion were lost.
        Require(answer.wait_for(kPatience) == std::future_status::ready, "every answer");
        EXPECT_EQ(answer.get(), 0u);
    }
}

TEST_F(HostileDriverTest, MessagesPostedFromManyThreadsArriveOnceEach) {
    Listen();
    constexpr int kPosters = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([this, poster] {
            // The classes run from 0 to 4 and the lengths from 32 to 32 + 49 * 41 = 2041. With i
            // below 50 the tags cannot collide: poster 3 with i = 7 sends 3007.
            for (int i = 0; i < kEach; ++i)
                driver->QueueMessage(TaggedMessage(i % 5, poster * 1000 + i, 32 + i * 41));
        });
    }
    for (std::thread& poster : posters) poster.join();
    ASSERT_TRUE(journal.WaitForCount(kPosters * kEach));
    std::vector<DWORD> tags;
    for (const Delivery& delivery : journal.Entries()) tags.push_back(TagOf(delivery.bytes));
    // Order is not checked, as the posters race each other. Sorting puts equal tags side by side,
    // and 200 deliveries without a repeat mean that none was lost.
    std::sort(tags.begin(), tags.end());
    EXPECT_TRUE(std::adjacent_find(tags.begin(), tags.end()) == tags.end()) << "a message twice";
    StopListening();
}

// ---------------------------------------------------------------- a device that fails everything

TEST_F(HostileDriverTest, DeviceThatFailsEveryRequestFailsEveryExportWithItsStatus) {
    // Set once the handle is open, so the failures meet only the calls below.
    driver->FailEveryRequest(kDeviceNotConnected);
    BYTE packet[16] = {};
    USHORT etherTypes[] = {0x0800};
    char text[] = "x";
    OVIX_VERSION version;
    // The counts start at 7 so that the zeros expected at the end must have been written by the
    // exports.
    DWORD value = 0, written = 7, read = 7, needed = 7;
    auto* untouched = reinterpret_cast<OVIX_INTERFACE_INFO_LIST*>(&g_interface);
    OVIX_INTERFACE_INFO_LIST* list = untouched;
    // A braced list is evaluated from left to right, so the calls run in the order written. The
    // OID calls share their counts, and the values checked at the end are those left by
    // OvixMethodOid, the last to set them.
    const DWORD statuses[] = {
        OvixBlockInterface(handle, &g_interface),
        OvixUnblockInterface(handle, &g_interface),
        OvixEnableCountermeasures(handle, &g_interface),
        OvixDisableCountermeasures(handle, &g_interface),
        OvixEnablePacketCapture(handle, nullptr, 1),
        OvixDisablePacketCapture(handle, &g_interface),
        OvixSetIcmpFilter(handle, &g_interface, 1),
        OvixSetEtherTypeFilter(handle, &g_interface, 1, etherTypes, OVIX_FILTER_TYPE_BLOCK),
        OvixSendPacket(handle, &g_interface, nullptr, sizeof packet, packet),
        OvixEchoMessage(handle, text),
        OvixGetVersion(handle, &version),
        OvixEnumInterfaces(handle, &list),
        OvixQueryOid(handle, &g_interface, 1, sizeof value, &value, &written, &needed),
        OvixSetOid(handle, &g_interface, 1, sizeof value, &value, &read, &needed),
        OvixMethodOid(handle, &g_interface, 1, 4, 4, &value, 1, &read, &written, &needed),
        Register(handle, sink),
    };
    for (size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(statuses[i], kDeviceNotConnected) << i;
    EXPECT_EQ(list, untouched);
    // Nothing came back from the driver: the counts are those of the record as it was sent.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(needed, 0u);
    // The registration, last in the list, also failed, so it must not have left a reader or
    // dispatcher running.
    EXPECT_TRUE(NoThreads());
}

}  // namespace
