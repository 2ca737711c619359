// OvixVerifyBindControlInstallation: makes sure the driver's bind-control library is in the
// native system directory, copying a copy whose driver signature checks out when it is missing.
#include "core/platform.h"
#include "maintenance/bounded_string.h"
#include "maintenance/trust_verifier.h"
#include "maintenance/wow64_redirection_guard.h"

#include <quarnfdapi.h>

namespace quarnfd {
namespace {

constexpr const WCHAR* kLibraryInSystemDirectory = TEXT("\\quarnfdbctl.dll");
constexpr const WCHAR* kLibraryUnderProgramFiles = TEXT("\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll");
constexpr const WCHAR* kDefaultProgramFilesX86 = TEXT("C:\\Program Files (x86)");

// The copy source in the product's driver folder under the 32-bit Program Files folder.
bool BuildSourcePath(WCHAR (&source)[MAX_PATH]) {
    PWSTR folder = nullptr;
    HRESULT queried = SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, &folder);
    const WCHAR* base = queried == S_OK ? folder : kDefaultProgramFilesX86;
    bool fits = AppendBounded(source, MAX_PATH, base) &&
                AppendBounded(source, MAX_PATH, kLibraryUnderProgramFiles);
    if (queried == S_OK) CoTaskMemFree(folder);
    return fits;
}

// Runs with redirection off (where the system has any): looks for the library at `target` and
// copies a verified one there when it is missing.
OVIX_BIND_CTRL_STATUS_TYPE CheckAndInstall(const WCHAR* target) {
    if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) return OVIX_BIND_CTRL_INSTALLED;
    DWORD error = GetLastError();
    // Anything but absence (access denied, say) leaves the system directory alone.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return OVIX_BIND_CTRL_NOT_INSTALLED;
    }

    WCHAR source[MAX_PATH] = {};
    if (!BuildSourcePath(source)) return OVIX_BIND_CTRL_NOT_INSTALLED;

    TrustVerifier verifier;
    GUID driverPolicy = DRIVER_ACTION_VERIFY;
    if (verifier.VerifyFile(source, &driverPolicy) != 0) return OVIX_BIND_CTRL_NOT_INSTALLED;
    // Never overwrites: when a concurrent check copied first, this copy fails and the file is
    // found all the same.
    CopyFileW(source, target, TRUE);
    return GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES ? OVIX_BIND_CTRL_COPIED
                                                                  : OVIX_BIND_CTRL_NOT_INSTALLED;
}

}  // namespace
}  // namespace quarnfd

OVIX_BIND_CTRL_STATUS_TYPE WINAPI OvixVerifyBindControlInstallation(void) {
    using namespace quarnfd;
    OVIX_BIND_CTRL_STATUS_TYPE result = OVIX_BIND_CTRL_NOT_INSTALLED;
    Wow64RedirectionGuard guard;

    WCHAR target[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(target, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return result;

    guard.DisableRedirection();
    if (AppendBounded(target, MAX_PATH, kLibraryInSystemDirectory)) result = CheckAndInstall(target);
    guard.RevertRedirection();
    return result;
}
