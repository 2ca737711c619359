// The kernel stand-in's test-only control device: how a test scripts the stand-in's answers,
// posts notification messages and reads back the log of requests it received.
//
// Shared by the 64-bit driver and the 32-bit test host: every record is packed, made of 32-bit
// fields only, and checked for size here, so both sides agree. The control codes are of another
// device type than the driver contract's, so no contract code can reach the control device by
// mistake, nor a control code the contract device.
#ifndef QUARNFD_KDRIVER_TEST_CONTROL_H
#define QUARNFD_KDRIVER_TEST_CONTROL_H

#include <stdint.h>

namespace quarnfd {
namespace standin {

// The control device, as a Win32 path and by the kernel's names.
constexpr wchar_t kControlPath[] = L"\\\\.\\QuarnfdTestControl";
constexpr wchar_t kControlDeviceName[] = L"\\Device\\QuarnfdTestControl";
constexpr wchar_t kControlLinkName[] = L"\\DosDevices\\QuarnfdTestControl";

// FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS, functions from 0x900 on.
constexpr uint32_t ControlCode(uint32_t function) { return 0x00220000u | (function << 2); }

// Back to the state after loading: default answers, no messages, an empty log, counts at zero.
// Requests held by an answer are completed as cancelled. No input, no output.
constexpr uint32_t IOCTL_STANDIN_RESET = ControlCode(0x900);
// Input: ANSWER followed by its data. Replaces the answer to one contract code. For the read,
// only a status, with no flags and no data: an error fails every read at once, success gives
// reads their own answer back.
constexpr uint32_t IOCTL_STANDIN_SET_ANSWER = ControlCode(0x901);
// Input: the message bytes, any length. Queued behind earlier ones; a pending read takes it.
constexpr uint32_t IOCTL_STANDIN_POST_MESSAGE = ControlCode(0x902);
// Input: a 32-bit contract code, or 0 for every code. Completes the requests held for that code
// with its answer as it stands now.
constexpr uint32_t IOCTL_STANDIN_RELEASE_HELD = ControlCode(0x903);
// Output: COUNTS.
constexpr uint32_t IOCTL_STANDIN_GET_COUNTS = ControlCode(0x904);
// Input: a 32-bit index into the log. Output: LOG_ENTRY followed by the request's input bytes.
// A buffer too small for the bytes gets the entry alone and the warning STATUS_BUFFER_OVERFLOW
// (ERROR_MORE_DATA), so the caller can ask again with room for them. An index past the end
// fails with STATUS_NO_MORE_ENTRIES (ERROR_NO_MORE_ITEMS).
constexpr uint32_t IOCTL_STANDIN_GET_LOG_ENTRY = ControlCode(0x905);
// Input: OID_ANSWER followed by its data. Replaces the answer to the OID in query, set and method
// requests alike.
constexpr uint32_t IOCTL_STANDIN_SET_OID_ANSWER = ControlCode(0x906);
// Input: a 32-bit count followed by the message bytes. Queues that many copies at once, as
// IOCTL_STANDIN_POST_MESSAGE would one by one.
constexpr uint32_t IOCTL_STANDIN_POST_MESSAGES = ControlCode(0x907);
// No input, no output. Completes once a notification read is pending, at once when one is, so
// that a message posted next is taken by a read that waited for it.
constexpr uint32_t IOCTL_STANDIN_WAIT_FOR_READ = ControlCode(0x908);

// Keep each request for the code pending until IOCTL_STANDIN_RELEASE_HELD.
constexpr uint32_t kAnswerHold = 0x00000001u;

// The log keeps this many requests; later ones are only counted. A test resets it per case.
constexpr uint32_t kMaxLogEntries = 4096;
// Answers for this many OIDs at a time.
constexpr uint32_t kMaxOidAnswers = 16;

#pragma pack(push, 1)

// How the stand-in answers one contract code. Status is the NTSTATUS to complete with: an error
// status fails every request of the code with no bytes; success, or a warning such as
// STATUS_BUFFER_OVERFLOW, gives the code's normal answer with that status. Data is the interface
// list or the version answer (its length is the byte count returned, so 8 bytes make a short
// answer); the other codes take none.
struct ANSWER {
    uint32_t Code;
    uint32_t Status;
    uint32_t Flags;
    uint32_t DataLength;
    // DataLength bytes follow.
};
static_assert(sizeof(ANSWER) == 16, "answer header");

// How OID requests for one OID are answered, in their own record: the counts, and the data
// written into the record's information buffer (cut to its size). A warning status brings the
// record back to the caller; an error status does not. OIDs without an answer are not
// supported, except that a set of one succeeds, having read all its bytes.
struct OID_ANSWER {
    uint32_t Oid;
    uint32_t Status;
    uint32_t BytesWritten;
    uint32_t BytesNeeded;
    uint32_t BytesRead;
    uint32_t DataLength;
    // DataLength bytes follow.
};
static_assert(sizeof(OID_ANSWER) == 24, "OID answer header");

struct COUNTS {
    uint32_t StartRequests;     // IOCTL_OVIX_START_NOTIFICATIONS received
    uint32_t StopRequests;      // IOCTL_OVIX_STOP_NOTIFICATIONS received
    uint32_t PendingReads;      // reads held until a message is there
    uint32_t CancelledRequests; // held requests ended by a cancel or by closing their file
    uint32_t HeldRequests;      // requests held by an answer's hold flag
    uint32_t QueuedMessages;    // posted messages no read has taken yet
    uint32_t LoggedRequests;    // entries in the log
    uint32_t UnloggedRequests;  // requests received while the log was full
    uint32_t Wow64Requests;     // contract requests that came from a 32-bit process
    uint32_t OpenFiles;         // files of the contract device not yet closed (kept by a reset)
};
static_assert(sizeof(COUNTS) == 40, "counts");

struct LOG_ENTRY {
    uint32_t Code;
    uint32_t InputLength;
    uint32_t OutputLength;
    // InputLength bytes follow when the caller's buffer has room for them.
};
static_assert(sizeof(LOG_ENTRY) == 12, "log entry header");

#pragma pack(pop)

}  // namespace standin
}  // namespace quarnfd

#endif
