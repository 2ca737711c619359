// What a behavioural test needs of the driver behind the library: script its answers, post
// notification messages, and read back the requests it received. One implementation drives the
// emulated stand-in in the test process; the other drives the kernel stand-in under Wine through
// its test-only control device. The suite is written once, against this and the public API.
//
// Unscripted, both stand-ins answer as the driver would: records of the wrong size are refused
// with ERROR_INVALID_PARAMETER, an interface list or version that does not fit with
// ERROR_INSUFFICIENT_BUFFER, a read is held until a message is there, and a message too large
// for the read fails it with ERROR_INVALID_USER_BUFFER and stays for a later, larger read.
#ifndef TESTS_SHARED_BEHAVIOUR_DRIVER_CONTROL_H
#define TESTS_SHARED_BEHAVIOUR_DRIVER_CONTROL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The answer to every request of one control code.
struct DriverAnswer {
    uint32_t status = 0;  // a Win32 error code as the caller sees it; 0 is success
    Bytes data;           // the interface list or the version's bytes, for those codes
    bool hold = false;    // keep each request pending until ReleaseHeld
};

// The answer to the query, set and method requests for one OID, in their own record.
struct OidAnswer {
    uint32_t status = 0;  // a warning (ERROR_MORE_DATA) brings the counts back, an error does not
    Bytes data;           // written into the record's information buffer, cut to its size
    uint32_t bytesWritten = 0;
    uint32_t bytesNeeded = 0;
    uint32_t bytesRead = 0;
};

struct LoggedRequest {
    uint32_t code = 0;
    Bytes input;
    uint32_t outputLength = 0;
};

struct DriverCounts {
    uint32_t startRequests = 0;
    uint32_t stopRequests = 0;
    bool readPending = false;        // a read waits for a message
    uint32_t cancelledRequests = 0;  // by a cancel or by closing the device
    uint32_t queuedMessages = 0;     // posted messages no read has taken yet
    uint32_t openFiles = 0;          // files of the driver's device still open
};

class DriverControl {
public:
    virtual ~DriverControl() = default;
    // Replaces the answer to one control code until the end of the test.
    virtual void SetAnswer(uint32_t code, const DriverAnswer& answer) = 0;
    virtual void SetOidAnswer(uint32_t oid, const OidAnswer& answer) = 0;
    // Queues a message behind earlier ones; a pending read takes it at once.
    virtual void PostNotification(const Bytes& message) = 0;
    // True once a request of `code` is held by its answer, within ten seconds.
    virtual bool WaitForHeldRequest(uint32_t code) = 0;
    // Completes the held requests of `code` with its answer's status.
    virtual void ReleaseHeld(uint32_t code) = 0;
    virtual std::vector<LoggedRequest> Log() = 0;
    virtual DriverCounts Counts() = 0;

    // The logged requests of one code, in the order they came.
    std::vector<LoggedRequest> LogOf(uint32_t code);
    // The output length of each of them, in the same order.
    std::vector<uint32_t> OutputLengthsOf(uint32_t code);
    // Polls the counts until `condition` holds, within ten seconds; true when it held.
    bool WaitForCounts(const std::function<bool(const DriverCounts&)>& condition);
};

// Polls `condition` every millisecond until it holds, within ten seconds; true when it held.
bool WaitUntil(const std::function<bool()>& condition);

// What the platform reports of this process: its open handles (GetProcessHandleCount) and its
// private bytes (the commit charge of GetProcessMemoryInfo).
struct ProcessUsage {
    uint32_t handles = 0;
    uint64_t privateBytes = 0;
};
ProcessUsage MeasureProcess();

// Each platform's part: a driver in its state after loading, with the library not initialised,
// and at the end of a test the check that the library left nothing behind on that platform.
std::unique_ptr<DriverControl> StartDriver();
void ExpectNothingLeft(DriverControl& driver);

#endif
