// Interface control and packet sends: the exact record each export hands the driver, the
// driver's status passed back unchanged, and the allocated records on memory exhaustion.
#include "requests/request_test.h"

#include <functional>
#include <vector>

namespace {

GUID g_guid = kInterfaceGuid;
GUID* const guid = &g_guid;
// Not in ascending order, so a record with sorted types would not match.
USHORT g_etherTypes[3] = {0x0800, 0x86DD, 0x0806};
// An odd length, so padding added after the packet would show in the record.
BYTE g_packet[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};

// One call with the control code and the complete input expected for it. Two tests use the rows:
// one compares the record, the other only the status.
struct RecordCase {
    const char* name;
    std::function<DWORD(void* handle)> call;
    DWORD controlCode;
    std::vector<uint8_t> record;
};

// The capture records are 21 bytes: the GUID, one byte that is 1 for every interface, and the
// 32-bit option. A null GUID gives 16 zero bytes with that byte set, and disabling sends the
// option as 0.
std::vector<RecordCase> RecordCases() {
    const uint32_t option = 0xA1B2C3D4;  // every byte distinct, at the unaligned offset 17
    return {
        {"block", [](void* h) { return OvixBlockInterface(h, guid); }, 0x00170008,
         ByteBuilder().Guid(kInterfaceGuid)},
        {"unblock", [](void* h) { return OvixUnblockInterface(h, guid); }, 0x0017000C,
         ByteBuilder().Guid(kInterfaceGuid)},
        {"enable countermeasures", [](void* h) { return OvixEnableCountermeasures(h, guid); },
         0x0017005C, ByteBuilder().Guid(kInterfaceGuid)},
        {"disable countermeasures", [](void* h) { return OvixDisableCountermeasures(h, guid); },
         0x00170060, ByteBuilder().Guid(kInterfaceGuid)},
        {"enable capture on one interface",
         [=](void* h) { return OvixEnablePacketCapture(h, guid, option); }, 0x00170034,
         ByteBuilder().Guid(kInterfaceGuid).U8(0).U32(option)},
        {"enable capture on every interface",
         [=](void* h) { return OvixEnablePacketCapture(h, nullptr, option); }, 0x00170034,
         ByteBuilder().Zeros(16).U8(1).U32(option)},
        {"disable capture on one interface",
         [](void* h) { return OvixDisablePacketCapture(h, guid); }, 0x00170038,
         ByteBuilder().Guid(kInterfaceGuid).U8(0).U32(0)},
        {"disable capture on every interface",
         [](void* h) { return OvixDisablePacketCapture(h, nullptr); }, 0x00170038,
         ByteBuilder().Zeros(16).U8(1).U32(0)},
        {"ICMP filter", [](void* h) { return OvixSetIcmpFilter(h, guid, 0x01020304); }, 0x00170058,
         ByteBuilder().Guid(kInterfaceGuid).U32(0x01020304)},
        {"EtherType filter, three types kept in order",
         [](void* h) {
             // The filter type takes 4 bytes and the count 2, and the types follow without a gap:
             // 16 + 4 + 2 + 3 * 2 = 28 bytes.
             return OvixSetEtherTypeFilter(h, guid, 3, g_etherTypes, OVIX_FILTER_TYPE_BLOCK);
         },
         0x00170054,
         ByteBuilder().Guid(kInterfaceGuid).U32(2).U16(3).U16(0x0800).U16(0x86DD).U16(0x0806)},
        {"EtherType filter, none, null array",
         [](void* h) {
             return OvixSetEtherTypeFilter(h, guid, 0, nullptr, OVIX_FILTER_TYPE_ALLOW);
         },
         0x00170054, ByteBuilder().Guid(kInterfaceGuid).U32(1).U16(0)},
        {"EtherType filter, none, array given",
         [](void* h) {
             // With a count of 0 the array is ignored, so the record is the same 22 bytes as for a
             // null array.
             return OvixSetEtherTypeFilter(h, guid, 0, g_etherTypes, OVIX_FILTER_TYPE_ALLOW);
         },
         0x00170054, ByteBuilder().Guid(kInterfaceGuid).U32(1).U16(0)},
        // The context's top bit of 32 is set: it must be zero-extended, not sign-extended.
        {"packet",
         [](void* h) {
             // The context always takes 8 bytes, here EF CD AB 89 00 00 00 00. Sign extension
             // would fill the last four with FF. With the 4-byte length and 5 packet bytes the
             // record is 33 bytes long.
             return OvixSendPacket(h, guid, reinterpret_cast<void*>(uintptr_t{0x89ABCDEF}), 5,
                                   g_packet);
         },
         0x00170050,
         ByteBuilder()
             .Guid(kInterfaceGuid)
             .U64(0x89ABCDEF)
             .U32(5)
             .Raw({0xDE, 0xAD, 0xBE, 0xEF, 0x42})},
        {"empty packet", [](void* h) { return OvixSendPacket(h, guid, nullptr, 0, g_packet); },
         0x00170050, ByteBuilder().Guid(kInterfaceGuid).U64(0).U32(0)},
    };
}

using InterfaceControlTest = RequestTest;

TEST_F(InterfaceControlTest, EachExportSendsItsRecordAndNoOutputBuffer) {
    for (const RecordCase& c : RecordCases()) {
        SCOPED_TRACE(c.name);
        // Needed in each round, since the test expects exactly one request and reads the first.
        ClearSentRequests();
        EXPECT_EQ(c.call(handle), ERROR_SUCCESS);
        const std::vector<SentRequest> sent = SentRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].controlCode, c.controlCode);
        // Comparing whole vectors checks the length too, so trailing padding is caught as well as
        // a wrong field.
        EXPECT_EQ(sent[0].input, c.record);
        EXPECT_EQ(sent[0].outputLength, 0u);
    }
}

TEST_F(InterfaceControlTest, TheDriversStatusIsReturnedUnchanged) {
    for (const RecordCase& c : RecordCases()) {
        SCOPED_TRACE(c.name);
        for (DWORD status : {DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_NOT_FOUND}}) {
            // Rows can share a control code, as the three filter rows do, so the status is set
            // again before each call and replaces the one left by the row before.
            AnswerWithStatus(c.controlCode, status);
            EXPECT_EQ(c.call(handle), status);
        }
    }
}

// The filter and packet records vary in length with the caller's data and are taken from the heap.
// If that fails, the export must return before it reaches the driver.
TEST_F(InterfaceControlTest, AnAllocatedRecordThatCannotBeHadSendsNothing) {
    const std::pair<const char*, std::function<DWORD()>> cases[] = {
        {"EtherType filter",
         [this] {
             return OvixSetEtherTypeFilter(handle, guid, 3, g_etherTypes, OVIX_FILTER_TYPE_ALLOW);
         }},
        {"packet", [this] { return OvixSendPacket(handle, guid, nullptr, 5, g_packet); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // Makes the next allocation fail, which in both calls has to be the record's for the
        // expected status to come back.
        sim::FailHeapAllocation(1);
        EXPECT_EQ(call(), ERROR_NOT_ENOUGH_MEMORY);
        sim::ClearFaults();
        // The list is not cleared between the cases because neither of them may add to it.
        EXPECT_TRUE(SentRequests().empty());
    }
}

}  // namespace
