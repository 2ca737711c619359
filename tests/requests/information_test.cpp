// Echo, version and interface list, and the release of the list the library hands out.
#include "requests/request_test.h"

#include <vector>

namespace {

// The codes are written as numbers, so a code changed in the library makes these tests fail.
constexpr DWORD kEcho = 0x0017003C;
constexpr DWORD kGetVersion = 0x00170030;
constexpr DWORD kEnumInterfaces = 0x00170004;

// A list of `size` bytes whose every byte tells its position, so a shifted or cut copy shows.
std::vector<uint8_t> PatternList(size_t size) {
    std::vector<uint8_t> list(size);
    // Since 7 is odd, the 256 bytes of a block all differ, and i / 256 moves each block on by one.
    // Byte 0 is 0, byte 256 is 1 (1793 modulo 256) and byte 2048 is 8, so a copy that starts again
    // at a block boundary does not match.
    for (size_t i = 0; i < size; ++i) list[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return list;
}

using InformationTest = RequestTest;

TEST_F(InformationTest, EchoSendsTheTextWithItsTerminatingZero) {
    char hello[] = "hello";
    char empty[] = "";
    EXPECT_EQ(OvixEchoMessage(handle, hello), ERROR_SUCCESS);
    EXPECT_EQ(OvixEchoMessage(handle, empty), ERROR_SUCCESS);
    // Set only after the first two calls, which rely on the driver accepting the echo.
    AnswerWithStatus(kEcho, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(OvixEchoMessage(handle, hello), ERROR_NOT_SUPPORTED);

    const std::vector<SentRequest> sent = SentRequests();
    // The refused echo counts too: its status came from the driver, so its request was sent. The
    // assertion also guards the indexing below.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].controlCode, kEcho);
    EXPECT_EQ(sent[0].input, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(sent[0].outputLength, 0u);
    // The braces make a vector of one zero byte, not an empty one: an empty text still sends its
    // terminator.
    EXPECT_EQ(sent[1].input, std::vector<uint8_t>{0});
}

struct VersionCase {
    const char* name;
    DWORD driverStatus;
    std::vector<uint8_t> answer;
    DWORD expectedStatus;
};

// Success from the driver is not enough, because the answer must also be three 32-bit numbers
// long. A driver error is passed on as it is, even when 12 bytes come with it.
TEST_F(InformationTest, AVersionOfAnyLengthBut12IsAFailure) {
    const std::vector<uint8_t> full = ByteBuilder().U32(3).U32(14).U32(1592);
    const VersionCase cases[] = {
        {"12 bytes", ERROR_SUCCESS, full, ERROR_SUCCESS},
        {"8 bytes", ERROR_SUCCESS, std::vector<uint8_t>(full.begin(), full.begin() + 8),
         ERROR_GEN_FAILURE},
        {"no bytes", ERROR_SUCCESS, {}, ERROR_GEN_FAILURE},
        {"a driver error", ERROR_NOT_READY, full, ERROR_NOT_READY},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSentRequests();
        AnswerVersion(c.driverStatus, c.answer);
        // None of the expected numbers equals this filling, so a field the library did not write
        // is noticed.
        OVIX_VERSION version = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
        EXPECT_EQ(OvixGetVersion(handle, &version), c.expectedStatus);

        const std::vector<SentRequest> sent = SentRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].controlCode, kGetVersion);
        EXPECT_TRUE(sent[0].input.empty());
        // The library asks for 12 bytes in every case; only the length of what comes back differs.
        EXPECT_EQ(sent[0].outputLength, 12u);
        if (c.expectedStatus == ERROR_SUCCESS) {
            EXPECT_EQ(version.Major, 3u);
            EXPECT_EQ(version.Minor, 14u);
            EXPECT_EQ(version.Build, 1592u);
        }
    }
}

struct ListCase {
    const char* name;
    size_t listBytes;
    std::vector<DWORD> askedSizes;  // the working buffer of each request, in order
};

// A refused size costs one request and adds 512 bytes: 2049 bytes do not fit in 2048, so a second
// request asks for 2560. An empty list still takes one request and gives the host a block of 0
// bytes, which it must free like any other.
TEST_F(InformationTest, TheListBufferGrowsBy512UntilTheDriverAcceptsIt) {
    const ListCase cases[] = {
        {"empty", 0, {2048}},
        {"small", 100, {2048}},
        {"exactly the first buffer", 2048, {2048}},
        {"one byte more", 2049, {2048, 2560}},
        {"three steps", 2048 + 512 * 3, {2048, 2560, 3072, 3584}},
        {"past three steps", 2048 + 512 * 3 + 1, {2048, 2560, 3072, 3584, 4096}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSentRequests();
        const std::vector<uint8_t> pattern = PatternList(c.listBytes);
        SetInterfaceList(pattern);
        // Taken after the list is set, so the differences below come from the enumeration alone.
        const sim::Counters before = sim::Snapshot();

        OVIX_INTERFACE_INFO_LIST* list = nullptr;
        ASSERT_EQ(OvixEnumInterfaces(handle, &list), ERROR_SUCCESS);
        ASSERT_NE(list, nullptr);

        // The host holds one new block of exactly the list's size, not the working size.
        const sim::Counters after = sim::Snapshot();
        // One block more also means that every working buffer, up to five in the last case, was
        // freed before the call returned.
        EXPECT_EQ(after.heapBlocks, before.heapBlocks + 1);
        EXPECT_EQ(after.heapBytes, before.heapBytes + c.listBytes);
        const uint8_t* received = reinterpret_cast<const uint8_t*>(list);
        EXPECT_EQ(std::vector<uint8_t>(received, received + c.listBytes), pattern);

        std::vector<DWORD> asked;
        for (const SentRequest& request : SentRequests()) {
            EXPECT_EQ(request.controlCode, kEnumInterfaces);
            EXPECT_TRUE(request.input.empty());
            asked.push_back(request.outputLength);
        }
        EXPECT_EQ(asked, c.askedSizes);

        EXPECT_EQ(OvixFreeMemory(list), ERROR_SUCCESS);
        EXPECT_EQ(sim::Snapshot().heapBlocks, before.heapBlocks);
    }
}

TEST_F(InformationTest, AFailedEnumerationLeavesTheListPointerAlone) {
    // Only its address is used, as a value that the library could not store by chance.
    OVIX_INTERFACE_INFO_LIST sentinel;
    OVIX_INTERFACE_INFO_LIST* list = &sentinel;
    AnswerWithStatus(kEnumInterfaces, ERROR_NOT_READY);
    EXPECT_EQ(OvixEnumInterfaces(handle, &list), ERROR_NOT_READY);
    EXPECT_EQ(list, &sentinel);
    // This error does not mean that the buffer was short, so the library must not try again with a
    // larger one.
    EXPECT_EQ(SentRequests().size(), 1u);
}

struct EnumAllocationCase {
    const char* name;
    uint64_t failingAllocation;  // counted from the call
    size_t requestsSent;
};

// The list is 2049 bytes: a first short buffer, a grown one, then the host's block.
TEST_F(InformationTest, EachAllocationOfTheEnumerationCanFail) {
    // Each number of requests follows from where the call stops: without the first buffer nothing
    // is sent, the second is needed after one refusal, and the host's block only after the request
    // for 2560 bytes has succeeded.
    const EnumAllocationCase cases[] = {
        {"first working buffer", 1, 0},
        {"grown working buffer", 2, 1},
        {"the host's block", 3, 2},
    };
    SetInterfaceList(PatternList(2049));
    for (const EnumAllocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSentRequests();
        OVIX_INTERFACE_INFO_LIST sentinel;
        OVIX_INTERFACE_INFO_LIST* list = &sentinel;
        const size_t blocksBefore = sim::Snapshot().heapBlocks;
        // The count starts here, so nothing that allocates may come between this line and the
        // call.
        sim::FailHeapAllocation(c.failingAllocation);
        EXPECT_EQ(OvixEnumInterfaces(handle, &list), ERROR_NOT_ENOUGH_MEMORY);
        sim::ClearFaults();
        EXPECT_EQ(list, &sentinel);
        EXPECT_EQ(SentRequests().size(), c.requestsSent);
        // Whichever allocation fails, the buffers obtained before it must have been freed.
        EXPECT_EQ(sim::Snapshot().heapBlocks, blocksBefore);
    }
}

TEST_F(InformationTest, FreeMemoryAcceptsNull) {
    EXPECT_EQ(OvixFreeMemory(nullptr), ERROR_SUCCESS);
}

TEST_F(InformationTest, FreeMemoryFreesNothingOnceTheLibraryIsShutDown) {
    SetInterfaceList(PatternList(64));
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    ASSERT_EQ(OvixEnumInterfaces(handle, &list), ERROR_SUCCESS);
    ShutDownLibrary();

    EXPECT_EQ(OvixFreeMemory(list), ERROR_INVALID_FUNCTION);
    // The count is absolute, so it also shows that the shutdown left no other block on the heap.
    EXPECT_EQ(sim::Snapshot().heapBlocks, 1u);  // the list, still the host's
    // The list comes from the process heap, so the host can still free it without the library.
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, list));
}

}  // namespace
