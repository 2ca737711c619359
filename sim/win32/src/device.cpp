// Device files and buffered device control: CreateFileW, DeviceIoControl, GetOverlappedResult
// and CancelIo, with drivers registered under device paths.
#include <win32emu/device.h>

#include "kernel_internal.h"
#include "machine_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sim::detail {

namespace {

// OVERLAPPED.Internal holds an NTSTATUS, as on Windows; drivers here speak Win32 codes.
constexpr ULONG_PTR kStatusPending = 0x00000103;
constexpr ULONG_PTR kStatusBufferOverflow = 0x80000005;  // the warning behind ERROR_MORE_DATA
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusFromWin32 = 0xC0070000;       // an error carried as its Win32 code

ULONG_PTR NtStatusOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_MORE_DATA: return kStatusBufferOverflow;
        case ERROR_OPERATION_ABORTED: return kStatusCancelled;
        default: return kStatusFromWin32 | error;
    }
}

DWORD Win32ErrorOf(ULONG_PTR status) {
    switch (status) {
        case 0: return ERROR_SUCCESS;
        case kStatusBufferOverflow: return ERROR_MORE_DATA;
        case kStatusCancelled: return ERROR_OPERATION_ABORTED;
        default:
            if ((status & 0xFFFF0000u) == kStatusFromWin32) return static_cast<DWORD>(status & 0xFFFF);
            return ERROR_GEN_FAILURE;
    }
}

// Success and the one warning copy the answer back; errors copy nothing.
bool CopiesBack(DWORD status) { return status == ERROR_SUCCESS || status == ERROR_MORE_DATA; }

// A caller may look at OVERLAPPED.Internal while a driver's thread completes the request, so it
// is read and written whole; the rest of the OVERLAPPED and the buffer are written before it.
ULONG_PTR LoadInternal(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

void StoreInternal(OVERLAPPED* overlapped, ULONG_PTR status) {
    __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
}

class Request;

class DeviceFile final : public WaitableObject {
public:
    DeviceFile(std::shared_ptr<DeviceDriver> driver, bool overlapped)
        : WaitableObject(HandleKind::Device), driver(std::move(driver)), overlapped(overlapped) {}

    bool IsSignalled() const override { return signalled; }
    // As Wine does (Windows sends a cleanup request first): the file's requests still in
    // flight are cancelled, and live on until their driver completes them.
    void OnLastHandleClosed() override;

    const std::shared_ptr<DeviceDriver> driver;
    const bool overlapped;  // opened with FILE_FLAG_OVERLAPPED
    // Guards the rest, and the state of the file's requests, which keep it after they let go
    // of the file. Taken before any wait queue's lock.
    const std::shared_ptr<std::mutex> requestsLock = std::make_shared<std::mutex>();
    bool signalled = false;  // Queue()->Lock() held; set by a completion, cleared when a request starts
    bool closed = false;
    std::vector<Request*> inFlight;  // each removes itself when it completes or dies
};

class Request final : public IoRequest, public std::enable_shared_from_this<Request> {
public:
    enum class Stage { Dispatching, Pending, Done };

    Request(std::shared_ptr<DeviceFile> file, DWORD controlCode, const BYTE* input,
            DWORD inputLength, BYTE* callerOutput, DWORD outputLength, OVERLAPPED* overlapped,
            std::shared_ptr<EventObject> event)
        : file(std::move(file)),
          requestsLock(this->file->requestsLock),
          controlCode(controlCode),
          input(input, input + inputLength),
          systemBuffer(std::max(inputLength, outputLength)),
          outputLength(outputLength),
          threadId(GetCurrentThreadId()),
          callerOutput(callerOutput),
          overlapped(overlapped),
          event(std::move(event)) {
        std::copy(this->input.begin(), this->input.end(), systemBuffer.begin());
    }

    ~Request() override {
        std::lock_guard<std::mutex> guard(*requestsLock);
        LeaveFileLocked();
    }

    DWORD ControlCode() const override { return controlCode; }
    const BYTE* Input() const override { return input.data(); }
    DWORD InputLength() const override { return static_cast<DWORD>(input.size()); }
    BYTE* SystemBuffer() override { return systemBuffer.data(); }
    DWORD OutputLength() const override { return outputLength; }
    DWORD IssuingThreadId() const override { return threadId; }

    void MarkPending() override {
        std::lock_guard<std::mutex> guard(*requestsLock);
        markedPending = true;
    }

    bool Complete(DWORD status, DWORD bytes) override {
        return CompleteReporting(status, bytes, false);
    }

    bool CompleteWithUncheckedCount(DWORD status, DWORD bytes) override {
        return CompleteReporting(status, bytes, true);
    }

    bool IsCompleted() const override {
        std::lock_guard<std::mutex> guard(*requestsLock);
        return completed;
    }

    bool IsCancelRequested() const override {
        std::lock_guard<std::mutex> guard(*requestsLock);
        return cancelRequested;
    }

    // Delivers the completion to the caller: its buffer, its OVERLAPPED and its event (or the
    // file when there is no event). These may belong to a caller that has already freed them;
    // the sanitizers are meant to see that. requestsLock held.
    void FinishLocked() {
        if (CopiesBack(status) && bytes != 0) std::memcpy(callerOutput, systemBuffer.data(), bytes);
        if (overlapped != nullptr) {
            overlapped->InternalHigh = reportedBytes;
            StoreInternal(overlapped, NtStatusOf(status));
        }
        std::shared_ptr<DeviceFile> issuedOn = file;
        // Done before the signal, so that a caller woken by it finds the request done.
        MarkDoneLocked();
        if (event) {
            std::lock_guard<std::mutex> guard(event->Queue()->Lock());
            event->SetLocked();
        } else {
            std::lock_guard<std::mutex> guard(issuedOn->Queue()->Lock());
            issuedOn->signalled = true;
            issuedOn->Queue()->WakeWaitersLocked();
        }
    }

    // A request that is done lets go of its file, so that a driver that keeps done requests
    // does not keep the file and itself alive.
    void MarkDoneLocked() {
        stage = Stage::Done;
        LeaveFileLocked();
        file.reset();
    }

    void LeaveFileLocked() {
        if (!file) return;
        auto& inFlight = file->inFlight;
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), this), inFlight.end());
    }

    // Marks the request cancelled; true when its driver is still to be told.
    bool RequestCancelLocked() {
        if (completed || cancelRequested || stage == Stage::Dispatching) return false;
        cancelRequested = true;
        return true;
    }

    bool CompleteReporting(DWORD status, DWORD bytes, bool uncheckedCount) {
        if (status > 0xFFFF) Misuse("a driver completed with %#x, not a Win32 code", status);
        std::lock_guard<std::mutex> guard(*requestsLock);
        if (completed) return false;
        completed = true;
        this->status = status;
        this->bytes = CopiesBack(status) ? std::min(bytes, outputLength) : 0;
        reportedBytes = CopiesBack(status) && uncheckedCount ? bytes : this->bytes;
        // A completion inside dispatch is finished by DeviceIoControl when dispatch returns.
        if (stage == Stage::Pending) FinishLocked();
        return true;
    }

    std::shared_ptr<DeviceFile> file;  // until done
    const std::shared_ptr<std::mutex> requestsLock;  // the file's
    const DWORD controlCode;
    const std::vector<BYTE> input;
    std::vector<BYTE> systemBuffer;
    const DWORD outputLength;
    const DWORD threadId;
    BYTE* const callerOutput;
    OVERLAPPED* const overlapped;
    const std::shared_ptr<EventObject> event;

    // requestsLock held; the stage is also read by a caller waiting for the request to be done.
    std::atomic<Stage> stage{Stage::Dispatching};
    bool markedPending = false;
    bool completed = false;
    bool cancelRequested = false;
    DWORD status = ERROR_SUCCESS;
    DWORD bytes = 0;          // copied back
    DWORD reportedBytes = 0;  // told to the caller
};

using RequestList = std::vector<std::shared_ptr<Request>>;

void TellDriverOfCancels(DeviceDriver& driver, const RequestList& cancelled) {
    for (const auto& request : cancelled) driver.Cancel(request);
}

// Marks the file's in-flight requests of one thread (or of every thread, when the file is
// closing) as cancelled and returns them; their driver is to be told outside the lock.
RequestList CancelInFlight(DeviceFile& file, bool closing, DWORD threadId) {
    RequestList cancelled;
    // Declared before the lock: a request whose driver let go of it meanwhile dies here, and
    // its destructor takes the lock.
    RequestList alive;
    std::lock_guard<std::mutex> guard(*file.requestsLock);
    // Set together with the cancels, so that a request still being dispatched now is
    // cancelled by DeviceIoControl when its dispatch returns.
    if (closing) file.closed = true;
    for (Request* request : file.inFlight) {
        std::shared_ptr<Request> shared = request->weak_from_this().lock();
        if (!shared) continue;
        if ((closing || shared->threadId == threadId) && shared->RequestCancelLocked())
            cancelled.push_back(shared);
        alive.push_back(std::move(shared));
    }
    return cancelled;
}

void DeviceFile::OnLastHandleClosed() {
    TellDriverOfCancels(*driver, CancelInFlight(*this, true, 0));
}

// Device paths compare without regard to ASCII case, as the object manager does.
std::u16string DeviceKey(LPCWSTR path) { return FoldCase(path); }

struct DeviceTable {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<DeviceDriver>> drivers;
};

DeviceTable& Devices() {
    static DeviceTable* devices = new DeviceTable;
    return *devices;
}

std::shared_ptr<DeviceDriver> FindDriver(LPCWSTR path) {
    std::lock_guard<std::mutex> guard(Devices().lock);
    auto entry = Devices().drivers.find(DeviceKey(path));
    return entry == Devices().drivers.end() ? nullptr : entry->second;
}

void ForgetDevices() {
    std::lock_guard<std::mutex> guard(Devices().lock);
    Devices().drivers.clear();
}

const bool g_resetHookRegistered = (RegisterResetHook(ForgetDevices), true);

bool IsDevicePath(LPCWSTR path) {
    return path[0] == u'\\' && path[1] == u'\\' && path[2] == u'.' && path[3] == u'\\';
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The result of a request that is done, as DeviceIoControl reports it.
BOOL ReportDone(const Request& request, LPDWORD bytesReturned) {
    if (CopiesBack(request.status) && bytesReturned != nullptr) *bytesReturned = request.reportedBytes;
    if (request.status != ERROR_SUCCESS) return Fail(request.status);
    return TRUE;
}

}  // namespace

}  // namespace sim::detail

namespace sim {

void RegisterDevice(LPCWSTR path, std::shared_ptr<DeviceDriver> driver) {
    std::lock_guard<std::mutex> guard(detail::Devices().lock);
    detail::Devices().drivers[detail::DeviceKey(path)] = std::move(driver);
}

bool UnregisterDevice(LPCWSTR path) {
    std::lock_guard<std::mutex> guard(detail::Devices().lock);
    return detail::Devices().drivers.erase(detail::DeviceKey(path)) != 0;
}

}  // namespace sim

using namespace sim::detail;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (ShouldFail("CreateFileW")) return INVALID_HANDLE_VALUE;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsDevicePath(fileName)) {
        std::shared_ptr<sim::DeviceDriver> driver = FindDriver(fileName);
        if (!driver) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return InsertHandle(std::make_shared<DeviceFile>(
            std::move(driver), (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
    }
    return OpenFileForProcess(fileName, desiredAccess, shareMode, securityAttributes,
                              creationDisposition, flagsAndAttributes);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
    if (ShouldFail("DeviceIoControl")) return FALSE;
    std::shared_ptr<KernelObject> object = LookUpHandle(device);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->kind != sim::HandleKind::Device) return Fail(ERROR_INVALID_FUNCTION);
    auto file = std::static_pointer_cast<DeviceFile>(object);
    if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    bool asynchronous = overlapped != nullptr && file->overlapped;
    if (!asynchronous && bytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);

    std::shared_ptr<EventObject> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = LookUpHandleAs<EventObject>(overlapped->hEvent, sim::HandleKind::Event);
        if (!event) return Fail(ERROR_INVALID_HANDLE);
    }
    auto request = std::make_shared<Request>(file, ioControlCode, static_cast<BYTE*>(inBuffer),
                                             inBufferSize, static_cast<BYTE*>(outBuffer),
                                             outBufferSize, overlapped, std::move(event));
    {
        std::lock_guard<std::mutex> guard(file->Queue()->Lock());
        file->signalled = false;
    }
    {
        std::lock_guard<std::mutex> guard(*file->requestsLock);
        file->inFlight.push_back(request.get());
    }

    file->driver->Dispatch(request);

    std::unique_lock<std::mutex> lock(*file->requestsLock);
    if (request->completed && !request->markedPending) {
        // Completed inside dispatch: the result is the call's. An error leaves the OVERLAPPED
        // and the event alone.
        if (CopiesBack(request->status)) {
            request->FinishLocked();
        } else {
            request->MarkDoneLocked();
        }
        return ReportDone(*request, bytesReturned);
    }
    if (overlapped != nullptr) {
        overlapped->InternalHigh = 0;
        StoreInternal(overlapped, kStatusPending);
    }
    request->stage = Request::Stage::Pending;
    if (request->completed) request->FinishLocked();
    // A file closed while this request was being dispatched cancels it now, before a
    // synchronous caller waits for the answer.
    bool cancelNow = file->closed && request->RequestCancelLocked();
    lock.unlock();
    if (cancelNow) TellDriverOfCancels(*file->driver, {request});
    if (asynchronous) return Fail(ERROR_IO_PENDING);
    // The completion signals the event, or the file when there is none.
    std::shared_ptr<KernelObject> signalledOnCompletion = request->event;
    if (!signalledOnCompletion) signalledOnCompletion = file;
    BlockOn(&signalledOnCompletion, 1, INFINITE,
            [&] { return request->stage == Request::Stage::Done; });
    lock.lock();
    return ReportDone(*request, bytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                                BOOL wait) {
    if (ShouldFail("GetOverlappedResult")) return FALSE;
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<KernelObject> fileObject = LookUpHandle(file);
    if (!fileObject || (fileObject->kind != sim::HandleKind::Device &&
                        fileObject->kind != sim::HandleKind::File))
        return Fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<KernelObject> waitObject =
        overlapped->hEvent != nullptr ? LookUpHandle(overlapped->hEvent) : fileObject;
    if (LoadInternal(overlapped) == kStatusPending) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        if (!waitObject || !waitObject->IsWaitable()) return Fail(ERROR_INVALID_HANDLE);
        BlockOn(&waitObject, 1, INFINITE, [&] {
            if (LoadInternal(overlapped) == kStatusPending) return false;
            // The wait on the event or file that Windows makes here consumes an auto-reset signal.
            if (waitObject->IsSignalled()) waitObject->OnWaitSatisfied();
            return true;
        });
    }
    ULONG_PTR status = LoadInternal(overlapped);
    if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD error = Win32ErrorOf(status);
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL HasOverlappedIoCompleted(LPOVERLAPPED overlapped) {
    return LoadInternal(overlapped) != kStatusPending;
}

BOOL WINAPI CancelIo(HANDLE handle) {
    if (ShouldFail("CancelIo")) return FALSE;
    std::shared_ptr<KernelObject> object = LookUpHandle(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->kind == sim::HandleKind::File) return TRUE;  // file I/O here never pends
    if (object->kind != sim::HandleKind::Device) return Fail(ERROR_INVALID_HANDLE);
    auto& file = static_cast<DeviceFile&>(*object);
    TellDriverOfCancels(*file.driver, CancelInFlight(file, false, GetCurrentThreadId()));
    return TRUE;
}
