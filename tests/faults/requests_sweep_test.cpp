// Each request export's main path, from start-up to shutdown, with every allocation and
// platform call failing in turn.
#include "fault_sweep.h"

#include <quarnfdapi.h>

#include <gtest/gtest.h>

#include <cctype>

namespace {

using faults::Run;

// The requests name this one interface, and its address also serves below as a pointer value that
// no enumeration would hand out.
GUID g_interface = {0x6F1C0001, 0x51A7, 0x4E2B, {0x9C, 0x3D, 0x00, 0x15, 0x5D, 0x00, 0x00, 0x01}};
constexpr DWORD kFrameSizeOid = 0x00010106;  // answered with 4 bytes by the stand-in
// Each count variable starts with this value, so a later comparison shows whether the export wrote
// to it.
constexpr DWORD kUntouched = 0xA5A5A5A5;

// A list longer than the first working buffer, so that enumeration grows it twice.
constexpr size_t kInterfacesPastTwoBuffers = 28;

// One request export on an open handle: its status without a fault is 0.
struct RequestCase {
    // Labels the step and the sweep; with punctuation and spaces removed it also becomes the test
    // name, so it must stay unique after that.
    const char* name;
    DWORD (*call)(void* handle);
};

// Runs two exports as one step: the status is that of the enumeration if it fails, otherwise that
// of the free, so a fault in either reaches the sweep.
DWORD EnumerateAndFree(void* handle) {
    // A recognisable non-null value, compared but not dereferenced; a null start could not tell
    // "left alone" from "set to null".
    auto* untouched = reinterpret_cast<OVIX_INTERFACE_INFO_LIST*>(&g_interface);
    OVIX_INTERFACE_INFO_LIST* list = untouched;
    DWORD status = OvixEnumInterfaces(handle, &list);
    if (status != 0) {
        EXPECT_EQ(list, untouched) << "a failed enumeration leaves the list pointer alone";
        return status;
    }
    EXPECT_EQ(list->Count, kInterfacesPastTwoBuffers);
    // On success the list belongs to the caller and has to go back through the library, or the
    // sweep would find it still allocated.
    return OvixFreeMemory(list);
}

// The counts are written whatever the driver answers, but not when the record could not be had.
DWORD CheckCounts(DWORD status, std::initializer_list<DWORD> counts) {
    // This status is taken to mean that the request's record could not be allocated, so the export
    // returned before reaching the lines that fill the counts. For other statuses, success
    // included, each count must have changed.
    for (DWORD count : counts) {
        if (status == ERROR_NOT_ENOUGH_MEMORY) {
            EXPECT_EQ(count, kUntouched) << "no count is written without a record";
        } else {
            EXPECT_NE(count, kUntouched) << "the counts are written after the request";
        }
    }
    // The status passes through unchanged, so a caller can check its counts and return in one
    // expression.
    return status;
}

DWORD QueryOid(void* handle) {
    // Starts at zero so that the 1500 expected below can only have come from the answer.
    DWORD value = 0;
    DWORD written = kUntouched, needed = kUntouched;
    DWORD status = OvixQueryOid(handle, &g_interface, kFrameSizeOid, sizeof value, &value,
                                &written, &needed);
    // The value is defined only on success; the counts are checked for a failure too.
    if (status == 0) {
        EXPECT_EQ(value, 1500u);
    }
    return CheckCounts(status, {written, needed});
}

DWORD SetOid(void* handle) {
    DWORD value = 1400;
    DWORD read = kUntouched, needed = kUntouched;
    DWORD status = OvixSetOid(handle, &g_interface, kFrameSizeOid, sizeof value, &value, &read,
                              &needed);
    return CheckCounts(status, {read, needed});
}

// One buffer serves both directions: 4 bytes go in and up to 16 may come back, so it has to be as
// large as the longer of the two.
DWORD MethodOid(void* handle) {
    BYTE buffer[16] = {1, 2, 3, 4};
    DWORD read = kUntouched, written = kUntouched, needed = kUntouched;
    DWORD status = OvixMethodOid(handle, &g_interface, kFrameSizeOid, 4, sizeof buffer, buffer, 7,
                                 &read, &written, &needed);
    return CheckCounts(status, {read, written, needed});
}

DWORD GetVersion(void* handle) {
    OVIX_VERSION version = {};
    return OvixGetVersion(handle, &version);
}

DWORD Echo(void* handle) {
    char text[] = "ping";
    return OvixEchoMessage(handle, text);
}

// The count passed must equal the array's length, here 3, since the export cannot learn it from
// the pointer.
DWORD SetEtherTypeFilter(void* handle) {
    USHORT etherTypes[] = {0x0800, 0x86DD, 0x0806};
    return OvixSetEtherTypeFilter(handle, &g_interface, 3, etherTypes, OVIX_FILTER_TYPE_ALLOW);
}

DWORD SendPacket(void* handle) {
    BYTE packet[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return OvixSendPacket(handle, &g_interface, &g_interface, sizeof packet, packet);
}

// One row makes one test with its own sweep. A row fits here if its call returns 0 without a fault
// and leaves nothing allocated; calls needing more than the handle are wrapped in a function
// above.
const RequestCase kRequests[] = {
    {"OvixBlockInterface", [](void* h) { return OvixBlockInterface(h, &g_interface); }},
    {"OvixUnblockInterface", [](void* h) { return OvixUnblockInterface(h, &g_interface); }},
    {"OvixEnableCountermeasures", [](void* h) { return OvixEnableCountermeasures(h, &g_interface); }},
    {"OvixDisableCountermeasures",
     [](void* h) { return OvixDisableCountermeasures(h, &g_interface); }},
    {"OvixEnablePacketCapture", [](void* h) { return OvixEnablePacketCapture(h, nullptr, 3); }},
    {"OvixDisablePacketCapture", [](void* h) { return OvixDisablePacketCapture(h, &g_interface); }},
    {"OvixSetIcmpFilter", [](void* h) { return OvixSetIcmpFilter(h, &g_interface, 8); }},
    {"OvixSetEtherTypeFilter", SetEtherTypeFilter},
    {"OvixSendPacket", SendPacket},
    {"OvixEchoMessage", Echo},
    {"OvixGetVersion", GetVersion},
    {"OvixEnumInterfaces and OvixFreeMemory", EnumerateAndFree},
    {"OvixQueryOid", QueryOid},
    {"OvixSetOid", SetOid},
    {"OvixMethodOid", MethodOid},
};

class OneRequest : public faults::Scenario {
public:
    explicit OneRequest(const RequestCase& request) : request_(request) {}

    // The long list is set for every request, although only the enumeration reads it.
    void Arrange(quarnfd::StandInDriver& driver) override {
        driver.SetInterfaceList(
            quarnfd::StandInDriver::MakeInterfaceList(kInterfacesPastTwoBuffers));
    }

    // A step that returns false ends the play, because the later steps depend on the library being
    // started and on the handle being open.
    void Play(Run& run) override {
        if (!run.Step("OvixInitialize", 0, OvixInitialize, faults::StartUpRule)) return;
        void* handle = nullptr;
        if (!run.Step("OvixOpenHandle", 0, [&] { return OvixOpenHandle(&handle); })) return;
        if (!run.Step(request_.name, 0, [&] { return request_.call(handle); })) return;
        if (!run.Step("OvixCloseHandle", 0, [&] { return OvixCloseHandle(handle); })) return;
        run.Step("OvixShutdown", 0, OvixShutdown);
    }

private:
    // A reference, so the table row or test parameter must outlive the scenario.
    const RequestCase& request_;
};

class RequestSweep : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestSweep, EveryPointGivesItsStatusAndLeaksNothing) {
    const RequestCase& request = GetParam();
    faults::SweepEveryPoint<OneRequest>(request.name, request);
}

// GoogleTest accepts only letters, digits and underscores in these names, so the rest is dropped:
// "OvixEnumInterfaces and OvixFreeMemory" becomes "OvixEnumInterfacesandOvixFreeMemory".
std::string CaseName(const ::testing::TestParamInfo<RequestCase>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, RequestSweep, ::testing::ValuesIn(kRequests), CaseName);

}  // namespace
