#include "bare_platform.h"

#include "core/driver_contract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bench {

void Die(const char* what, DWORD status) {
    std::fprintf(stderr, "bench: %s failed (%lu)\n", what, static_cast<unsigned long>(status));
    std::exit(2);
}

namespace {

HANDLE MustCreateEvent(BOOL manualReset) {
    HANDLE event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
    if (event == nullptr) Die("CreateEventW", GetLastError());
    return event;
}

HANDLE MustCreateThread(LPTHREAD_START_ROUTINE routine, void* parameter) {
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    if (thread == nullptr) Die("CreateThread", GetLastError());
    return thread;
}

void Join(HANDLE thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace

HANDLE OpenDevice(const WCHAR* path) {
    // Beside the library's open, which shares nothing: this one asks for no access (the
    // contract's codes need none) and shares everything, so neither forbids the other.
    HANDLE device = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) Die("CreateFileW of a bench device", GetLastError());
    return device;
}

HANDLE OpenControlDevice() { return OpenDevice(quarnfd::kDevicePath); }

DWORD BareGetVersion(HANDLE device, OVIX_VERSION* version) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return GetLastError();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD status = ERROR_SUCCESS;
    if (!DeviceIoControl(device, quarnfd::IOCTL_OVIX_GET_VERSION, nullptr, 0, version,
                         sizeof *version, nullptr, &overlapped))
        status = GetLastError();
    // Success at once and pending both end in GetOverlappedResult, whose TRUE waits until the
    // system is done with the OVERLAPPED on this stack.
    if (status == ERROR_SUCCESS || status == ERROR_IO_PENDING) {
        DWORD bytes = 0;
        status = GetOverlappedResult(device, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS
                                                                        : GetLastError();
    }
    CloseHandle(event);
    return status;
}

Side BareVersionSide(HANDLE device) {
    Side side;
    side.operation = [device](int) {
        OVIX_VERSION version;
        return BareGetVersion(device, &version);
    };
    return side;
}

BareNotificationLoop::BareNotificationLoop(HANDLE device, MessageTaker take)
    : device_(device), take_(std::move(take)), stopEvent_(MustCreateEvent(TRUE)) {
    // Started last, since Run uses the other members as soon as it runs; it does not read thread_,
    // which may not be assigned yet.
    thread_ = MustCreateThread(Run, this);
}

BareNotificationLoop::~BareNotificationLoop() {
    SetEvent(stopEvent_);
    Join(thread_);
    CloseHandle(stopEvent_);
}

DWORD WINAPI BareNotificationLoop::Run(void* self) {
    auto& loop = *static_cast<BareNotificationLoop*>(self);
    BYTE readBuffer[quarnfd::kInitialReadBufferSize];
    OVERLAPPED overlapped = {};
    overlapped.hEvent = MustCreateEvent(TRUE);
    const HANDLE waits[2] = {loop.stopEvent_, overlapped.hEvent};
    for (;;) {
        ResetEvent(overlapped.hEvent);
        if (!DeviceIoControl(loop.device_, quarnfd::IOCTL_OVIX_READ_NOTIFICATION, nullptr, 0,
                             readBuffer, sizeof readBuffer, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            Die("the bare notification read", GetLastError());
        // The lowest signalled index wins, so a stop is seen even when a read has completed too;
        // that message is then not handed on.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
        DWORD bytes = 0;
        if (GetOverlappedResult(loop.device_, &overlapped, &bytes, FALSE)) loop.take_(readBuffer, bytes);
    }
    // CancelIo reaches only I/O issued by the calling thread, so it belongs here and not in the
    // destructor. The wait after it keeps readBuffer and overlapped alive until the driver has
    // finished with them.
    CancelIo(loop.device_);
    DWORD bytes = 0;
    GetOverlappedResult(loop.device_, &overlapped, &bytes, TRUE);
    CloseHandle(overlapped.hEvent);
    return 0;
}

BareHandOver::BareHandOver(MessageTaker take)
    : take_(std::move(take)), queueEvent_(MustCreateEvent(FALSE)), stopEvent_(MustCreateEvent(TRUE)) {
    if (!InitializeCriticalSectionAndSpinCount(&lock_, 0))
        Die("InitializeCriticalSectionAndSpinCount", GetLastError());
    thread_ = MustCreateThread(Run, this);
}

BareHandOver::~BareHandOver() {
    SetEvent(stopEvent_);
    Join(thread_);
    // No lock is taken, so pushes must have ended by now: destroy the loop that feeds this object
    // first.
    FreeAll(head_);
    DeleteCriticalSection(&lock_);
    CloseHandle(stopEvent_);
    CloseHandle(queueEvent_);
}

void BareHandOver::FreeAll(Node* node) {
    while (node != nullptr) {
        Node* next = node->next;
        HeapFree(GetProcessHeap(), 0, node);
        node = next;
    }
}

void BareHandOver::Push(const BYTE* message, DWORD length) {
    // One block holds the node and, from node + 1, the bytes. In a 64-bit build a Node takes 16
    // bytes with padding, so a 64-byte message asks for 80.
    Node* node = static_cast<Node*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Node) + length));
    if (node == nullptr) Die("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
    node->next = nullptr;
    node->length = length;
    std::memcpy(node + 1, message, length);
    EnterCriticalSection(&lock_);
    const bool wasEmpty = head_ == nullptr;
    if (wasEmpty) {
        head_ = node;
    } else {
        tail_->next = node;
    }
    tail_ = node;
    LeaveCriticalSection(&lock_);
    // The second thread takes the whole list when it wakes, so only the first message of a
    // list needs to wake it.
    if (wasEmpty) SetEvent(queueEvent_);
}

DWORD WINAPI BareHandOver::Run(void* self) {
    auto& handOver = *static_cast<BareHandOver*>(self);
    const HANDLE waits[2] = {handOver.stopEvent_, handOver.queueEvent_};
    // A signal raised while a list is being handed out stays set until the next wait, so the new
    // list is not missed.
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        EnterCriticalSection(&handOver.lock_);
        Node* node = handOver.head_;
        handOver.head_ = nullptr;
        handOver.tail_ = nullptr;
        LeaveCriticalSection(&handOver.lock_);
        // The detached list belongs to this thread alone, so take_ runs without the lock and does
        // not hold up Push. A stop set meanwhile takes effect after the whole list is delivered.
        while (node != nullptr) {
            Node* next = node->next;
            handOver.take_(reinterpret_cast<const BYTE*>(node + 1), node->length);
            HeapFree(GetProcessHeap(), 0, node);
            node = next;
        }
    }
    return 0;
}

}  // namespace bench
