// The stand-in driver's answers to the driver contract, seen through the emulated Win32 calls.
#include "support/machine_test.h"

#include "core/driver_contract.h"

#include <quarnfdapi.h>
#include <standin_driver.h>
#include <win32emu/windows.h>

#include <cstring>
#include <thread>

namespace quarnfd {
namespace {

constexpr Milliseconds kPatience{5000};

struct Result {
    DWORD status;
    DWORD bytes;
    Bytes output;
};

// A request runs in two halves, Issue to start it and Finish to collect it, so a test can act on
// the driver in between. Call and CallInPlace join the halves when nothing has to happen there. An
// Issued must outlive its request, because completion writes to the OVERLAPPED and the output
// buffer inside it.
class StandInTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The base class has reset the machine by now, so the driver is created on the fresh one
        // and exists before its device path is opened.
        driver = std::make_unique<StandInDriver>();
        device = CreateFileW(kDevicePath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // SetUp undone in reverse: the handle goes before the driver, and both before the base
        // class checks that nothing is still alive.
        CloseHandle(device);
        driver.reset();
        MachineTest::TearDown();
    }

    // Issues one request; with `wait`, waits for it and gives its status, byte count and the
    // caller's output buffer afterwards. The output buffer starts as `output`, or zeros.
    struct Issued {
        OVERLAPPED overlapped = {};
        Bytes output;
        BOOL result;
        DWORD error;
    };
    // Returned by pointer so that the OVERLAPPED keeps its address while the request is pending,
    // even when the caller moves the result into a vector.
    std::unique_ptr<Issued> Issue(DWORD code, const Bytes& input, Bytes output) {
        auto issued = std::make_unique<Issued>();
        // Each request has its own event, so several can be pending on one handle. It is
        // manual-reset and so stays signalled after completion, however often it is looked at.
        issued->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        issued->output = std::move(output);
        issued->result = DeviceIoControl(
            device, code, const_cast<BYTE*>(input.data()), static_cast<DWORD>(input.size()),
            issued->output.data(), static_cast<DWORD>(issued->output.size()), nullptr,
            &issued->overlapped);
        // The last error is read before any other call can overwrite it, and only after a failure,
        // since success need not clear it.
        issued->error = issued->result ? 0 : GetLastError();
        return issued;
    }
    Result Finish(Issued& issued) {
        Result result = {issued.error, 0, {}};
        // An immediate success, a pending request and a status that copies data back all have
        // their outcome in the OVERLAPPED. Any other immediate failure keeps the error from Issue
        // and a byte count of 0.
        if (issued.result || issued.error == ERROR_IO_PENDING ||
            sim::CompletionCopiesBack(issued.error)) {
            // TRUE waits without a limit, so a test must have arranged for the request to complete
            // before it calls Finish.
            result.status = GetOverlappedResult(device, &issued.overlapped, &result.bytes, TRUE)
                                ? 0
                                : GetLastError();
        }
        // Closing the event here means an Issued can be finished only once; one that is never
        // finished leaves a handle alive for TearDown to report.
        CloseHandle(issued.overlapped.hEvent);
        result.output = issued.output;
        return result;
    }
    Result Call(DWORD code, const Bytes& input = {}, DWORD outputLength = 0) {
        return Finish(*Issue(code, input, Bytes(outputLength)));
    }
    // The OID requests answer inside the record they were sent, so it also fills the output buffer
    // at the start. When nothing is copied back, the output still equals the record.
    Result CallInPlace(DWORD code, const Bytes& record) { return Finish(*Issue(code, record, record)); }
    // Looks without waiting. Only ERROR_IO_INCOMPLETE counts as pending, so a request that has
    // already completed with a failure gives false.
    bool IsPending(Issued& issued) {
        DWORD bytes;
        return !GetOverlappedResult(device, &issued.overlapped, &bytes, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE;
    }

    std::unique_ptr<StandInDriver> driver;
    HANDLE device = INVALID_HANDLE_VALUE;
};

TEST_F(StandInTest, InterfaceListAnswersInsufficientBufferUntilItFits) {
    const Bytes lists[] = {StandInDriver::MakeInterfaceList(3), StandInDriver::MakeInterfaceList(30),
                           Bytes{}};
    for (const Bytes& list : lists) {
        SCOPED_TRACE(list.size());
        driver->SetInterfaceList(list);
        DWORD size = static_cast<DWORD>(list.size());
        // An empty list has no shorter length to try: size - 1 would wrap around to the largest
        // DWORD.
        if (size > 0) {
            EXPECT_EQ(Call(IOCTL_OVIX_ENUM_INTERFACES, {}, size - 1).status,
                      static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        }
        // Tried with an exact fit and with 512 bytes to spare; the byte count must be the list's
        // size both times, not the buffer's length.
        for (DWORD length : {size, size + 512}) {
            Result answer = Call(IOCTL_OVIX_ENUM_INTERFACES, {}, length);
            EXPECT_EQ(answer.status, 0u);
            EXPECT_EQ(answer.bytes, size);
            EXPECT_TRUE(std::equal(list.begin(), list.end(), answer.output.begin()));
        }
    }
    // Shows that the loop covered a list which a 2048-byte buffer cannot hold.
    EXPECT_GT(StandInDriver::MakeInterfaceList(30).size(), 2048u);
}

TEST_F(StandInTest, DefaultListIsWellFormed) {
    Result answer = Call(IOCTL_OVIX_ENUM_INTERFACES, {}, 2048);
    ASSERT_EQ(answer.status, 0u);
    auto* list = reinterpret_cast<const OVIX_INTERFACE_INFO_LIST*>(answer.output.data());
    ASSERT_GE(list->Count, 1u);
    // Measured from the offset of the first entry, because sizeof the whole list could count an
    // entry or padding twice.
    EXPECT_EQ(answer.bytes,
              offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces) + list->Count * sizeof(OVIX_INTERFACE_INFO));
    EXPECT_STREQ(list->Interfaces[0].FriendlyName, "Ethernet 1");
}

TEST_F(StandInTest, VersionIsTwelveBytesUnlessScripted) {
    Result answer = Call(IOCTL_OVIX_GET_VERSION, {}, kVersionSize);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.bytes, kVersionSize);
    // Eight bytes answered into a twelve-byte buffer: the count follows the answer, not the room
    // offered.
    driver->SetVersion(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    answer = Call(IOCTL_OVIX_GET_VERSION, {}, kVersionSize);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.bytes, 8u);
    EXPECT_EQ(answer.output[7], 8);
}

Bytes Record(size_t size, BYTE fill = 0) { return Bytes(size, fill); }

TEST_F(StandInTest, FixedSizeRecordsAreAcceptedOnlyWithTheirSize) {
    struct Case {
        DWORD code;
        size_t size;
    };
    const Case cases[] = {
        {IOCTL_OVIX_BLOCK_INTERFACE, 16},         {IOCTL_OVIX_UNBLOCK_INTERFACE, 16},
        {IOCTL_OVIX_ENABLE_COUNTERMEASURES, 16},  {IOCTL_OVIX_DISABLE_COUNTERMEASURES, 16},
        {IOCTL_OVIX_ENABLE_CAPTURE, 21},          {IOCTL_OVIX_DISABLE_CAPTURE, 21},
        {IOCTL_OVIX_SET_ICMP_FILTER, 20},
    };
    // One byte less and one byte more are both refused, so the size must match exactly and is not
    // just a minimum.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Call(c.code, Record(c.size)).status, 0u);
        EXPECT_EQ(Call(c.code, Record(c.size - 1)).status,
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(Call(c.code, Record(c.size + 1)).status,
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(StandInTest, VariableRecordsMustBeWhole) {
    // A 22-byte fixed part and two EtherTypes of 2 bytes each make 26 bytes; the low byte of the
    // count is at offset 20.
    Bytes etherTypes = Record(22 + 4);
    etherTypes[20] = 2;  // two EtherTypes follow
    EXPECT_EQ(Call(IOCTL_OVIX_SET_ETHERTYPE_FILTER, etherTypes).status, 0u);
    // With a count of zero the fixed part alone is a whole record.
    EXPECT_EQ(Call(IOCTL_OVIX_SET_ETHERTYPE_FILTER, Record(22)).status, 0u);
    // Now 25 bytes, while the count still promises two EtherTypes and so needs 26.
    etherTypes.pop_back();
    EXPECT_EQ(Call(IOCTL_OVIX_SET_ETHERTYPE_FILTER, etherTypes).status,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A 28-byte fixed part and 3 bytes of packet, with the low byte of the packet's length at
    // offset 24. The fixed part alone passes with length 0, but 27 bytes cut into it.
    Bytes packet = Record(28 + 3);
    packet[24] = 3;
    EXPECT_EQ(Call(IOCTL_OVIX_SEND_PACKET, packet).status, 0u);
    EXPECT_EQ(Call(IOCTL_OVIX_SEND_PACKET, Record(28)).status, 0u);
    EXPECT_EQ(Call(IOCTL_OVIX_SEND_PACKET, Record(27)).status,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Echo text must end in a zero byte. The terminator alone is accepted as an empty text.
    EXPECT_EQ(Call(IOCTL_OVIX_ECHO, Bytes{'h', 'i', 0}).status, 0u);
    EXPECT_EQ(Call(IOCTL_OVIX_ECHO, Bytes{0}).status, 0u);
    EXPECT_EQ(Call(IOCTL_OVIX_ECHO, Bytes{'h', 'i'}).status,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An unknown control code has a status of its own, distinct from the one for a malformed
    // record.
    EXPECT_EQ(Call(0x00170040).status, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

// Builds a record with room for dataLength bytes of data. Everything but the two header fields set
// here is zero, so counts seen later in the header came from the driver.
Bytes OidRecord(DWORD oid, DWORD dataLength) {
    Bytes record(dataLength + kOidRequestOverhead);
    OVIX_OID_REQUEST header = {};
    header.Oid = oid;
    header.InformationBufferLength = dataLength;
    std::memcpy(record.data(), &header, sizeof header);
    return record;
}

// Copies the header out instead of casting, which leaves alignment out of the question; the record
// must be at least as long as the header.
OVIX_OID_REQUEST HeaderOf(const Bytes& record) {
    OVIX_OID_REQUEST header;
    std::memcpy(&header, record.data(), sizeof header);
    return header;
}

TEST_F(StandInTest, OidQueryAnswersInTheRecord) {
    driver->SetOidValue(0x00010202, Bytes{1, 2, 3, 4, 5, 6});

    // Room for 8 bytes and a value of 6: the request's byte count covers the whole record, while
    // BytesWritten tells how much of the data area is value.
    Result fits = CallInPlace(IOCTL_OVIX_QUERY_OID, OidRecord(0x00010202, 8));
    EXPECT_EQ(fits.status, 0u);
    EXPECT_EQ(fits.bytes, 8 + kOidRequestOverhead);
    EXPECT_EQ(HeaderOf(fits.output).BytesWritten, 6u);
    EXPECT_EQ(HeaderOf(fits.output).BytesNeeded, 0u);
    // Data starts at offset 32, so this is the last of the six value bytes.
    EXPECT_EQ(fits.output[32 + 5], 6);

    // Too small: the warning status, so that the counts still reach the caller.
    Result tooSmall = CallInPlace(IOCTL_OVIX_QUERY_OID, OidRecord(0x00010202, 4));
    EXPECT_EQ(tooSmall.status, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(HeaderOf(tooSmall.output).BytesWritten, 0u);
    EXPECT_EQ(HeaderOf(tooSmall.output).BytesNeeded, 6u);

    // An OID without a value ends in an error, which copies nothing back, so the record must come
    // back exactly as it was sent.
    Result unknown = CallInPlace(IOCTL_OVIX_QUERY_OID, OidRecord(0x0DEAD, 4));
    EXPECT_EQ(unknown.status, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(unknown.output, OidRecord(0x0DEAD, 4));

    // One byte short of the 32 that come before the data.
    EXPECT_EQ(CallInPlace(IOCTL_OVIX_QUERY_OID, Record(31)).status,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StandInTest, OidSetStoresTheValueAndCountsItRead) {
    Bytes set = OidRecord(0x00010111, 4);
    set[32] = 0x77;
    Result answer = CallInPlace(IOCTL_OVIX_SET_OID, set);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(HeaderOf(answer.output).BytesRead, 4u);

    // Asks for the value again, to show that the set request stored it and did not merely count
    // it.
    Result query = CallInPlace(IOCTL_OVIX_QUERY_OID, OidRecord(0x00010111, 4));
    EXPECT_EQ(query.status, 0u);
    EXPECT_EQ(query.output[32], 0x77);
}

TEST_F(StandInTest, MethodOidAnswersAfterItsLongerHeader) {
    driver->SetOidValue(0x00020101, Bytes{9, 8, 7});
    Bytes record(kMethodOidRequestOverhead + 64);
    OVIX_METHOD_OID_REQUEST header = {};
    header.Oid = 0x00020101;
    // The two lengths are told apart by the counts: BytesRead repeats the 8 input bytes, while
    // BytesWritten is the 3 bytes of the value, not the 64 of room.
    header.InputBufferLength = 8;
    header.OutputBufferLength = 64;
    std::memcpy(record.data(), &header, sizeof header);
    Result answer = CallInPlace(IOCTL_OVIX_METHOD_OID, record);
    EXPECT_EQ(answer.status, 0u);
    std::memcpy(&header, answer.output.data(), sizeof header);
    EXPECT_EQ(header.BytesWritten, 3u);
    EXPECT_EQ(header.BytesRead, 8u);
    // The data of a method request starts at offset 44, not 32, so the third value byte is at 46.
    EXPECT_EQ(answer.output[44 + 2], 7);
}

// A warning brings the record back with the scripted counts, whichever warning it is; an
// error copies nothing back, so the caller's record keeps its own counts.
TEST_F(StandInTest, ScriptedOidAnswerOverridesTheTable) {
    const struct {
        DWORD status;
        // What the caller's record holds afterwards: 100 when the scripted count came back, or the
        // 0 that OidRecord put there when it did not.
        DWORD neededSeen;
    } cases[] = {{ERROR_INSUFFICIENT_BUFFER, 0}, {ERROR_MORE_DATA, 100}, {ERROR_NO_MORE_ITEMS, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        OidAnswer scripted;
        scripted.status = c.status;
        scripted.bytesNeeded = 100;
        driver->SetOidAnswer(0x00010202, scripted);
        Result answer = CallInPlace(IOCTL_OVIX_QUERY_OID, OidRecord(0x00010202, 4));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(HeaderOf(answer.output).BytesNeeded, c.neededSeen);
    }
}

TEST_F(StandInTest, ReadWaitsForAMessageAndKeepsOneThatDoesNotFit) {
    auto read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    EXPECT_EQ(read->error, static_cast<DWORD>(ERROR_IO_PENDING));
    // Makes sure that the driver holds the read before a message is queued, so that the message
    // meets a pending read and not the other way round.
    EXPECT_TRUE(driver->WaitForPendingRead(kPatience));
    EXPECT_TRUE(IsPending(*read));

    // Longer than the read's buffer: the read fails with no bytes, and the message stays queued
    // instead of being lost or cut.
    driver->QueueMessage(StandInDriver::MakeMessage(4, 6000));
    Result tooLong = Finish(*read);
    EXPECT_EQ(tooLong.status, static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    EXPECT_EQ(tooLong.bytes, 0u);
    EXPECT_EQ(driver->QueuedMessageCount(), 1u);

    // The next read finds the message waiting: too small again at once, then it fits.
    EXPECT_EQ(Call(IOCTL_OVIX_READ_NOTIFICATION, {}, 4096).status,
              static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    Result fits = Call(IOCTL_OVIX_READ_NOTIFICATION, {}, 6144);
    EXPECT_EQ(fits.status, 0u);
    EXPECT_EQ(fits.bytes, 6000u);
    // The same arguments build the same bytes, so the message can be made again for comparison.
    Bytes expected = StandInDriver::MakeMessage(4, 6000);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fits.output.begin()));
    EXPECT_EQ(driver->QueuedMessageCount(), 0u);
}

TEST_F(StandInTest, LateAnswersScheduledWhileOneWaitsAllComplete) {
    ScriptedAnswer slow;
    slow.timing = ScriptedAnswer::Timing::Later;
    slow.delay = std::chrono::milliseconds(50);
    // The first echo uses up this queued answer and takes 50 ms; the other 39 get the standing
    // answer, due at once.
    driver->QueueAnswer(IOCTL_OVIX_ECHO, slow);
    ScriptedAnswer quick = slow;
    quick.delay = std::chrono::milliseconds(0);
    driver->SetStandingAnswer(IOCTL_OVIX_ECHO, quick);
    // The worker waits for the slow answer while enough quick ones come to move every job.
    std::vector<std::unique_ptr<Issued>> issued;
    // Growing the vector moves only the pointers, so the OVERLAPPED of each pending request stays
    // where it is.
    for (int i = 0; i < 40; ++i) issued.push_back(Issue(IOCTL_OVIX_ECHO, Bytes{'x', 0}, Bytes()));
    for (auto& request : issued) EXPECT_EQ(Finish(*request).status, 0u);
}

TEST_F(StandInTest, KeepsTheMostReadsItHeldPendingAtOnce) {
    EXPECT_EQ(driver->MostPendingReads(), 0u);
    auto first = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    auto second = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    // Checked without waiting: each read counts as pending by the time its Issue returns.
    EXPECT_EQ(driver->MostPendingReads(), 2u);
    driver->QueueMessage(StandInDriver::MakeMessage(0, 32));
    driver->QueueMessage(StandInDriver::MakeMessage(0, 32));
    EXPECT_EQ(Finish(*first).status, 0u);
    EXPECT_EQ(Finish(*second).status, 0u);
    // A high-water mark, so it stays at 2 although no read is pending any more.
    EXPECT_EQ(driver->MostPendingReads(), 2u);
}

TEST_F(StandInTest, MessagesOfAnyLengthAreDeliveredWhole) {
    // Includes an empty message and one of only 20 bytes: a short message is delivered as it is,
    // and a length of 0 is still a success.
    for (size_t length : {size_t{0}, size_t{20}, size_t{32}, size_t{2048}}) {
        SCOPED_TRACE(length);
        driver->QueueMessage(StandInDriver::MakeMessage(7, length));
        Result read = Call(IOCTL_OVIX_READ_NOTIFICATION, {}, kInitialReadBufferSize);
        EXPECT_EQ(read.status, 0u);
        EXPECT_EQ(read.bytes, length);
        // The empty message has no class field to compare.
        if (length >= 8) {
            DWORD messageClass;
            std::memcpy(&messageClass, read.output.data() + kMessageClassOffset, 4);
            EXPECT_EQ(messageClass, 7u);
        }
    }
}

TEST_F(StandInTest, CancelledReadCompletesWithOperationAborted) {
    auto read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    // CancelIo reaches only requests issued by the calling thread, so it has to be called on the
    // thread that issued the read.
    EXPECT_TRUE(CancelIo(device));
    EXPECT_EQ(Finish(*read).status, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(driver->CancellationCount(), 1u);
}

TEST_F(StandInTest, CancellationMayBeCompletedLateFromAnotherThread) {
    driver->HoldCancellations(true);
    auto read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    EXPECT_TRUE(CancelIo(device));
    EXPECT_TRUE(driver->WaitForCancellations(1, kPatience));
    // The driver has noted the cancellation but holds it back, so the read must not look finished
    // yet.
    EXPECT_TRUE(IsPending(*read));
    size_t completed = 0;
    // Joining at once makes the count safe to read below and still completes the read from a
    // thread other than its issuer.
    std::thread([&] { completed = driver->CompleteHeldCancellations(); }).join();
    EXPECT_EQ(completed, 1u);
    EXPECT_EQ(Finish(*read).status, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    driver->HoldCancellations(false);
    driver->DelayCancellations(Milliseconds(20));
    // Replaces the first Issued, which Finish has already completed and whose event it has closed.
    read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    EXPECT_TRUE(CancelIo(device));
    EXPECT_TRUE(IsPending(*read));
    // A delayed cancellation needs no release from the test; Finish waits out the 20 ms.
    EXPECT_EQ(Finish(*read).status, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(StandInTest, LogRecordsEveryRequestAndCountsStartAndStop) {
    Call(IOCTL_OVIX_START_NOTIFICATIONS);
    // Sent from a second thread to give the log a different thread id, and joined before the next
    // call so that the echo is always entry 1.
    std::thread([&] { Call(IOCTL_OVIX_ECHO, Bytes{'x', 0}); }).join();
    Call(IOCTL_OVIX_STOP_NOTIFICATIONS);
    Call(IOCTL_OVIX_START_NOTIFICATIONS);
    EXPECT_EQ(driver->StartCount(), 2u);
    EXPECT_EQ(driver->StopCount(), 1u);
    EXPECT_TRUE(driver->WaitForRequests(IOCTL_OVIX_ECHO, 1, kPatience));
    // No second echo is coming, so the shortest wait is enough to see it time out.
    EXPECT_FALSE(driver->WaitForRequests(IOCTL_OVIX_ECHO, 2, Milliseconds(1)));

    std::vector<LoggedRequest> log = driver->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].controlCode, IOCTL_OVIX_ECHO);
    EXPECT_EQ(log[1].input, (Bytes{'x', 0}));
    EXPECT_EQ(log[1].outputLength, 0u);
    EXPECT_NE(log[1].threadId, GetCurrentThreadId());
    EXPECT_EQ(log[0].threadId, GetCurrentThreadId());
}

TEST_F(StandInTest, QueuedAnswersComeFirstThenTheStandingOne) {
    ScriptedAnswer first;
    first.status = ERROR_GEN_FAILURE;
    ScriptedAnswer second;
    second.output = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};  // cut to the buffer
    driver->QueueAnswer(IOCTL_OVIX_GET_VERSION, first);
    driver->QueueAnswer(IOCTL_OVIX_GET_VERSION, second);
    EXPECT_EQ(Call(IOCTL_OVIX_GET_VERSION, {}, 12).status, static_cast<DWORD>(ERROR_GEN_FAILURE));
    // Fourteen scripted bytes meet a buffer of twelve: the request still succeeds, with the count
    // and the data cut to 12.
    Result cut = Call(IOCTL_OVIX_GET_VERSION, {}, 12);
    EXPECT_EQ(cut.status, 0u);
    EXPECT_EQ(cut.bytes, 12u);
    EXPECT_EQ(cut.output[11], 12);

    ScriptedAnswer standing;
    standing.status = ERROR_NOT_READY;
    driver->SetStandingAnswer(IOCTL_OVIX_GET_VERSION, standing);
    // Asked twice because a standing answer is not used up, unlike the queued ones.
    EXPECT_EQ(Call(IOCTL_OVIX_GET_VERSION, {}, 12).status, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(Call(IOCTL_OVIX_GET_VERSION, {}, 12).status, static_cast<DWORD>(ERROR_NOT_READY));
    driver->ClearStandingAnswer(IOCTL_OVIX_GET_VERSION);
    // With the queue empty and the standing answer cleared, the driver's own twelve-byte version
    // is back.
    EXPECT_EQ(Call(IOCTL_OVIX_GET_VERSION, {}, 12).bytes, 12u);

    // Applies to a request that has no scripted answer of its own; ERROR_SUCCESS turns it off
    // again.
    driver->FailEveryRequest(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Call(IOCTL_OVIX_START_NOTIFICATIONS).status, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    driver->FailEveryRequest(ERROR_SUCCESS);
    EXPECT_EQ(Call(IOCTL_OVIX_START_NOTIFICATIONS).status, 0u);
}

TEST_F(StandInTest, HeldAndDelayedAnswersPend) {
    ScriptedAnswer held;
    held.timing = ScriptedAnswer::Timing::Held;
    driver->QueueAnswer(IOCTL_OVIX_ECHO, held);
    auto echo = Issue(IOCTL_OVIX_ECHO, Bytes{0}, {});
    EXPECT_EQ(echo->error, static_cast<DWORD>(ERROR_IO_PENDING));
    std::shared_ptr<sim::IoRequest> request = driver->TakeHeldRequest(IOCTL_OVIX_ECHO, kPatience);
    ASSERT_TRUE(request);
    // Taking a held request removes it, so a second attempt finds none and gives null when its
    // time is up.
    EXPECT_EQ(driver->TakeHeldRequest(IOCTL_OVIX_ECHO, Milliseconds(1)), nullptr);
    EXPECT_TRUE(IsPending(*echo));
    // The test now completes the request in the driver's place, from another thread, and Finish
    // must see that status.
    std::thread([&] { request->Complete(ERROR_NOT_READY, 0); }).join();
    EXPECT_EQ(Finish(*echo).status, static_cast<DWORD>(ERROR_NOT_READY));

    ScriptedAnswer later;
    later.timing = ScriptedAnswer::Timing::Later;
    later.delay = Milliseconds(10);
    later.status = ERROR_TIMEOUT;
    // No message is queued, so the scripted timeout alone ends this read, 10 ms after it went
    // pending.
    driver->QueueAnswer(IOCTL_OVIX_READ_NOTIFICATION, later);
    auto read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    EXPECT_EQ(read->error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(Finish(*read).status, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST_F(StandInTest, ClosingTheDeviceCancelsAHeldRead) {
    auto read = Issue(IOCTL_OVIX_READ_NOTIFICATION, {}, Bytes(kInitialReadBufferSize));
    ASSERT_TRUE(driver->WaitForPendingRead(kPatience));
    CloseHandle(device);
    // Opened again so that TearDown has a valid handle to close.
    device = CreateFileW(kDevicePath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS,
                         FILE_FLAG_OVERLAPPED, nullptr);
    // The cancelled read completed on the closed file; its event is what tells.
    EXPECT_EQ(WaitForSingleObject(read->overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(read->overlapped.InternalHigh, 0u);
    EXPECT_EQ(driver->CancellationCount(), 1u);
    // Finish would ask the newly opened handle about a request made on the old one, so the event
    // is closed here instead.
    CloseHandle(read->overlapped.hEvent);
}

}  // namespace
}  // namespace quarnfd
