// The order of the checks every request export makes before it sends anything: initialised (1),
// then its arguments (87), then the handle (6). Each row is one export with valid arguments and
// the ways its arguments can be wrong.
#include "requests/request_test.h"

#include <functional>
#include <utility>
#include <vector>

namespace {

using Call = std::function<DWORD(void* handle)>;

// The handle is not part of a row but is passed in with each call, so the same row serves an open,
// a closed, a null and a never opened handle.
struct ExportCase {
    const char* name;
    // Correct in everything but possibly the handle, so the status it returns depends only on the
    // library's state and on the handle passed in.
    Call valid;
    // Each call has one wrong argument and is otherwise in order, so only the named check can
    // refuse it. The list is empty for the two capture exports.
    std::vector<std::pair<const char*, Call>> invalid;
};

// What the calls point at; none of them reaches the driver.
GUID g_guid = kInterfaceGuid;
// Some calls pass lengths far beyond these 64 bytes, so they must be refused before anything is
// read from here.
BYTE g_bytes[64];
USHORT g_etherTypes[2] = {0x0800, 0x86DD};
char g_text[] = "ping";
OVIX_VERSION g_version;
OVIX_INTERFACE_INFO_LIST* g_list;
// One variable serves all the count out-parameters of a call, since no test here reads a count.
DWORD g_count;
GUID* const guid = &g_guid;
BYTE* const bytes = g_bytes;
DWORD* const count = &g_count;

// The largest lengths whose record size still fits in 32 bits.
constexpr DWORD kLargestPacket = 0xFFFFFFFFu - 28;
// An OID record has 44 bytes besides its data: 0xFFFFFFD3 + 44 = 0xFFFFFFFF. One byte more makes
// 0x100000000, which a 32-bit sum would wrap to 0. The method record arranges its fields
// differently but also has 44 bytes besides its data, so one limit serves the query, set and
// method exports.
constexpr DWORD kLargestOidData = 0xFFFFFFFFu - 44;

// The calls capture nothing and work on the objects above, so each test can build its own table. A
// new request export needs a row here to be covered by the three tests that walk the table.
std::vector<ExportCase> Exports() {
    return {
        {"OvixBlockInterface",
         [](void* h) { return OvixBlockInterface(h, guid); },
         {{"null GUID", [](void* h) { return OvixBlockInterface(h, nullptr); }}}},
        {"OvixUnblockInterface",
         [](void* h) { return OvixUnblockInterface(h, guid); },
         {{"null GUID", [](void* h) { return OvixUnblockInterface(h, nullptr); }}}},
        {"OvixEnableCountermeasures",
         [](void* h) { return OvixEnableCountermeasures(h, guid); },
         {{"null GUID", [](void* h) { return OvixEnableCountermeasures(h, nullptr); }}}},
        {"OvixDisableCountermeasures",
         [](void* h) { return OvixDisableCountermeasures(h, guid); },
         {{"null GUID", [](void* h) { return OvixDisableCountermeasures(h, nullptr); }}}},
        // A null GUID means every interface: only the handle can be wrong.
        {"OvixEnablePacketCapture",
         [](void* h) { return OvixEnablePacketCapture(h, nullptr, 7); },
         {}},
        {"OvixDisablePacketCapture",
         [](void* h) { return OvixDisablePacketCapture(h, nullptr); },
         {}},
        {"OvixSetIcmpFilter",
         [](void* h) { return OvixSetIcmpFilter(h, guid, 3); },
         {{"null GUID", [](void* h) { return OvixSetIcmpFilter(h, nullptr, 3); }}}},
        {"OvixSetEtherTypeFilter",
         [](void* h) {
             return OvixSetEtherTypeFilter(h, guid, 2, g_etherTypes, OVIX_FILTER_TYPE_ALLOW);
         },
         {{"null GUID",
           [](void* h) {
               return OvixSetEtherTypeFilter(h, nullptr, 2, g_etherTypes, OVIX_FILTER_TYPE_ALLOW);
           }},
          {"null EtherTypes with a count",
           [](void* h) {
               // The null array is wrong only because the count is 1. With a count of 0 it is
               // accepted, as the records in interface_control_test.cpp show.
               return OvixSetEtherTypeFilter(h, guid, 1, nullptr, OVIX_FILTER_TYPE_BLOCK);
           }},
          {"filter type 0",
           [](void* h) {
               // Allow travels as 1 and block as 2, so 0 and 3 are the nearest values on either
               // side of the valid ones. The cast is needed because C++ does not convert an
               // integer to an enum implicitly.
               return OvixSetEtherTypeFilter(h, guid, 2, g_etherTypes,
                                             static_cast<OVIX_FILTER_TYPE>(0));
           }},
          {"filter type 3",
           [](void* h) {
               return OvixSetEtherTypeFilter(h, guid, 2, g_etherTypes,
                                             static_cast<OVIX_FILTER_TYPE>(3));
           }}}},
        {"OvixSendPacket",
         [](void* h) { return OvixSendPacket(h, guid, nullptr, 4, bytes); },
         {{"null GUID", [](void* h) { return OvixSendPacket(h, nullptr, nullptr, 4, bytes); }},
          {"null packet", [](void* h) { return OvixSendPacket(h, guid, nullptr, 4, nullptr); }},
          {"null packet of length 0",
           [](void* h) { return OvixSendPacket(h, guid, nullptr, 0, nullptr); }},
          {"record past 4 GiB",
           [](void* h) { return OvixSendPacket(h, guid, nullptr, kLargestPacket + 1, bytes); }}}},
        {"OvixEchoMessage",
         [](void* h) { return OvixEchoMessage(h, g_text); },
         {{"null text", [](void* h) { return OvixEchoMessage(h, nullptr); }}}},
        {"OvixGetVersion",
         [](void* h) { return OvixGetVersion(h, &g_version); },
         {{"null version", [](void* h) { return OvixGetVersion(h, nullptr); }}}},
        {"OvixEnumInterfaces",
         [](void* h) { return OvixEnumInterfaces(h, &g_list); },
         {{"null list", [](void* h) { return OvixEnumInterfaces(h, nullptr); }}}},
        {"OvixQueryOid",
         [](void* h) { return OvixQueryOid(h, guid, 1, 4, bytes, count, count); },
         {{"null GUID",
           [](void* h) { return OvixQueryOid(h, nullptr, 1, 4, bytes, count, count); }},
          {"null buffer",
           [](void* h) { return OvixQueryOid(h, guid, 1, 4, nullptr, count, count); }},
          {"null buffer of length 0",
           [](void* h) { return OvixQueryOid(h, guid, 1, 0, nullptr, count, count); }},
          {"record past 4 GiB",
           [](void* h) {
               // 0xFFFFFFD4 + 44 is exactly 4 GiB, the first size that no longer fits. Computed in
               // 32 bits it would be 0 and pass for a tiny record.
               return OvixQueryOid(h, guid, 1, kLargestOidData + 1, bytes, count, count);
           }}}},
        {"OvixSetOid",
         [](void* h) { return OvixSetOid(h, guid, 1, 4, bytes, count, count); },
         {{"null GUID", [](void* h) { return OvixSetOid(h, nullptr, 1, 4, bytes, count, count); }},
          {"null buffer with a length",
           [](void* h) { return OvixSetOid(h, guid, 1, 4, nullptr, count, count); }},
          {"record past 4 GiB",
           [](void* h) {
               return OvixSetOid(h, guid, 1, kLargestOidData + 1, bytes, count, count);
           }}}},
        {"OvixMethodOid",
         [](void* h) { return OvixMethodOid(h, guid, 1, 4, 8, bytes, 2, count, count, count); },
         {{"null GUID",
           [](void* h) {
               return OvixMethodOid(h, nullptr, 1, 4, 8, bytes, 2, count, count, count);
           }},
          {"null buffer",
           [](void* h) {
               // Refused even though both lengths are 0, as in OvixQueryOid. OvixSetOid differs:
               // it takes a null buffer when its length is 0.
               return OvixMethodOid(h, guid, 1, 0, 0, nullptr, 2, count, count, count);
           }},
          {"input record past 4 GiB",
           [](void* h) {
               // The data area is as long as the longer of the two lengths, so either one alone
               // can push the record past the limit. Here the input does, while the output is only
               // 8 bytes.
               return OvixMethodOid(h, guid, 1, kLargestOidData + 1, 8, bytes, 2, count, count,
                                    count);
           }},
          {"output record past 4 GiB",
           [](void* h) {
               return OvixMethodOid(h, guid, 1, 4, kLargestOidData + 1, bytes, 2, count, count,
                                    count);
           }}}},
    };
}

using ArgumentChecksTest = RequestTest;

TEST_F(ArgumentChecksTest, NotInitialisedComesBeforeEveryOtherCheck) {
    // Read before the shutdown, so the calls below carry a value that was an open handle while the
    // library was running.
    void* formerHandle = handle;
    ShutDownLibrary();
    for (const ExportCase& e : Exports()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.valid(formerHandle), ERROR_INVALID_FUNCTION);
        // In a running library a null handle gives 87, so a status of 1 shows that the library's
        // state is looked at first.
        EXPECT_EQ(e.valid(nullptr), ERROR_INVALID_FUNCTION);
        for (const auto& [what, call] : e.invalid) {
            SCOPED_TRACE(what);
            // A wrong argument and a handle that is no longer open come together here, and neither
            // may show in the status.
            EXPECT_EQ(call(formerHandle), ERROR_INVALID_FUNCTION);
        }
    }
    EXPECT_TRUE(SentRequests().empty());
}

// A null handle counts as a wrong argument and gives 87, while a non-null handle that is not open
// gives 6. Moving the null check into the handle lookup would change the status and fail this
// test.
TEST_F(ArgumentChecksTest, ArgumentsComeBeforeTheHandle) {
    void* closedHandle = OpenAndCloseHandle();
    for (const ExportCase& e : Exports()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.valid(nullptr), ERROR_INVALID_PARAMETER);
        for (const auto& [what, call] : e.invalid) {
            SCOPED_TRACE(what);
            // Both the argument and the handle are wrong, so getting 87 and not 6 proves the
            // order.
            EXPECT_EQ(call(closedHandle), ERROR_INVALID_PARAMETER);
            // With an open handle the argument is the only reason left to refuse, so a missing
            // check would let the call go on towards the driver.
            EXPECT_EQ(call(handle), ERROR_INVALID_PARAMETER);
        }
    }
    EXPECT_TRUE(SentRequests().empty());
}

TEST_F(ArgumentChecksTest, AHandleNotOpenIsRefusedWithValidArguments) {
    void* closedHandle = OpenAndCloseHandle();
    // Its address is not null, so it passes the argument checks, but the library never gave it out
    // as a handle.
    int neverOpened = 0;
    for (const ExportCase& e : Exports()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.valid(closedHandle), ERROR_INVALID_HANDLE);
        EXPECT_EQ(e.valid(&neverOpened), ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(SentRequests().empty());
}

// The largest lengths pass the argument checks: the handle check then decides. Nothing is
// allocated for them, since the handle is not open.
TEST_F(ArgumentChecksTest, TheLargestRecordThatFitsPassesTheArgumentChecks) {
    // With an open handle these calls would go on to build records of almost 4 GiB from the 64
    // bytes of g_bytes. The closed handle ends them right after the argument checks.
    void* closedHandle = OpenAndCloseHandle();
    const std::pair<const char*, Call> cases[] = {
        {"packet",
         [](void* h) { return OvixSendPacket(h, guid, nullptr, kLargestPacket, g_bytes); }},
        {"query",
         [](void* h) {
             return OvixQueryOid(h, guid, 1, kLargestOidData, bytes, nullptr, nullptr);
         }},
        {"set",
         [](void* h) { return OvixSetOid(h, guid, 1, kLargestOidData, bytes, nullptr, nullptr); }},
        {"method input",
         [](void* h) {
             // The output length is 0, so the input alone decides the size of the data area; the
             // next row turns this round.
             return OvixMethodOid(h, guid, 1, kLargestOidData, 0, bytes, 0, nullptr, nullptr,
                                  nullptr);
         }},
        {"method output",
         [](void* h) {
             return OvixMethodOid(h, guid, 1, 0, kLargestOidData, bytes, 0, nullptr, nullptr,
                                  nullptr);
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // A length over the limit would give 87, so 6 means that the argument checks let the call
        // pass.
        EXPECT_EQ(call(closedHandle), ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(SentRequests().empty());
}

}  // namespace
