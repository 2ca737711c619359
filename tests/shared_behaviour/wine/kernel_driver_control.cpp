// The driver under Wine: the kernel stand-in, driven through its test-only control device.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "kdriver/kernel_status.h"
#include "kdriver/test_control.h"
#include "shared_behaviour/driver_control.h"

namespace {

namespace standin = quarnfd::standin;

// The stand-in completes with kernel statuses, which the I/O manager turns into the Win32 codes
// a caller sees. The tests speak Win32: this is the status that comes back as the code.
uint32_t NtStatusFor(uint32_t win32) {
    // A status with no known counterpart fails the test at this point and returns a fallback
    // value, so the caller can carry on without a special path.
    const quarnfd::kernel::StatusCode* code = quarnfd::kernel::StatusOfWin32(win32);
    if (code != nullptr) return code->ntStatus;
    ADD_FAILURE() << "no kernel status is known to come back as Win32 error " << win32;
    return 0xC0000001;
}

class KernelDriverControl : public DriverControl {
public:
    explicit KernelDriverControl(HANDLE device) : device(device) {}
    ~KernelDriverControl() override { CloseHandle(device); }

    // Sends a fixed header and the answer's bytes as one buffer; DataLength tells where the data
    // ends.
    void SetAnswer(uint32_t code, const DriverAnswer& answer) override {
        standin::ANSWER header = {};
        header.Code = code;
        header.Status = NtStatusFor(answer.status);
        header.Flags = answer.hold ? standin::kAnswerHold : 0;
        header.DataLength = static_cast<uint32_t>(answer.data.size());
        Bytes request = WithData(header, answer.data);
        Control("set an answer", standin::IOCTL_STANDIN_SET_ANSWER, request.data(), request.size());
    }

    void SetOidAnswer(uint32_t oid, const OidAnswer& answer) override {
        standin::OID_ANSWER header = {};
        header.Oid = oid;
        header.Status = NtStatusFor(answer.status);
        // The counts are sent as given and need not match the data, so a test can claim 64 needed
        // bytes while supplying four.
        header.BytesWritten = answer.bytesWritten;
        header.BytesNeeded = answer.bytesNeeded;
        header.BytesRead = answer.bytesRead;
        header.DataLength = static_cast<uint32_t>(answer.data.size());
        Bytes request = WithData(header, answer.data);
        Control("set an OID answer", standin::IOCTL_STANDIN_SET_OID_ANSWER, request.data(),
                request.size());
    }

    bool WaitForHeldRequest(uint32_t code) override {
        // HeldRequests carries no control code, so the log is checked as well to see that a
        // request with this code has arrived.
        return WaitUntil([&] { return RawCounts().HeldRequests > 0 && !LogOf(code).empty(); });
    }

    void PostNotification(const Bytes& message) override {
        // DeviceIoControl takes its input through a non-const pointer, hence the cast. The message
        // goes out as it is, with no header in front.
        Control("post a message", standin::IOCTL_STANDIN_POST_MESSAGE,
                const_cast<uint8_t*>(message.data()), message.size());
    }

    void ReleaseHeld(uint32_t code) override {
        Control("release held requests", standin::IOCTL_STANDIN_RELEASE_HELD, &code, sizeof code);
    }

    std::vector<LoggedRequest> Log() override {
        std::vector<LoggedRequest> log;
        Bytes answer(sizeof(standin::LOG_ENTRY) + 4096);
        for (uint32_t index = 0;; ++index) {
            DWORD returned = 0;
            DWORD error = Ask(standin::IOCTL_STANDIN_GET_LOG_ENTRY, &index, sizeof index, answer,
                              &returned);
            if (error == ERROR_MORE_DATA) {
                // The answer cut short still holds the entry's header, whose InputLength gives the
                // exact size for a second try. An input of 5000 bytes, for example, grows the
                // buffer to the header plus 5000, and it keeps that size for later entries.
                answer.resize(sizeof(standin::LOG_ENTRY) + Entry(answer).InputLength);
                error = Ask(standin::IOCTL_STANDIN_GET_LOG_ENTRY, &index, sizeof index, answer,
                            &returned);
            }
            if (error == ERROR_NO_MORE_ITEMS) return log;
            if (error != ERROR_SUCCESS) {
                ADD_FAILURE() << "reading log entry " << index << " failed with " << error;
                return log;
            }
            const standin::LOG_ENTRY entry = Entry(answer);
            const uint8_t* input = answer.data() + sizeof entry;
            log.push_back({entry.Code, Bytes(input, input + entry.InputLength), entry.OutputLength});
        }
    }

    DriverCounts Counts() override {
        const standin::COUNTS raw = RawCounts();
        DriverCounts counts;
        counts.startRequests = raw.StartRequests;
        counts.stopRequests = raw.StopRequests;
        // The number of pending reads is reduced to yes or no here; RawCounts keeps the number.
        counts.readPending = raw.PendingReads > 0;
        counts.cancelledRequests = raw.CancelledRequests;
        counts.queuedMessages = raw.QueuedMessages;
        counts.openFiles = raw.OpenFiles;
        return counts;
    }

    standin::COUNTS RawCounts() {
        Bytes answer(sizeof(standin::COUNTS));
        DWORD returned = 0;
        standin::COUNTS counts = {};
        const DWORD error = Ask(standin::IOCTL_STANDIN_GET_COUNTS, nullptr, 0, answer, &returned);
        // A reply of another size is refused too, since a shorter one would leave some counts at
        // zero unnoticed.
        if (error != ERROR_SUCCESS || returned != sizeof counts) {
            ADD_FAILURE() << "reading the counts failed with " << error;
            return counts;
        }
        std::memcpy(&counts, answer.data(), sizeof counts);
        return counts;
    }

    void Reset() { Control("reset the stand-in", standin::IOCTL_STANDIN_RESET, nullptr, 0); }

private:
    // Copies the header byte by byte, so Header must be a trivially copyable type.
    template <class Header>
    static Bytes WithData(const Header& header, const Bytes& data) {
        Bytes request(sizeof header + data.size());
        std::memcpy(request.data(), &header, sizeof header);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!data.empty()) std::memcpy(request.data() + sizeof header, data.data(), data.size());
        return request;
    }

    // Copies the header out instead of casting the pointer, which avoids aliasing trouble. The
    // answer must hold at least a whole LOG_ENTRY.
    static standin::LOG_ENTRY Entry(const Bytes& answer) {
        standin::LOG_ENTRY entry;
        std::memcpy(&entry, answer.data(), sizeof entry);
        return entry;
    }

    // Returns the error instead of recording it, because Log treats two of the errors as normal
    // steps.
    DWORD Ask(uint32_t code, void* input, size_t inputLength, Bytes& output, DWORD* returned) {
        const BOOL done = DeviceIoControl(device, code, input, static_cast<DWORD>(inputLength),
                                          output.data(), static_cast<DWORD>(output.size()),
                                          returned, nullptr);
        return done ? ERROR_SUCCESS : GetLastError();
    }

    // For requests without output, where any error is a test failure. `what` is a verb phrase that
    // completes the message, as in "could not set an answer".
    void Control(const char* what, uint32_t code, void* input, size_t inputLength) {
        DWORD returned = 0;
        if (!DeviceIoControl(device, code, input, static_cast<DWORD>(inputLength), nullptr, 0,
                             &returned, nullptr)) {
            ADD_FAILURE() << "the stand-in's control device could not " << what << ": error "
                          << GetLastError();
        }
    }

    HANDLE device;
};

}  // namespace

std::unique_ptr<DriverControl> StartDriver() {
    // The share mode of 0 asks for exclusive access. The device is opened without
    // FILE_FLAG_OVERLAPPED, so the requests above can pass a null OVERLAPPED and finish before
    // they return.
    const HANDLE device = CreateFileW(standin::kControlPath, GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "the kernel stand-in's control device cannot be opened: error "
                      << GetLastError();
        // Callers must be ready for null; the reason is already recorded as a failure.
        return nullptr;
    }
    auto driver = std::make_unique<KernelDriverControl>(device);
    driver->Reset();
    return driver;
}

void ExpectNothingLeft(DriverControl& driver) {
    // The library closed its device; the close reaches the driver on its own time.
    KernelDriverControl& kernel = static_cast<KernelDriverControl&>(driver);
    standin::COUNTS raw = {};
    // The result of the wait is not needed: `raw` keeps the last snapshot, and the checks below
    // name what is still left.
    WaitUntil([&] {
        raw = kernel.RawCounts();
        return raw.PendingReads == 0 && raw.HeldRequests == 0;
    });
    EXPECT_EQ(raw.PendingReads, 0u) << "reads of the library are still pending in the driver";
    EXPECT_EQ(raw.HeldRequests, 0u) << "requests of the library are still held in the driver";
    // Each request counts as logged or unlogged, so the sum is the total. With 10 logged and 2
    // unlogged, 12 must have come from a 32-bit process.
    EXPECT_EQ(raw.Wow64Requests, raw.LoggedRequests + raw.UnloggedRequests)
        << "some requests did not come from a 32-bit process";
}
