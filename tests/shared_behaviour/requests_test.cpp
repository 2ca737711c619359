// Driver requests as the driver sees them: the bytes of every record, the statuses that come
// back, the growing enumeration, OID answers copied back in place, and a handle closed while
// its request is still in the driver.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "shared_behaviour/behaviour_test.h"

using namespace quarnfd;

namespace {

using Call = std::function<DWORD(void* handle)>;

// One row of the record table: `call` runs against an open handle, and the other fields say what
// the driver must have logged for it.
struct RecordCase {
    const char* name;
    Call call;
    // Selects the log entries to look at, so requests with other codes do not disturb the count.
    uint32_t code;
    Bytes input;
    // The size of the output buffer handed to the driver, 0 for requests that expect nothing back.
    uint32_t outputLength;
    // Zero doubles as "not an OID request", so this table cannot describe a request for OID 0.
    uint32_t oid = 0;  // an OID request's, answered with success
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as a dump of the struct's raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// A send context that only fits a 64-bit field once it has been zero-extended on a 32-bit host.
void* const kSendContext = reinterpret_cast<void*>(~uintptr_t(0) - 0x0F);

char kHello[] = "hello";
char kEmpty[] = "";
// The values are not in ascending order, so the expected record also shows that the caller's order
// is kept.
USHORT kEtherTypes[] = {0x0800, 0x86DD, 0x0806};
BYTE kPacket[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
BYTE kOidData[] = {0x11, 0x22, 0x33, 0x44};
constexpr DWORD kQueriedOid = 0x00010202;
constexpr DWORD kSetOid = 0x00010106;
constexpr DWORD kMethodOid = 0xFF0102AB;

DWORD QueryEmptyOid(void* handle) {
    // The length passed is 0, so this byte must not show up in the record: there the zero length
    // is followed directly by the trailing zeros.
    BYTE buffer[1] = {0x5A};
    return OvixQueryOid(handle, &kInterface, kQueriedOid, 0, buffer, nullptr, nullptr);
}

// Works on a local copy because a successful query writes the answer into the caller's buffer,
// which would change kOidData for the cases that run later.
DWORD QueryFourBytes(void* handle) {
    BYTE buffer[4];
    std::memcpy(buffer, kOidData, sizeof buffer);
    return OvixQueryOid(handle, &kInterface, kQueriedOid, sizeof buffer, buffer, nullptr, nullptr);
}

// Input and output share one buffer, so it must hold the larger of the two lengths: 8 bytes go in,
// up to 64 may come back.
DWORD MethodEightInSixtyFourOut(void* handle) {
    BYTE buffer[64] = {};
    std::memcpy(buffer, kOidData, sizeof kOidData);
    std::memcpy(buffer + 4, kOidData, sizeof kOidData);
    return OvixMethodOid(handle, &kInterface, kMethodOid, 8, 64, buffer, 3, nullptr, nullptr,
                         nullptr);
}

// Hands back the status alone; the version's fields are checked in InformationRequests.
DWORD GetVersion(void* handle) {
    OVIX_VERSION version;
    return OvixGetVersion(handle, &version);
}

DWORD EnumInterfaces(void* handle) {
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    const DWORD status = OvixEnumInterfaces(handle, &list);
    // The list belongs to the caller on success and has to go back through OvixFreeMemory.
    if (status == 0) OvixFreeMemory(list);
    return status;
}

const Bytes kNoInput;

// Builds the rows with the expected bytes written out by hand, so a change in field order, width
// or padding shows as a mismatch. The capture records are packed: 16 interface bytes, a one-byte
// flag and a 32-bit value make 21 bytes. A null interface becomes 16 zero bytes with the flag at
// 1, a given one keeps its bytes with the flag at 0.
std::vector<RecordCase> RecordCases() {
    const Bytes guid = InterfaceBytes();
    // On a 32-bit host the pointer is 0xFFFFFFF0, so the field must read F0 FF FF FF 00 00 00 00;
    // sign extension would fill the upper half with FF.
    const Bytes contextBytes = Le64(uint64_t(reinterpret_cast<uintptr_t>(kSendContext)));
    // In the OID rows the output length equals the size of the input record, since the same record
    // comes back. A query is 16 + 4 + 8 + 4 bytes, then the data, then 12 zeros: 44 without data,
    // 48 with four bytes. The method record has 44 bytes around its data and reserves the larger
    // length, 64, which makes 108; the 56 bytes after the 8 of input are zero.
    return {
        {"Block", [](void* h) { return OvixBlockInterface(h, &kInterface); },
         IOCTL_OVIX_BLOCK_INTERFACE, guid, 0},
        {"Unblock", [](void* h) { return OvixUnblockInterface(h, &kInterface); },
         IOCTL_OVIX_UNBLOCK_INTERFACE, guid, 0},
        {"EnableCountermeasures", [](void* h) { return OvixEnableCountermeasures(h, &kInterface); },
         IOCTL_OVIX_ENABLE_COUNTERMEASURES, guid, 0},
        {"DisableCountermeasures",
         [](void* h) { return OvixDisableCountermeasures(h, &kInterface); },
         IOCTL_OVIX_DISABLE_COUNTERMEASURES, guid, 0},
        {"EnableCaptureOnEveryInterface",
         [](void* h) { return OvixEnablePacketCapture(h, nullptr, 0xA1B2C3D4); },
         IOCTL_OVIX_ENABLE_CAPTURE, Join({Zeros(16), {1}, Le32(0xA1B2C3D4)}), 0},
        {"EnableCaptureOnOneInterface",
         [](void* h) { return OvixEnablePacketCapture(h, &kInterface, 7); },
         IOCTL_OVIX_ENABLE_CAPTURE, Join({guid, {0}, Le32(7)}), 0},
        {"DisableCaptureOnOneInterface",
         [](void* h) { return OvixDisablePacketCapture(h, &kInterface); },
         IOCTL_OVIX_DISABLE_CAPTURE, Join({guid, {0}, Zeros(4)}), 0},
        {"DisableCaptureOnEveryInterface",
         [](void* h) { return OvixDisablePacketCapture(h, nullptr); },
         IOCTL_OVIX_DISABLE_CAPTURE, Join({Zeros(16), {1}, Zeros(4)}), 0},
        {"IcmpFilter", [](void* h) { return OvixSetIcmpFilter(h, &kInterface, 0x01020304); },
         IOCTL_OVIX_SET_ICMP_FILTER, Join({guid, Le32(0x01020304)}), 0},
        {"EmptyEtherTypeFilter",
         [](void* h) {
             // A null array is accepted when the count is 0, and the record then ends right after
             // the 16-bit count: 16 + 4 + 2 = 22 bytes.
             return OvixSetEtherTypeFilter(h, &kInterface, 0, nullptr, OVIX_FILTER_TYPE_ALLOW);
         },
         IOCTL_OVIX_SET_ETHERTYPE_FILTER, Join({guid, Le32(1), Le16(0)}), 0},
        {"EtherTypeFilter",
         [](void* h) {
             // The count is 16 bits wide and the types follow it without padding: 22 + 3 * 2 = 28
             // bytes. The filter type goes out as 2 here and as 1 for the allowing filter above.
             return OvixSetEtherTypeFilter(h, &kInterface, 3, kEtherTypes, OVIX_FILTER_TYPE_BLOCK);
         },
         IOCTL_OVIX_SET_ETHERTYPE_FILTER,
         Join({guid, Le32(2), Le16(3), Le16(0x0800), Le16(0x86DD), Le16(0x0806)}), 0},
        {"EmptyPacket",
         [](void* h) { return OvixSendPacket(h, &kInterface, kSendContext, 0, kPacket); },
         IOCTL_OVIX_SEND_PACKET, Join({guid, contextBytes, Le32(0)}), 0},
        {"Packet",
         [](void* h) {
             // The packet follows its 32-bit length directly: 16 + 8 + 4 + 5 = 33 bytes.
             return OvixSendPacket(h, &kInterface, kSendContext, sizeof kPacket, kPacket);
         },
         IOCTL_OVIX_SEND_PACKET,
         Join({guid, contextBytes, Le32(5), Bytes(kPacket, kPacket + sizeof kPacket)}), 0},
        {"Echo", [](void* h) { return OvixEchoMessage(h, kHello); }, IOCTL_OVIX_ECHO,
         {'h', 'e', 'l', 'l', 'o', 0}, 0},
        {"EchoOfTheEmptyString", [](void* h) { return OvixEchoMessage(h, kEmpty); },
         IOCTL_OVIX_ECHO, {0}, 0},
        {"Version", GetVersion, IOCTL_OVIX_GET_VERSION, kNoInput, 12},
        {"Enumeration", EnumInterfaces, IOCTL_OVIX_ENUM_INTERFACES, kNoInput, 2048},
        {"QueryOfNoData", QueryEmptyOid, IOCTL_OVIX_QUERY_OID,
         Join({guid, Le32(kQueriedOid), Zeros(8), Le32(0), Zeros(12)}), 44, kQueriedOid},
        {"QueryCarriesTheCallersBytes", QueryFourBytes, IOCTL_OVIX_QUERY_OID,
         Join({guid, Le32(kQueriedOid), Zeros(8), Le32(4), Bytes(kOidData, kOidData + 4),
               Zeros(12)}),
         48, kQueriedOid},
        {"SetOfNoData",
         [](void* h) { return OvixSetOid(h, &kInterface, kSetOid, 0, nullptr, nullptr, nullptr); },
         IOCTL_OVIX_SET_OID, Join({guid, Le32(kSetOid), Zeros(8), Le32(0), Zeros(12)}), 44,
         kSetOid},
        {"MethodSizedByTheLargerLength", MethodEightInSixtyFourOut, IOCTL_OVIX_METHOD_OID,
         Join({guid, Le32(kMethodOid), Zeros(12), Le32(3), Le32(8), Le32(64),
               Bytes(kOidData, kOidData + 4), Bytes(kOidData, kOidData + 4), Zeros(56)}),
         108, kMethodOid},
    };
}

class RecordBytes : public BehaviourTest, public ::testing::WithParamInterface<RecordCase> {};

// Runs the call once and compares the single logged request with the row. An OID row needs its
// answer in place before the call, because the call must return 0.
TEST_P(RecordBytes, ReachTheDriverExactly) {
    const RecordCase& c = GetParam();
    if (c.oid != 0) driver->SetOidAnswer(c.oid, OidAnswer());
    EXPECT_EQ(c.call(handle), 0u);
    const std::vector<LoggedRequest> requests = driver->LogOf(c.code);
    // Stops the test here when the count is wrong, since the lines below index the first entry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].input, c.input);
    EXPECT_EQ(requests[0].outputLength, c.outputLength);
}

INSTANTIATE_TEST_SUITE_P(EveryRecord, RecordBytes, ::testing::ValuesIn(RecordCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             // GoogleTest puts this into the test's name, so names must be unique
                             // in the table and hold just letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// One row of the status table: the driver is told to answer `code` with `status`, and `call` must
// return that same value.
struct StatusCase {
    const char* name;
    Call call;
    uint32_t code;
    uint32_t status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DriverStatus : public BehaviourTest, public ::testing::WithParamInterface<StatusCase> {};

// The answer is set by control code, for the OID query too, so the failure does not depend on
// which OID is asked for.
TEST_P(DriverStatus, PassesThroughUnchanged) {
    const StatusCase& c = GetParam();
    DriverAnswer answer;
    answer.status = c.status;
    driver->SetAnswer(c.code, answer);
    EXPECT_EQ(c.call(handle), c.status);
}

// The rows mix plain commands with calls that also process output, such as the version, the
// enumeration and the query. Those must hand on the driver's error instead of replacing it with
// one of their own or asking again.
INSTANTIATE_TEST_SUITE_P(
    ErrorAnswers, DriverStatus,
    ::testing::Values(
        StatusCase{"BlockDenied", [](void* h) { return OvixBlockInterface(h, &kInterface); },
                   IOCTL_OVIX_BLOCK_INTERFACE, ERROR_ACCESS_DENIED},
        StatusCase{"EchoNotSupported", [](void* h) { return OvixEchoMessage(h, kHello); },
                   IOCTL_OVIX_ECHO, ERROR_NOT_SUPPORTED},
        StatusCase{"CaptureRefused",
                   [](void* h) { return OvixEnablePacketCapture(h, nullptr, 1); },
                   IOCTL_OVIX_ENABLE_CAPTURE, ERROR_INVALID_PARAMETER},
        StatusCase{"PacketFailed",
                   [](void* h) { return OvixSendPacket(h, &kInterface, nullptr, 5, kPacket); },
                   IOCTL_OVIX_SEND_PACKET, ERROR_GEN_FAILURE},
        StatusCase{"FilterUnknownToTheDriver",
                   [](void* h) {
                       return OvixSetEtherTypeFilter(h, &kInterface, 3, kEtherTypes,
                                                     OVIX_FILTER_TYPE_ALLOW);
                   },
                   IOCTL_OVIX_SET_ETHERTYPE_FILTER, ERROR_INVALID_FUNCTION},
        StatusCase{"VersionDenied", GetVersion, IOCTL_OVIX_GET_VERSION, ERROR_ACCESS_DENIED},
        StatusCase{"EnumerationNotSupported", EnumInterfaces, IOCTL_OVIX_ENUM_INTERFACES,
                   ERROR_NOT_SUPPORTED},
        StatusCase{"QueryFailed", QueryFourBytes, IOCTL_OVIX_QUERY_OID, ERROR_GEN_FAILURE}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

using InformationRequests = BehaviourTest;

TEST_F(InformationRequests, VersionOfTwelveBytesIsCopiedToTheCaller) {
    DriverAnswer answer;
    // Three little-endian 32-bit words, in the order major, minor, build.
    answer.data = Join({Le32(4), Le32(2), Le32(1234)});
    driver->SetAnswer(IOCTL_OVIX_GET_VERSION, answer);
    OVIX_VERSION version = {};
    ASSERT_EQ(OvixGetVersion(handle, &version), 0u);
    EXPECT_EQ(version.Major, 4u);
    EXPECT_EQ(version.Minor, 2u);
    EXPECT_EQ(version.Build, 1234u);
}

// The driver reports success but returns 8 bytes instead of 12, so the failure comes from the
// library's own length check.
TEST_F(InformationRequests, VersionOfAnyOtherLengthIsAGeneralFailure) {
    DriverAnswer answer;
    answer.data = Join({Le32(4), Le32(2)});
    driver->SetAnswer(IOCTL_OVIX_GET_VERSION, answer);
    OVIX_VERSION version = {};
    EXPECT_EQ(OvixGetVersion(handle, &version), ERROR_GEN_FAILURE);
}

TEST_F(InformationRequests, EnumerationGrowsBy512UntilTheListFitsAndReturnsItsExactSize) {
    DriverAnswer answer;
    // 5000 lies between two buffer sizes, 4608 and 5120, so the last buffer is larger than the
    // list.
    answer.data = Pattern(5000, 7);
    driver->SetAnswer(IOCTL_OVIX_ENUM_INTERFACES, answer);
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    ASSERT_EQ(OvixEnumInterfaces(handle, &list), 0u);
    ASSERT_NE(list, nullptr);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(list);
    EXPECT_EQ(Bytes(bytes, bytes + 5000), answer.data);
    EXPECT_EQ(OvixFreeMemory(list), 0u);

    // Starts at 2048 and adds 512 after each answer that does not fit: 2048 + 6 * 512 = 5120 is
    // the first size to hold 5000 bytes, which takes seven requests.
    EXPECT_EQ(driver->OutputLengthsOf(IOCTL_OVIX_ENUM_INTERFACES),
              (std::vector<uint32_t>{2048, 2560, 3072, 3584, 4096, 4608, 5120}));
}

// A driver that returns no bytes still yields success and a non-null list, so the caller can free
// the result without a special case.
TEST_F(InformationRequests, EmptyEnumerationIsABlockTheHostCanFree) {
    DriverAnswer answer;
    driver->SetAnswer(IOCTL_OVIX_ENUM_INTERFACES, answer);
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    ASSERT_EQ(OvixEnumInterfaces(handle, &list), 0u);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(OvixFreeMemory(list), 0u);
}

using OidRequests = BehaviourTest;

// The counts come in the order written, needed, read, while OvixMethodOid takes its pointers as
// read, written, needed. Swapping them compiles without complaint, so check the order when adding
// a case.
OidAnswer AnswerOf(uint32_t status, Bytes data, uint32_t written, uint32_t needed,
                   uint32_t read) {
    OidAnswer answer;
    answer.status = status;
    answer.data = std::move(data);
    answer.bytesWritten = written;
    answer.bytesNeeded = needed;
    answer.bytesRead = read;
    return answer;
}

// The driver writes 8 bytes into a 16-byte buffer, and the other 8 must keep their 0xEE filler.
// The needed count of 3 matches no length in the call, so it can only have come from the driver's
// answer.
TEST_F(OidRequests, QueryCopiesBackWhatTheDriverWroteAndNoMore) {
    driver->SetOidAnswer(kQueriedOid, AnswerOf(0, Pattern(8, 1), 8, 3, 0));
    Bytes buffer(16, 0xEE);
    DWORD written = 0xFFFFFFFF, needed = 0xFFFFFFFF;
    ASSERT_EQ(OvixQueryOid(handle, &kInterface, kQueriedOid, 16, buffer.data(), &written, &needed),
              0u);
    EXPECT_EQ(buffer, Join({Pattern(8, 1), Bytes(8, 0xEE)}));
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(needed, 3u);
}

TEST_F(OidRequests, QueryNeverCopiesPastTheCallersLength) {
    // The driver claims 16 bytes for a 4-byte buffer; the bytes after it must stay untouched.
    driver->SetOidAnswer(kQueriedOid, AnswerOf(0, Pattern(16, 1), 16, 0, 0));
    Bytes buffer(16, 0xEE);
    DWORD written = 0;
    // The length passed is 4 although the vector holds 16, which leaves 12 guard bytes behind the
    // part the library may write. The written count is handed on as 16, not cut down to 4.
    ASSERT_EQ(OvixQueryOid(handle, &kInterface, kQueriedOid, 4, buffer.data(), &written, nullptr),
              0u);
    EXPECT_EQ(buffer, Join({Pattern(4, 1), Bytes(12, 0xEE)}));
    EXPECT_EQ(written, 16u);
}

TEST_F(OidRequests, QueryWithMoreDataReportsTheCountsButCopiesNothing) {
    // A warning status brings the record back, so the caller can learn the size it needs.
    driver->SetOidAnswer(kQueriedOid, AnswerOf(ERROR_MORE_DATA, Pattern(4, 1), 4, 64, 0));
    Bytes buffer(4, 0xEE);
    DWORD written = 0, needed = 0;
    EXPECT_EQ(OvixQueryOid(handle, &kInterface, kQueriedOid, 4, buffer.data(), &written, &needed),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(needed, 64u);
}

TEST_F(OidRequests, FailedQueryStillWritesTheCountsOfTheRecordSent) {
    // An error status brings nothing back: the counts are those of the zeroed record.
    driver->SetOidAnswer(kQueriedOid,
                         AnswerOf(ERROR_INSUFFICIENT_BUFFER, Pattern(4, 1), 4, 64, 0));
    Bytes buffer(4, 0xEE);
    // Neither value is 0 beforehand, so the zeros expected below prove that the counts were
    // written and not just left alone.
    DWORD written = 0xFFFFFFFF, needed = 0xFFFFFFFF;
    EXPECT_EQ(OvixQueryOid(handle, &kInterface, kQueriedOid, 4, buffer.data(), &written, &needed),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 0u);
}

// The answer carries four data bytes on purpose: a set must report the counts but ignore the data,
// so the 0xEE filler survives.
TEST_F(OidRequests, SetReportsBytesReadAndLeavesTheCallersBufferAlone) {
    driver->SetOidAnswer(kSetOid, AnswerOf(0, Pattern(4, 1), 0, 2, 4));
    Bytes buffer(4, 0xEE);
    DWORD read = 0, needed = 0;
    ASSERT_EQ(OvixSetOid(handle, &kInterface, kSetOid, 4, buffer.data(), &read, &needed), 0u);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(needed, 2u);
}

// The 16 bytes of output overwrite the 8 bytes of input at the start of the shared buffer. The 48
// bytes after them stay 0xEE although the caller allowed 64.
TEST_F(OidRequests, MethodCopiesBackTheOutputAndReportsReadWrittenNeeded) {
    driver->SetOidAnswer(kMethodOid, AnswerOf(0, Pattern(16, 0x80), 16, 5, 8));
    Bytes buffer = Join({Pattern(8, 1), Bytes(56, 0xEE)});
    DWORD read = 0, written = 0, needed = 0;
    ASSERT_EQ(OvixMethodOid(handle, &kInterface, kMethodOid, 8, 64, buffer.data(), 3, &read,
                            &written, &needed),
              0u);
    EXPECT_EQ(buffer, Join({Pattern(16, 0x80), Bytes(48, 0xEE)}));
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(needed, 5u);
}

using RequestInFlight = BehaviourTest;

// Releases held requests on scope exit, including an early return from a failed ASSERT. It must be
// declared after the future: locals are destroyed in reverse order, and the destructor of a future
// from std::async blocks until its task ends. The other way round, a failed test would wait for a
// request nobody releases.
class ReleaseAtExit {
public:
    ReleaseAtExit(DriverControl& driver, uint32_t code) : driver(driver), code(code) {}
    ~ReleaseAtExit() { driver.ReleaseHeld(code); }

private:
    // Held by reference, so the driver control must outlive this object.
    DriverControl& driver;
    uint32_t code;
};

TEST_F(RequestInFlight, ClosingTheHandleLetsTheRequestFinishWithItsOwnStatus) {
    DriverAnswer held;
    held.status = ERROR_NOT_SUPPORTED;
    // The driver keeps the request until ReleaseHeld is called for its code.
    held.hold = true;
    driver->SetAnswer(IOCTL_OVIX_ECHO, held);
    // The worker gets the handle's value as a copy and does not read the fixture's member from a
    // second thread.
    void* const inFlight = handle;
    std::future<DWORD> echo =
        std::async(std::launch::async, [inFlight] { return OvixEchoMessage(inFlight, kHello); });
    // Whatever fails below, the request is let go before its future waits for it.
    const ReleaseAtExit release(*driver, IOCTL_OVIX_ECHO);
    // Without this wait the close could overtake the worker, and the echo would then meet a closed
    // handle instead of being in flight.
    ASSERT_TRUE(driver->WaitForHeldRequest(IOCTL_OVIX_ECHO));

    // The close must succeed while the request is still held, and the timeout below shows that it
    // did not end the request.
    EXPECT_EQ(OvixCloseHandle(handle), 0u);
    EXPECT_EQ(echo.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the request ended before the driver answered it";
    driver->ReleaseHeld(IOCTL_OVIX_ECHO);
    // The bound turns a request that never finishes into a failure, where get() alone would block
    // for good.
    ASSERT_EQ(echo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(echo.get(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The old value is used again on purpose: once closed, the handle is refused, while the
    // request already under way got the driver's status.
    EXPECT_EQ(OvixEchoMessage(handle, kHello), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
