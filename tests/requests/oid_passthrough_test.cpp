// OID query, set and method: the records sent, the answer copied back only on success and only
// up to the caller's length, and the counts written on success and failure alike.
#include "requests/request_test.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

constexpr DWORD kQueryOid = 0x00170024;
constexpr DWORD kSetOid = 0x00170028;
constexpr DWORD kMethodOid = 0x0017002C;
constexpr DWORD kOid = 0x0001010A;
constexpr DWORD kMethodId = 0x00C0FFEE;
// The driver's filling runs from 0x51 to at most 0x68 in these tests, so a copied byte is never
// mistaken for an untouched one.
constexpr uint8_t kUntouched = 0xAA;
// No answer here reports this count, so finding it after a call means that the library did not
// write there.
constexpr DWORD kCountSentinel = 0xDEADBEEF;

GUID g_guid = kInterfaceGuid;
GUID* const guid = &g_guid;

// Counts up from first and wraps after 0xFF. It makes both the caller's input, starting at 1, and
// the bytes expected from the driver, starting at 0x51.
std::vector<uint8_t> Sequence(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

using OidPassThroughTest = RequestTest;

// The counts are in the order written, read, needed, while OvixMethodOid takes its out-parameters
// as read, written, needed. Take care not to swap them when adding a case.
quarnfd::OidAnswer Answer(DWORD status, DWORD bytesWritten, DWORD bytesRead, DWORD bytesNeeded) {
    quarnfd::OidAnswer answer;
    answer.status = status;
    answer.bytesWritten = bytesWritten;
    answer.bytesRead = bytesRead;
    answer.bytesNeeded = bytesNeeded;
    return answer;
}

struct SentRecordCase {
    const char* name;
    std::function<DWORD(void* handle, uint8_t* buffer)> call;
    DWORD controlCode;
    std::vector<uint8_t> record;
};

// A query or set record is 32 bytes of fields, the data, then 12 zero bytes, so 4 data bytes make
// 48. A method record has 44 bytes of fields and ends with the data area. A query sends the
// caller's bytes too, although its buffer is meant for the answer.
TEST_F(OidPassThroughTest, OidRecordsCarryTheCallersBytesAndHaveTheirFullSize) {
    const std::vector<uint8_t> callerBytes = Sequence(64, 1);
    // The zero counts keep the driver's filling out of the caller's buffer; this test looks only
    // at what is sent.
    AnswerOid(kOid, Answer(ERROR_SUCCESS, 0, 0, 0), 0x51);
    const SentRecordCase cases[] = {
        {"query",
         [](void* h, uint8_t* b) { return OvixQueryOid(h, guid, kOid, 4, b, nullptr, nullptr); },
         kQueryOid,
         ByteBuilder()
             .Guid(kInterfaceGuid)
             .U32(kOid)
             .U32(0)
             .U32(0)
             .U32(4)
             .Raw({1, 2, 3, 4})
             .Zeros(12)},
        {"query of length 0",
         [](void* h, uint8_t* b) { return OvixQueryOid(h, guid, kOid, 0, b, nullptr, nullptr); },
         kQueryOid, ByteBuilder().Guid(kInterfaceGuid).U32(kOid).U32(0).U32(0).U32(0).Zeros(12)},
        {"set",
         [](void* h, uint8_t* b) { return OvixSetOid(h, guid, kOid, 4, b, nullptr, nullptr); },
         kSetOid,
         ByteBuilder()
             .Guid(kInterfaceGuid)
             .U32(kOid)
             .U32(0)
             .U32(0)
             .U32(4)
             .Raw({1, 2, 3, 4})
             .Zeros(12)},
        {"set with no buffer",
         [](void* h, uint8_t*) { return OvixSetOid(h, guid, kOid, 0, nullptr, nullptr, nullptr); },
         kSetOid, ByteBuilder().Guid(kInterfaceGuid).U32(kOid).U32(0).U32(0).U32(0).Zeros(12)},
        {"method, output larger",
         [](void* h, uint8_t* b) {
             // The data area is as long as the longer length, 64 bytes, but only the 8 input bytes
             // are taken from the caller. The other 56 must be zero, so the record is 44 + 64 =
             // 108 bytes.
             return OvixMethodOid(h, guid, kOid, 8, 64, b, kMethodId, nullptr, nullptr, nullptr);
         },
         kMethodOid,
         ByteBuilder()
             .Guid(kInterfaceGuid)
             .U32(kOid)
             .U32(0)
             .U32(0)
             .U32(0)
             .U32(kMethodId)
             .U32(8)
             .U32(64)
             .Raw(Sequence(8, 1))
             .Zeros(56)},
        {"method, input larger",
         [](void* h, uint8_t* b) {
             // Now the input sets the length of the data area. The record is again 108 bytes,
             // filled to its end with the caller's bytes.
             return OvixMethodOid(h, guid, kOid, 64, 8, b, kMethodId, nullptr, nullptr, nullptr);
         },
         kMethodOid,
         ByteBuilder()
             .Guid(kInterfaceGuid)
             .U32(kOid)
             .U32(0)
             .U32(0)
             .U32(0)
             .U32(kMethodId)
             .U32(64)
             .U32(8)
             .Raw(Sequence(64, 1))},
    };
    for (const SentRecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSentRequests();
        // A fresh copy for each case, as the exports are given a writable buffer and the next
        // record must start from the same bytes.
        std::vector<uint8_t> buffer = callerBytes;
        EXPECT_EQ(c.call(handle, buffer.data()), ERROR_SUCCESS);
        const std::vector<SentRequest> sent = SentRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].controlCode, c.controlCode);
        EXPECT_EQ(sent[0].input, c.record);
        // The record travels both ways with one length.
        EXPECT_EQ(sent[0].outputLength, c.record.size());
    }
}

enum class Kind { Query, Set, Method };

struct AnswerCase {
    const char* name;
    Kind kind;
    DWORD callerLength;  // the query and set length, or the method's output length
    quarnfd::OidAnswer answer;
    // For a query or method that succeeds, this is the smaller of the driver's count and
    // callerLength. It is 0 for every set and for every status other than success.
    size_t expectedCopied;  // answer bytes that reach the caller's buffer
    // Comes last with a default, so that only the row with a longer input has to give it.
    DWORD methodInputLength = 0;
};

// Every count starts as the sentinel, which tells a count the library set to 0 from one it never
// wrote.
struct Counts {
    DWORD written = kCountSentinel;
    DWORD read = kCountSentinel;
    DWORD needed = kCountSentinel;
};

// Gives the three exports one signature. Each gets only the counts it has: query written and
// needed, set read and needed, method all three. The others keep their sentinel.
DWORD CallOid(Kind kind, void* handle, DWORD length, uint8_t* buffer, Counts& counts,
              DWORD methodInputLength = 0) {
    switch (kind) {
        case Kind::Query:
            return OvixQueryOid(handle, guid, kOid, length, buffer, &counts.written,
                                &counts.needed);
        case Kind::Set:
            return OvixSetOid(handle, guid, kOid, length, buffer, &counts.read, &counts.needed);
        // Input and output share one buffer, so it must hold the longer of the two lengths.
        case Kind::Method:
            return OvixMethodOid(handle, guid, kOid, methodInputLength, length, buffer, kMethodId,
                                 &counts.read, &counts.written, &counts.needed);
    }
    // Every enumerator returns above; this line only gives the function a value on the remaining
    // path.
    return 0;
}

// The driver fills its whole data area with 0x51, 0x52, ...; the count it reports decides how
// much of that the caller gets.
TEST_F(OidPassThroughTest, OidAnswersReachTheCallerOnlyOnSuccessAndWithinItsLength) {
    // A claim of 1000 bytes against a length of 16 copies 16. For the method with 24 input and 8
    // output bytes, a claim of 999 copies 8, although the driver filled all 24. A short buffer
    // copies nothing, even when the driver reports 16 bytes written.
    const AnswerCase cases[] = {
        {"query, part of the buffer", Kind::Query, 16, Answer(ERROR_SUCCESS, 5, 0, 0), 5},
        {"query, all of it", Kind::Query, 16, Answer(ERROR_SUCCESS, 16, 0, 0), 16},
        {"query, driver claims more", Kind::Query, 16, Answer(ERROR_SUCCESS, 1000, 0, 7), 16},
        {"query, length 0", Kind::Query, 0, Answer(ERROR_SUCCESS, 8, 0, 0), 0},
        {"query, short buffer", Kind::Query, 16, Answer(ERROR_MORE_DATA, 16, 0, 40), 0},
        {"query, driver error", Kind::Query, 16, Answer(ERROR_NOT_SUPPORTED, 16, 0, 40), 0},
        {"set, never copied back", Kind::Set, 16, Answer(ERROR_SUCCESS, 12, 12, 0), 0},
        {"set, short buffer", Kind::Set, 16, Answer(ERROR_MORE_DATA, 0, 0, 24), 0},
        {"method, part of the output", Kind::Method, 16, Answer(ERROR_SUCCESS, 3, 9, 0), 3},
        {"method, driver claims more", Kind::Method, 16, Answer(ERROR_SUCCESS, 999, 9, 0), 16},
        {"method, short buffer", Kind::Method, 16, Answer(ERROR_MORE_DATA, 16, 9, 77), 0},
        // The record's data area is the longer input; the answer still stops at the output.
        {"method, input longer than the output", Kind::Method, 8,
         Answer(ERROR_SUCCESS, 999, 24, 0), 8, 24},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerOid(kOid, c.answer, 0x51);
        // The caller's buffer is exactly its length (or the method's longer input), between
        // guard bytes.
        std::vector<uint8_t> memory(std::max(c.callerLength, c.methodInputLength) + 32, kUntouched);
        // The 32 extra bytes give 16 guard bytes on each side. They also keep the pointer from
        // being null in the case of length 0, which a query would refuse.
        uint8_t* buffer = memory.data() + 16;
        Counts counts;
        EXPECT_EQ(CallOid(c.kind, handle, c.callerLength, buffer, counts, c.methodInputLength),
                  c.answer.status);

        std::vector<uint8_t> expected(memory.size(), kUntouched);
        const std::vector<uint8_t> answer = Sequence(c.expectedCopied, 0x51);
        std::copy(answer.begin(), answer.end(), expected.begin() + 16);
        // Compares the guards and the rest of the buffer together with the copied bytes, so one
        // byte too many on either side fails.
        EXPECT_EQ(memory, expected);
    }
}

struct CountCase {
    const char* name;
    Kind kind;
    quarnfd::OidAnswer answer;
    Counts expected;  // kCountSentinel where the export has no such out-parameter
};

// An error status brings nothing back from the driver, so the counts are the zeros the library
// sent; a warning status (short buffer) brings the driver's counts. Both are written out, each
// through its own out-parameter.
TEST_F(OidPassThroughTest, OidCountsAreWrittenOnSuccessAndFailure) {
    // A short name for the sentinel, marking in the rows a count that the export cannot return.
    constexpr DWORD kNone = kCountSentinel;
    // The method rows use three different counts, so swapped out-parameters would show. The 0x22
    // bytes written exceed the 8-byte buffer: the copy is cut to the caller's length, but the
    // count is passed on as the driver gave it.
    const CountCase cases[] = {
        {"query, success", Kind::Query, Answer(ERROR_SUCCESS, 6, 0, 2), {6, kNone, 2}},
        {"query, short buffer", Kind::Query, Answer(ERROR_MORE_DATA, 8, 0, 40), {8, kNone, 40}},
        {"query, driver error", Kind::Query, Answer(ERROR_NOT_SUPPORTED, 8, 0, 40), {0, kNone, 0}},
        {"set, success", Kind::Set, Answer(ERROR_SUCCESS, 0, 8, 0), {kNone, 8, 0}},
        {"set, short buffer", Kind::Set, Answer(ERROR_MORE_DATA, 0, 0, 24), {kNone, 0, 24}},
        {"set, driver error", Kind::Set, Answer(ERROR_NOT_SUPPORTED, 0, 8, 24), {kNone, 0, 0}},
        {"method, success", Kind::Method, Answer(ERROR_SUCCESS, 0x22, 0x11, 0x33),
         {0x22, 0x11, 0x33}},
        {"method, short buffer", Kind::Method, Answer(ERROR_MORE_DATA, 0x22, 0x11, 0x33),
         {0x22, 0x11, 0x33}},
        {"method, driver error", Kind::Method, Answer(ERROR_NOT_SUPPORTED, 0x22, 0x11, 0x33),
         {0, 0, 0}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerOid(kOid, c.answer, 0x51);
        std::vector<uint8_t> buffer(8);
        Counts counts;
        // The method's input length is left at its default of 0, so all three kinds work with the
        // same 8-byte buffer.
        EXPECT_EQ(CallOid(c.kind, handle, 8, buffer.data(), counts), c.answer.status);
        EXPECT_EQ(counts.written, c.expected.written);
        EXPECT_EQ(counts.read, c.expected.read);
        EXPECT_EQ(counts.needed, c.expected.needed);
    }
}

TEST_F(OidPassThroughTest, OidCountsMayBeLeftOut) {
    // All three counts are nonzero, so the library has values to hand out and must skip each null
    // pointer.
    AnswerOid(kOid, Answer(ERROR_SUCCESS, 4, 4, 4), 0x51);
    uint8_t buffer[4] = {};
    EXPECT_EQ(OvixQueryOid(handle, guid, kOid, 4, buffer, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(OvixSetOid(handle, guid, kOid, 4, buffer, nullptr, nullptr), ERROR_SUCCESS);
    // The same 4 bytes are the input and then receive the output.
    EXPECT_EQ(OvixMethodOid(handle, guid, kOid, 4, 4, buffer, kMethodId, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SentRequests().size(), 3u);
}

TEST_F(OidPassThroughTest, AnOidRecordThatCannotBeHadSendsNothingAndWritesNothing) {
    // A successful answer with 8 bytes is ready, so a call that reached the driver in spite of the
    // failure would change the buffer or the counts.
    AnswerOid(kOid, Answer(ERROR_SUCCESS, 8, 8, 8), 0x51);
    for (Kind kind : {Kind::Query, Kind::Set, Kind::Method}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::vector<uint8_t> buffer(8, kUntouched);
        Counts counts;
        sim::FailHeapAllocation(1);
        EXPECT_EQ(CallOid(kind, handle, 8, buffer.data(), counts), ERROR_NOT_ENOUGH_MEMORY);
        sim::ClearFaults();
        EXPECT_EQ(buffer, std::vector<uint8_t>(8, kUntouched));
        // This differs from a driver error, after which the counts are written as 0: when no
        // record could be allocated, the out-parameters are not touched at all.
        EXPECT_EQ(counts.written, kCountSentinel);
        EXPECT_EQ(counts.read, kCountSentinel);
        EXPECT_EQ(counts.needed, kCountSentinel);
    }
    // Checked once for all three kinds, since nothing clears the list in between.
    EXPECT_TRUE(SentRequests().empty());
}

}  // namespace
