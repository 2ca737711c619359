// OvixVerifyBindControlInstallation: makes sure the driver's bind-control library is in the
// native system directory, copying a copy whose driver signature checks out when it is missing.
// The file verified is the file copied: the source is opened once and held, shared for reading
// only, from before the verification until the copy has ended.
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
    // The shell's string is the caller's to free whether the query succeeded or not; freeing
    // null does nothing.
    CoTaskMemFree(folder);
    return fits;
}

// Redirection is off only around the calls that reach the target, so that on 64-bit Windows
// they act on the native system directory. Everything else, the trust service above all, runs
// with the thread's own setting: with redirection off the loader of a 32-bit process would find
// the native 64-bit system DLLs, and the trust service would not load.

// The target's attributes; `error` is the query's last error when it fails, read before the
// revert can set another.
DWORD QueryTarget(Wow64RedirectionGuard& guard, const WCHAR* target, DWORD* error) {
    guard.DisableRedirection();
    DWORD attributes = GetFileAttributesW(target);
    *error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    guard.RevertRedirection();
    return attributes;
}

// Whether the library is at the target after the copy.
bool CopyToTarget(Wow64RedirectionGuard& guard, const WCHAR* source, const WCHAR* target) {
    guard.DisableRedirection();
    // Never overwrites: when a concurrent check copied first, this copy fails and the file is
    // found all the same.
    CopyFileW(source, target, TRUE);
    bool present = GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES;
    guard.RevertRedirection();
    return present;
}

// The copy source, held open while it is verified and copied. Without write or delete sharing
// nobody can change its bytes, replace it, rename it or delete it meanwhile, nor rename a folder
// above it; the open does not follow a link at its name, and only a plain file is taken.
class HeldSource {
public:
    explicit HeldSource(const WCHAR* path)
        : file_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
    ~HeldSource() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;

    // Open, and neither a folder nor a reparse point (a link of any kind).
    bool IsPlainFile() const {
        BY_HANDLE_FILE_INFORMATION information;
        return file_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file_, &information) &&
               (information.dwFileAttributes &
                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    }
    HANDLE handle() const { return file_; }

private:
    HANDLE file_;
};

bool PassesDriverSigning(const WCHAR* path, const HeldSource& source) {
    TrustVerifier verifier;
    GUID driverPolicy = DRIVER_ACTION_VERIFY;
    return verifier.VerifyFile(path, source.handle(), &driverPolicy) == 0;
}

// Looks for the library at `target` and copies a verified one there when it is missing.
OVIX_BIND_CTRL_STATUS_TYPE CheckAndInstall(Wow64RedirectionGuard& guard, const WCHAR* target) {
    DWORD error = ERROR_SUCCESS;
    if (QueryTarget(guard, target, &error) != INVALID_FILE_ATTRIBUTES) {
        return OVIX_BIND_CTRL_INSTALLED;
    }
    // Anything but absence (access denied, say) leaves the system directory alone.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return OVIX_BIND_CTRL_NOT_INSTALLED;
    }

    // The 32-bit Program Files folder is never redirected: the file opened with the thread's
    // own setting is the file copied with redirection off.
    WCHAR source[MAX_PATH] = {};
    if (!BuildSourcePath(source)) return OVIX_BIND_CTRL_NOT_INSTALLED;
    HeldSource held(source);
    if (!held.IsPlainFile() || !PassesDriverSigning(source, held)) {
        return OVIX_BIND_CTRL_NOT_INSTALLED;
    }
    // The copy opens the source by its path again, for reading: the hold allows that and nothing
    // that could change what the path names.
    return CopyToTarget(guard, source, target) ? OVIX_BIND_CTRL_COPIED
                                               : OVIX_BIND_CTRL_NOT_INSTALLED;
}

}  // namespace
}  // namespace quarnfd

OVIX_BIND_CTRL_STATUS_TYPE WINAPI OvixVerifyBindControlInstallation(void) {
    using namespace quarnfd;
    Wow64RedirectionGuard guard;

    WCHAR target[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(target, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return OVIX_BIND_CTRL_NOT_INSTALLED;
    if (!AppendBounded(target, MAX_PATH, kLibraryInSystemDirectory)) {
        return OVIX_BIND_CTRL_NOT_INSTALLED;
    }
    return CheckAndInstall(guard, target);
}
