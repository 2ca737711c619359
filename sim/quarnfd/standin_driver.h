// The stand-in for the quarnfd driver: it registers the driver's control device on the emulated
// machine and answers every control code of the driver contract with the driver's sizes and
// results. Tests script it; the command-line host runs it with its defaults.
//
// Defaults: a list of three interfaces (122 while the output buffer is shorter than the list);
// a 12-byte version; OID records answered in place from a table of OID values (a query that
// does not fit answers ERROR_MORE_DATA with BytesNeeded, an unknown OID ERROR_NOT_SUPPORTED);
// block, unblock, countermeasures, capture, filters, send and echo accepted when their records
// have the contract's sizes (else ERROR_INVALID_PARAMETER); start and stop counted; reads held
// pending until a message is posted; a message longer than a read's buffer completes that read
// with ERROR_INVALID_USER_BUFFER and stays queued; a cancelled request completes with
// ERROR_OPERATION_ABORTED. Unknown codes answer ERROR_INVALID_FUNCTION.
#ifndef QUARNFD_STANDIN_DRIVER_H
#define QUARNFD_STANDIN_DRIVER_H

#include <win32emu/device.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quarnfd {

using Bytes = std::vector<BYTE>;
using Milliseconds = std::chrono::milliseconds;

// A scripted answer to one request.
struct ScriptedAnswer {
    enum class Timing {
        InDispatch,  // completed inside DeviceIoControl
        Later,       // pending, completed from the driver's own thread after `delay`
        Held,        // pending until the test takes it (TakeHeldRequest) and completes it
    };

    DWORD status = ERROR_SUCCESS;
    Bytes output;                // written at the start of the answer (cut to the output length)
    std::optional<DWORD> bytes;  // the byte count; output.size() when unset
    Timing timing = Timing::InDispatch;
    Milliseconds delay{0};
    // The byte count reaches the caller as given, even past its buffer, as from a faulty driver.
    bool uncheckedCount = false;
};

// The answer fields of an OID record, for one OID.
struct OidAnswer {
    DWORD status = ERROR_SUCCESS;
    DWORD bytesWritten = 0;  // query and method
    DWORD bytesRead = 0;     // set and method
    DWORD bytesNeeded = 0;
    Bytes data;              // written into the record's information buffer (cut to its size)
};

struct LoggedRequest {
    DWORD controlCode;
    Bytes input;
    DWORD outputLength;
    DWORD threadId;
};

class StandInDriver {
public:
    // Registers the control device. One stand-in at a time, made after sim::ResetMachine (which
    // forgets every device).
    StandInDriver();
    // Unregisters the device. Requests it still holds are dropped without completion.
    ~StandInDriver();
    StandInDriver(const StandInDriver&) = delete;
    StandInDriver& operator=(const StandInDriver&) = delete;

    // ---- scripted answers, which take precedence over the defaults
    // The next requests with the code get these answers, one each, in order.
    void QueueAnswer(DWORD controlCode, ScriptedAnswer answer);
    // Every request with the code gets this answer while no queued one is left.
    void SetStandingAnswer(DWORD controlCode, ScriptedAnswer answer);
    void ClearStandingAnswer(DWORD controlCode);
    // Every request of every code fails in dispatch with `status` (0 ends it).
    void FailEveryRequest(DWORD status);
    // The oldest held request with the code, waiting up to `timeout` for one; null if none
    // came. The test completes it (IoRequest::Complete, from any thread) after writing its
    // answer into SystemBuffer(); a cancel of a taken request is only counted here.
    std::shared_ptr<sim::IoRequest> TakeHeldRequest(DWORD controlCode, Milliseconds timeout);

    // ---- the driver's data
    void SetInterfaceList(Bytes list);  // any size, empty too
    // A well-formed OVIX_INTERFACE_INFO_LIST of `count` made-up interfaces.
    static Bytes MakeInterfaceList(size_t count);
    // The version answer; its size is the byte count returned (12 by the contract).
    void SetVersion(Bytes version);
    void SetOidValue(DWORD oid, Bytes value);
    // Overrides the value table for the OID in query, set and method alike.
    void SetOidAnswer(DWORD oid, OidAnswer answer);

    // ---- notifications
    // Queues a message of any length; a pending read takes it at once (or fails with
    // ERROR_INVALID_USER_BUFFER when it does not fit).
    void QueueMessage(Bytes message);
    // `length` bytes: the length at offset 0 and the class at offset 4 as far as they fit, then
    // bytes that count up from the offset, so that a copy that is cut or shifted shows.
    static Bytes MakeMessage(DWORD messageClass, size_t length);
    size_t QueuedMessageCount() const;
    bool WaitForPendingRead(Milliseconds timeout) const;
    // The most reads the driver held pending at one time; a reader keeps one at most.
    size_t MostPendingReads() const;

    // ---- cancellation
    // Cancelled requests complete with ERROR_OPERATION_ABORTED this long after the cancel,
    // from the driver's own thread (0: at once, inside the cancel).
    void DelayCancellations(Milliseconds delay);
    // While held, cancelled requests wait until CompleteHeldCancellations.
    void HoldCancellations(bool hold);
    size_t CompleteHeldCancellations();  // from the calling thread; returns how many
    size_t CancellationCount() const;   // cancels the driver was told of
    bool WaitForCancellations(size_t count, Milliseconds timeout) const;

    // ---- what arrived
    std::vector<LoggedRequest> Log() const;
    size_t RequestCount(DWORD controlCode) const;
    bool WaitForRequests(DWORD controlCode, size_t count, Milliseconds timeout) const;
    size_t StartCount() const;  // IOCTL_OVIX_START_NOTIFICATIONS requests
    size_t StopCount() const;   // IOCTL_OVIX_STOP_NOTIFICATIONS requests
    void ClearLog();            // the counts stay

    class Driver;

private:
    std::shared_ptr<Driver> driver_;
};

}  // namespace quarnfd

#endif
