// The trust service: WinVerifyTrustEx for files under the driver-signing policy, answering a
// verdict set per file, with every call's record kept for tests.
#include "machine_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace sim::detail {
namespace {

// Answers trust verifications from a table of verdicts that tests fill in, and logs each call with
// its result. WinVerifyTrustEx snapshots its arguments, checks them, then either verifies a file
// and opens a state handle or closes such a handle. Verdicts, open handles, the hook and the log
// share one lock, which is released while the hook runs. A caller has to pair each verification
// with a close, or the handle stays counted in OpenTrustStates.
constexpr GUID kDriverActionVerify = DRIVER_ACTION_VERIFY;
constexpr LONG kInvalidParameter = static_cast<LONG>(0x80070057);  // E_INVALIDARG
constexpr LONG kUnknownProvider = static_cast<LONG>(0x800B0001);   // TRUST_E_PROVIDER_UNKNOWN

struct TrustService {
    std::set<HANDLE> openStates;
    // Handles step by 4 from here: 0x7E570000, then 0x7E570004. They start far from null, which a
    // close treats as nothing to close.
    uintptr_t nextState = 0x7E570000;
    std::vector<TrustCall> calls;
    std::function<void()> verificationHook;
};

using Service = MachinePart<TrustService>;

// The initialiser runs for its side effect, registering the reset during static initialisation;
// the comma makes the value true.
const bool registered = (RegisterResetHook(&Service::Reset), true);

bool SameGuid(const GUID& left, const GUID& right) { return memcmp(&left, &right, sizeof(GUID)) == 0; }

// The verification's answer for the file the record names, as the calling thread sees it.
LONG VerdictFor(const WINTRUST_DATA& data) {
    if (data.dwUnionChoice != WTD_CHOICE_FILE || data.pFile == nullptr ||
        data.pFile->pcwszFilePath == nullptr) {
        return kInvalidParameter;
    }
    // Given an open file, the service reads that file, not whatever the path names now.
    if (data.pFile->hFile != nullptr) {
        std::shared_ptr<OpenFile> open = LookUpHandleAs<OpenFile>(data.pFile->hFile, sim::HandleKind::File);
        if (!open) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        return VerdictOfOpenFile(*open).value_or(TRUST_E_NOSIGNATURE);
    }
    std::optional<std::u16string> path = ResolveForThisThread(data.pFile->pcwszFilePath);
    if (!path) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    if (DWORD error = AccessErrorFor(*path)) return HRESULT_FROM_WIN32(error);
    if (!IsFile(*path)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return VerdictOfFileAt(*path).value_or(TRUST_E_NOSIGNATURE);
}

}  // namespace
}  // namespace sim::detail

namespace sim {

using namespace detail;

void SetTrustVerdict(const std::u16string& path, LONG verdict) {
    std::optional<std::u16string> native = NormalisePath(path);
    if (native) SetVerdictOfFileAt(*native, verdict);
}

void SetVerificationHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(Service::Lock());
    Service::Get().verificationHook = std::move(hook);
}

std::vector<TrustCall> TrustCalls() {
    std::lock_guard<std::mutex> hold(Service::Lock());
    return Service::Get().calls;
}

size_t OpenTrustStates() {
    std::lock_guard<std::mutex> hold(Service::Lock());
    return Service::Get().openStates.size();
}

}  // namespace sim

using namespace sim::detail;

LONG WINAPI WinVerifyTrustEx(HWND window, GUID* action, WINTRUST_DATA* data) {
    sim::TrustCall call = {};
    call.window = window;
    call.actionGiven = action != nullptr;
    if (action != nullptr) call.action = *action;
    call.recordAddress = data;
    call.redirectionDisabled = RedirectionDisabledForThisThread();
    if (data != nullptr) {
        // Read no further than the record says it reaches, as the platform does.
        memcpy(&call.data, data, std::min<size_t>(data->cbStruct, sizeof(WINTRUST_DATA)));
        call.fileGiven = data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile != nullptr;
        if (call.fileGiven) {
            call.file = *data->pFile;
            call.filePath = FromWide(data->pFile->pcwszFilePath);
        }
    }
    RecordCall("WinVerifyTrustEx", call.filePath);

    if (ShouldFail("WinVerifyTrustEx")) {
        call.result = HRESULT_FROM_WIN32(GetLastError());
    } else if (data == nullptr || data->cbStruct < offsetof(WINTRUST_DATA, dwUIContext)) {
        call.result = kInvalidParameter;
    } else if (action == nullptr || !SameGuid(*action, kDriverActionVerify)) {
        call.result = kUnknownProvider;
    } else if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
        call.result = VerdictFor(*data);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(Service::Lock());
            hook = Service::Get().verificationHook;
        }
        if (hook) hook();
        // The state of a verification stays until the caller closes it, whatever the verdict.
        std::lock_guard<std::mutex> hold(Service::Lock());
        HANDLE state = reinterpret_cast<HANDLE>(Service::Get().nextState);
        Service::Get().nextState += 4;
        Service::Get().openStates.insert(state);
        data->hWVTStateData = state;
    } else if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        std::lock_guard<std::mutex> hold(Service::Lock());
        bool known = data->hWVTStateData == nullptr ||
                     Service::Get().openStates.erase(data->hWVTStateData) != 0;
        call.result = known ? 0 : HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        if (known) data->hWVTStateData = nullptr;
    } else {
        call.result = kInvalidParameter;
    }

    std::lock_guard<std::mutex> hold(Service::Lock());
    Service::Get().calls.push_back(call);
    return call.result;
}
