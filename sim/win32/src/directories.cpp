// The Windows, system and WOW64 system directories, per-thread file-system redirection and the
// process's WOW64 state.
#include "machine_internal.h"

#include <mutex>
#include <vector>

namespace sim::detail {
namespace {

// The opaque values Wow64DisableWow64FsRedirection hands out: which setting to go back to.
// Going back to redirection on is null, as on the platform, so that a caller that relies on
// the value being set shows; a revert given anything else is caught.
void* const kRevertToEnabled = nullptr;
void* const kRevertToDisabled = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5ED10001));

using Calls = MachinePart<std::vector<RedirectionCall>>;

void Record(const RedirectionCall& call) {
    std::lock_guard<std::mutex> hold(Calls::Lock());
    Calls::Get().push_back(call);
}

const bool registered = (RegisterResetHook(&Calls::Reset), true);

}  // namespace
}  // namespace sim::detail

namespace sim {

std::vector<RedirectionCall> RedirectionCalls() {
    std::lock_guard<std::mutex> hold(detail::Calls::Lock());
    return detail::Calls::Get();
}

}  // namespace sim

using namespace sim::detail;

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    RecordCall("GetWindowsDirectoryW");
    if (ShouldFail("GetWindowsDirectoryW")) return 0;
    return CopyOut(WindowsDirectoryText(), buffer, size);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    RecordCall("GetSystemDirectoryW");
    if (ShouldFail("GetSystemDirectoryW")) return 0;
    return CopyOut(SystemDirectoryText(), buffer, size);
}

UINT WINAPI GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
    if (ShouldFail("GetSystemWow64DirectoryW")) return 0;
    if (CurrentWindowsKind() != sim::WindowsKind::Wow64) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return CopyOut(Wow64DirectoryText(), buffer, size);
}

BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* oldValue) {
    sim::RedirectionCall call{"Wow64DisableWow64FsRedirection", oldValue, nullptr, false, 0};
    if (ShouldFail("Wow64DisableWow64FsRedirection")) {
        call.lastError = GetLastError();
    } else if (CurrentWindowsKind() != sim::WindowsKind::Wow64) {
        call.lastError = ERROR_INVALID_FUNCTION;  // nothing to redirect on 32-bit Windows
    } else if (oldValue == nullptr) {
        call.lastError = ERROR_INVALID_PARAMETER;
    } else {
        *oldValue = RedirectionDisabledForThisThread() ? kRevertToDisabled : kRevertToEnabled;
        SetRedirectionDisabledForThisThread(true);
        call.storedValue = *oldValue;
        call.succeeded = true;
    }
    Record(call);
    if (!call.succeeded) SetLastError(call.lastError);
    return call.succeeded ? TRUE : FALSE;
}

BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID oldValue) {
    sim::RedirectionCall call{"Wow64RevertWow64FsRedirection", oldValue, nullptr, false, 0};
    if (ShouldFail("Wow64RevertWow64FsRedirection")) {
        call.lastError = GetLastError();
    } else if (CurrentWindowsKind() != sim::WindowsKind::Wow64) {
        call.lastError = ERROR_INVALID_FUNCTION;
    } else if (oldValue != kRevertToEnabled && oldValue != kRevertToDisabled) {
        call.lastError = ERROR_INVALID_PARAMETER;
    } else {
        SetRedirectionDisabledForThisThread(oldValue == kRevertToDisabled);
        call.succeeded = true;
    }
    Record(call);
    if (!call.succeeded) SetLastError(call.lastError);
    return call.succeeded ? TRUE : FALSE;
}

BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64Process) {
    if (ShouldFail("IsWow64Process")) return FALSE;
    if (process != GetCurrentProcess() || wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *wow64Process = CurrentWindowsKind() == sim::WindowsKind::Wow64 ? TRUE : FALSE;
    return TRUE;
}
