// Device files and buffered device control: CreateFileW, DeviceIoControl, GetOverlappedResult
// and CancelIo, with drivers registered under device paths.
#include <win32emu/device.h>

#include "kdriver/kernel_status.h"
#include "kernel_internal.h"
#include "kernel_pool.h"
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
constexpr ULONG_PTR kStatusFromWin32 = 0xC0070000;  // an error carried as its Win32 code

ULONG_PTR NtStatusOf(DWORD error) {
    const quarnfd::kernel::StatusCode* code = quarnfd::kernel::StatusOfWin32(error);
    return code != nullptr ? code->ntStatus : kStatusFromWin32 | error;
}

DWORD Win32ErrorOf(ULONG_PTR ntStatus) {
    for (const quarnfd::kernel::StatusCode& code : quarnfd::kernel::kStatusCodes)
        if (code.ntStatus == ntStatus) return code.win32;
    if ((ntStatus & 0xFFFF0000u) == kStatusFromWin32) return static_cast<DWORD>(ntStatus & 0xFFFF);
    return ERROR_GEN_FAILURE;
}

bool IsWarning(ULONG_PTR ntStatus) { return (ntStatus & 0xC0000000u) == 0x80000000u; }

// A caller may look at OVERLAPPED.Internal while a driver's thread completes the request, so it
// is read and written whole; the rest of the OVERLAPPED and the buffer are written before it.
ULONG_PTR LoadInternal(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

void StoreInternal(OVERLAPPED* overlapped, ULONG_PTR status) {
    __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
}

class Request;

// A request's buffers are the kernel's, as its record is.
using KernelBytes = std::vector<BYTE, KernelPoolAllocator<BYTE>>;

class DeviceFile final : public WaitableObject {
public:
    DeviceFile(std::shared_ptr<DeviceDriver> driver, DWORD access, DWORD share, bool overlapped)
        : WaitableObject(HandleKind::Device),
          driver(std::move(driver)),
          access(access),
          share(share),
          overlapped(overlapped) {}

    bool IsSignalled() const override { return signalled; }
    // As Wine does (Windows sends a cleanup request first): the file's requests still in
    // flight are cancelled, and live on until their driver completes them.
    void OnLastHandleClosed() override;

    const std::shared_ptr<DeviceDriver> driver;
    const DWORD access;
    const DWORD share;
    const bool overlapped;  // opened with FILE_FLAG_OVERLAPPED
    // Until the last handle is closed: from then on it no longer holds its sharing.
    std::atomic<bool> open{true};
    // Guards the rest, and the state of the file's requests, which keep it after they let go
    // of the file. Taken before any wait queue's lock.
    const std::shared_ptr<std::mutex> requestsLock = std::make_shared<std::mutex>();
    // Queue()->Lock() held; set by a completion, cleared when a request starts. A new open has
    // no request under way: a wait on it ends at once, as Wine answers (the documentation does
    // not say).
    bool signalled = true;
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
        if (CompletionCopiesBack(status) && bytes != 0) std::memcpy(callerOutput, systemBuffer.data(), bytes);
        if (overlapped != nullptr) {
            overlapped->InternalHigh = reportedBytes;
            StoreInternal(overlapped, NtStatusOf(status));
        }
        std::shared_ptr<DeviceFile> issuedOn = file;
        // Done before the signal, so that a caller woken by it finds the request done.
        MarkDoneLocked();
        if (event) {
            std::lock_guard<QueueLock> guard(event->Queue()->Lock());
            event->SetLocked();
        } else {
            std::lock_guard<QueueLock> guard(issuedOn->Queue()->Lock());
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
        this->bytes = CompletionCopiesBack(status) ? std::min(bytes, outputLength) : 0;
        reportedBytes = CompletionCopiesBack(status) && uncheckedCount ? bytes : this->bytes;
        // A completion inside dispatch is finished by DeviceIoControl when dispatch returns.
        if (stage == Stage::Pending) FinishLocked();
        return true;
    }

    std::shared_ptr<DeviceFile> file;  // until done
    const std::shared_ptr<std::mutex> requestsLock;  // the file's
    const DWORD controlCode;
    const KernelBytes input;
    KernelBytes systemBuffer;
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
    open = false;
    TellDriverOfCancels(*driver, CancelInFlight(*this, true, 0));
}

// Device paths compare without regard to ASCII case, as the object manager does.
std::u16string DeviceKey(LPCWSTR path) { return FoldCase(path); }

struct DeviceTable {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<DeviceDriver>> drivers;
    // Every open of each path, for the sharing of later ones.
    std::map<std::u16string, std::vector<std::weak_ptr<DeviceFile>>> files;
    std::vector<sim::FileOpen> opens;
};

DeviceTable& Devices() {
    static DeviceTable* devices = new DeviceTable;
    return *devices;
}

// A file on the device at `path` as an open asks for it, or the error that refuses it:
// ERROR_FILE_NOT_FOUND with no driver there, ERROR_SHARING_VIOLATION when an open still alive
// forbids what this one asks for, or this one forbids what that one has.
std::shared_ptr<DeviceFile> OpenDeviceFile(LPCWSTR path, DWORD access, DWORD share,
                                           DWORD flagsAndAttributes, DWORD* error) {
    std::lock_guard<std::mutex> guard(Devices().lock);
    std::u16string key = DeviceKey(path);
    auto driver = Devices().drivers.find(key);
    if (driver == Devices().drivers.end()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::vector<std::weak_ptr<DeviceFile>>& files = Devices().files[key];
    std::vector<std::weak_ptr<DeviceFile>> alive;
    for (const std::weak_ptr<DeviceFile>& weak : files) {
        std::shared_ptr<DeviceFile> file = weak.lock();
        if (!file || !file->open) continue;
        if (SharingConflicts(access, share, file->access, file->share)) {
            *error = ERROR_SHARING_VIOLATION;
            return nullptr;
        }
        alive.push_back(weak);
    }
    auto file = std::make_shared<DeviceFile>(driver->second, access, share,
                                             (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    alive.push_back(file);
    files.swap(alive);
    *error = 0;
    return file;
}

void RecordDeviceOpen(const sim::FileOpen& open) {
    std::lock_guard<std::mutex> guard(Devices().lock);
    Devices().opens.push_back(open);
}

void ForgetDevices() {
    std::lock_guard<std::mutex> guard(Devices().lock);
    Devices().drivers.clear();
    Devices().files.clear();
    Devices().opens.clear();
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
    if (CompletionCopiesBack(request.status) && bytesReturned != nullptr) *bytesReturned = request.reportedBytes;
    if (request.status != ERROR_SUCCESS) return Fail(request.status);
    return TRUE;
}

}  // namespace

}  // namespace sim::detail

namespace sim {

bool CompletionCopiesBack(DWORD status) {
    return status == ERROR_SUCCESS || detail::IsWarning(detail::NtStatusOf(status));
}

void RegisterDevice(LPCWSTR path, std::shared_ptr<DeviceDriver> driver) {
    std::lock_guard<std::mutex> guard(detail::Devices().lock);
    detail::Devices().drivers[detail::DeviceKey(path)] = std::move(driver);
}

bool UnregisterDevice(LPCWSTR path) {
    std::lock_guard<std::mutex> guard(detail::Devices().lock);
    return detail::Devices().drivers.erase(detail::DeviceKey(path)) != 0;
}

std::vector<FileOpen> DeviceOpens() {
    std::lock_guard<std::mutex> guard(detail::Devices().lock);
    return detail::Devices().opens;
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
        sim::FileOpen record{fileName, desiredAccess, shareMode, securityAttributes != nullptr,
                             securityAttributes != nullptr ? *securityAttributes : SECURITY_ATTRIBUTES{},
                             creationDisposition, flagsAndAttributes, false, 0};
        std::shared_ptr<DeviceFile> file = OpenDeviceFile(fileName, desiredAccess, shareMode,
                                                          flagsAndAttributes, &record.lastError);
        record.opened = file != nullptr;
        // A device always exists: the dispositions that say so when a file exists do.
        if (file && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS))
            record.lastError = ERROR_ALREADY_EXISTS;
        RecordDeviceOpen(record);
        SetLastError(record.lastError);
        return file ? InsertHandle(std::move(file)) : INVALID_HANDLE_VALUE;
    }
    return OpenFileForProcess(fileName, desiredAccess, shareMode, securityAttributes,
                              creationDisposition, flagsAndAttributes);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
    ControlledPoint("DeviceIoControl", device);
    if (ShouldFail("DeviceIoControl")) return FALSE;
    std::shared_ptr<KernelObject> object = LookUpHandle(device);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->kind != sim::HandleKind::Device) return Fail(ERROR_INVALID_FUNCTION);
    auto file = std::static_pointer_cast<DeviceFile>(object);
    if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    // The count may be left out only when an OVERLAPPED carries it.
    if (overlapped == nullptr && bytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    bool asynchronous = overlapped != nullptr && file->overlapped;

    std::shared_ptr<EventObject> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = LookUpHandleAs<EventObject>(overlapped->hEvent, sim::HandleKind::Event);
        if (!event) return Fail(ERROR_INVALID_HANDLE);
    }
    auto request = std::allocate_shared<Request>(KernelPoolAllocator<Request>(), file, ioControlCode, static_cast<BYTE*>(inBuffer),
                                             inBufferSize, static_cast<BYTE*>(outBuffer),
                                             outBufferSize, overlapped, event);
    {
        // The request starts pending with its event clear, even if it then fails at once: a
        // caller takes an immediate failure from the call, never from the record.
        if (overlapped != nullptr) {
            overlapped->InternalHigh = 0;
            StoreInternal(overlapped, kStatusPending);
        }
        if (event) {
            std::lock_guard<QueueLock> eventGuard(event->Queue()->Lock());
            event->signalled = false;
        }
        std::lock_guard<QueueLock> guard(file->Queue()->Lock());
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
        // pending and the event clear.
        if (sim::CompletionCopiesBack(request->status)) {
            request->FinishLocked();
        } else {
            request->MarkDoneLocked();
        }
        return ReportDone(*request, bytesReturned);
    }
    request->stage = Request::Stage::Pending;
    if (request->completed) request->FinishLocked();
    // A file closed while this request was being dispatched cancels it now, before a
    // synchronous caller waits for the answer.
    bool cancelNow = file->closed && request->RequestCancelLocked();
    lock.unlock();
    if (cancelNow) TellDriverOfCancels(*file->driver, {request});
    if (asynchronous) {
        // No count yet: it comes with the completion.
        if (bytesReturned != nullptr) *bytesReturned = 0;
        return Fail(ERROR_IO_PENDING);
    }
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
    ControlledPoint("GetOverlappedResult", overlapped);
    if (ShouldFail("GetOverlappedResult")) return FALSE;
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<KernelObject> fileObject = LookUpHandle(file);
    if (!fileObject || (fileObject->kind != sim::HandleKind::Device &&
                        fileObject->kind != sim::HandleKind::File))
        return Fail(ERROR_INVALID_HANDLE);
    if (LoadInternal(overlapped) == kStatusPending) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        // As the platform does: a wait on the event (or the file when there is none), which
        // consumes an auto-reset event's signal. Whoever else sets that event ends the wait.
        HANDLE waitOn = overlapped->hEvent != nullptr ? overlapped->hEvent : file;
        if (WaitForObjects(1, &waitOn, false, INFINITE) == WAIT_FAILED) return FALSE;
    }
    ULONG_PTR status = LoadInternal(overlapped);
    // A wait that an event set by someone else ended finds the request still pending, with no
    // count yet.
    if (status == kStatusPending) {
        if (bytesTransferred != nullptr) *bytesTransferred = 0;
        return TRUE;
    }
    if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD error = Win32ErrorOf(status);
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL HasOverlappedIoCompleted(LPOVERLAPPED overlapped) {
    ControlledPoint("HasOverlappedIoCompleted", overlapped);
    return LoadInternal(overlapped) != kStatusPending;
}

BOOL WINAPI CancelIo(HANDLE handle) {
    ControlledPoint("CancelIo", handle);
    if (ShouldFail("CancelIo")) return FALSE;
    std::shared_ptr<KernelObject> object = LookUpHandle(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->kind == sim::HandleKind::File) return TRUE;  // file I/O here never pends
    if (object->kind != sim::HandleKind::Device) return Fail(ERROR_INVALID_HANDLE);
    auto& file = static_cast<DeviceFile&>(*object);
    TellDriverOfCancels(*file.driver, CancelInFlight(file, false, GetCurrentThreadId()));
    return TRUE;
}
