// Devices of the emulated machine. A driver registers under a device path ("\\.\Name"); a
// CreateFileW of that path opens it, and each DeviceIoControl on the handle reaches the driver
// as an IoRequest, with METHOD_BUFFERED rules: the input is copied when the call is made, the
// driver writes its answer into a system buffer, and the answer reaches the caller's buffer only
// when the request completes with success or a warning (CompletionCopiesBack).
#ifndef WIN32EMU_DEVICE_H
#define WIN32EMU_DEVICE_H

#include <memory>
#include <vector>

#include "machine.h"
#include "windows.h"

namespace sim {

// One device-control request as the driver sees it. Shared: the driver keeps it as long as it
// likes; it outlives the caller's handle.
class IoRequest {
public:
    virtual ~IoRequest() = default;

    virtual DWORD ControlCode() const = 0;
    // The caller's input, copied at the call.
    virtual const BYTE* Input() const = 0;
    virtual DWORD InputLength() const = 0;
    // OutputLength() bytes the driver answers in, from any thread until it completes. They start
    // as the input's first bytes, then zeros, as the shared system buffer does on Windows.
    virtual BYTE* SystemBuffer() = 0;
    virtual DWORD OutputLength() const = 0;
    virtual DWORD IssuingThreadId() const = 0;

    // Inside dispatch: the request goes pending even if it completes before dispatch returns
    // (the caller then sees ERROR_IO_PENDING). A request that dispatch neither completes nor
    // marks goes pending as well.
    virtual void MarkPending() = 0;
    // Completes the request with a Win32 status (below 0x10000) and a byte count, at most once,
    // from any thread; later calls return false. A count above OutputLength() is cut to it.
    // The codes of the kernel's warning statuses (CompletionCopiesBack) complete as warnings:
    // the answer and its count reach the caller, and the call reports the code.
    virtual bool Complete(DWORD status, DWORD bytes) = 0;
    // As Complete, for a faulty driver whose count runs past the output: the caller is told
    // `bytes` as given, though no more than OutputLength() bytes are copied back.
    virtual bool CompleteWithUncheckedCount(DWORD status, DWORD bytes) = 0;
    virtual bool IsCompleted() const = 0;
    // True once the request was cancelled: by CancelIo on its issuing thread, or because the
    // last handle of its file was closed.
    virtual bool IsCancelRequested() const = 0;
};

class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    // On the issuing thread, inside DeviceIoControl. Complete the request here, or keep it and
    // complete it later from any thread.
    virtual void Dispatch(const std::shared_ptr<IoRequest>& request) = 0;
    // The request is cancelled; complete it with ERROR_OPERATION_ABORTED, now or later, from any
    // thread (or let it finish otherwise). Called once per request, with no emulation lock held.
    virtual void Cancel(const std::shared_ptr<IoRequest>& request) = 0;
};

// Every CreateFileW of a device path, recorded as a file's open is, in order, since the
// machine was reset. Opens share a device as files do: one that an open still alive forbids (by
// its sharing, or by what it was granted against this one's sharing) fails with
// ERROR_SHARING_VIOLATION.
std::vector<FileOpen> DeviceOpens();

// Whether a completion with this Win32 status copies the answer back: success, and the codes
// of the kernel's warning statuses (ERROR_MORE_DATA from STATUS_BUFFER_OVERFLOW,
// ERROR_NO_MORE_FILES, ERROR_PARTIAL_COPY, ERROR_NO_MORE_ITEMS from STATUS_NO_MORE_ENTRIES).
// Errors copy nothing.
bool CompletionCopiesBack(DWORD status);

// Names compare without regard to ASCII case. Registering a path again replaces its driver for
// later opens; handles already open keep the driver they reached.
void RegisterDevice(LPCWSTR path, std::shared_ptr<DeviceDriver> driver);
// False when nothing is registered under the path. Open handles keep working.
bool UnregisterDevice(LPCWSTR path);

}  // namespace sim

#endif
