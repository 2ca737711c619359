#include "maintenance/driver_repair.h"

#include "core/heap.h"
#include "core/library_state.h"
#include "maintenance/bounded_string.h"

#include <quarnfdapi.h>

namespace quarnfd {
namespace {

constexpr const WCHAR* kInstallerBesideHost = TEXT("drv\\quarninstfd.exe");
constexpr const WCHAR* kServiceKey = TEXT("SYSTEM\\CurrentControlSet\\Services\\quarnfd");
constexpr const WCHAR* kServiceMarkerValue = TEXT("DisplayName");
constexpr const WCHAR* kUninstallCommandLine = TEXT(" /U");
constexpr const WCHAR* kInstallCommandLine = TEXT(" ");
constexpr const WCHAR* kLogNameFormat = TEXT("quarn-win-driverinstaller-%u%u%u%u%u%u.log");
constexpr WCHAR kLogFolder[] = TEXT("\\TEMP\\");
constexpr size_t kLogFolderLength = sizeof(kLogFolder) / sizeof(kLogFolder[0]) - 1;
constexpr WCHAR kLogExtension[] = TEXT(".log");
constexpr size_t kLogExtensionLength = sizeof(kLogExtension) / sizeof(kLogExtension[0]) - 1;
// The name, then "-1" to "-9" before ".log".
constexpr unsigned kLogNameTries = 10;
// "-9", the longest suffix of a try.
constexpr size_t kLogSuffixRoom = 2;
// Full access for SYSTEM and Administrators, nothing inherited from the folder, where every
// user may create files: no one else can read, change or hold the log.
constexpr const WCHAR* kLogDescriptor = TEXT("D:P(A;;FA;;;SY)(A;;FA;;;BA)");

// Whether a file just created at a free name is what it should be: not a folder, no reparse
// point, and reached by no other name.
bool IsPlainFileWithOneLink(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
           information.nNumberOfLinks == 1;
}

// The attribute list that limits the installer's inheritance to one handle.
class InheritanceList {
public:
    InheritanceList() = default;
    ~InheritanceList() {
        if (list_ == nullptr) return;
        DeleteProcThreadAttributeList(list_);
        FreeBlock(list_);
    }
    InheritanceList(const InheritanceList&) = delete;
    InheritanceList& operator=(const InheritanceList&) = delete;

    // False when the list cannot be made.
    bool NameOnly(HANDLE handle) {
        SIZE_T size = 0;
        // The size query fails by design, saying how much is needed.
        if (InitializeProcThreadAttributeList(nullptr, 1, 0, &size) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(AllocateZeroed(size));
        if (list == nullptr) return false;
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            FreeBlock(list);
            return false;
        }
        list_ = list;
        // The list refers to this field, which therefore lives as long as the list.
        handle_ = handle;
        return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                         sizeof(handle_), nullptr, nullptr) != FALSE;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    HANDLE handle_ = nullptr;
};

// The log's name for try `attempt` (0 to kLogNameTries - 1), written into the block of
// MakeInstallerLogPath: the name itself, then "-1.log" to "-9.log" in place of ".log".
// `stemLength` is the path's length without ".log".
void NameLogTry(WCHAR* logPath, size_t stemLength, unsigned attempt) {
    WCHAR* end = logPath + stemLength;
    if (attempt > 0) {
        *end++ = TEXT('-');
        *end++ = static_cast<WCHAR>(TEXT('0') + attempt);
    }
    for (size_t i = 0; i <= kLogExtensionLength; ++i) end[i] = kLogExtension[i];
}

// The log file, created new at the first free name that NameLogTry gives: a plain file with one
// link, that admits SYSTEM and Administrators only, with an inheritable handle. The path then
// names the file that was created; INVALID_HANDLE_VALUE when no try gave one, or for a null path.
HANDLE CreateInstallerLog(WCHAR* logPath) {
    if (logPath == nullptr) return INVALID_HANDLE_VALUE;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogDescriptor, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = TRUE;  // for the installer's standard output and error

    size_t stemLength = 0;
    while (logPath[stemLength] != 0) ++stemLength;
    stemLength -= kLogExtensionLength;
    HANDLE log = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < kLogNameTries; ++attempt) {
        NameLogTry(logPath, stemLength, attempt);
        // CREATE_NEW never opens what is there already, a link included, and the flag keeps a
        // link that appears meanwhile from being followed.
        log = CreateFileW(logPath, FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                          CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (log == INVALID_HANDLE_VALUE) {
            // A taken name sends the log to the next one; anything else will not pass either.
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            break;
        }
        if (IsPlainFileWithOneLink(log)) break;
        CloseHandle(log);
        log = INVALID_HANDLE_VALUE;
    }
    LocalFree(descriptor);
    return log;
}

// The outcome of a started installer. A timed-out one is left running.
DWORD AwaitInstaller(HANDLE process) {
    DWORD waited = WaitForSingleObject(process, kInstallerWaitMs);
    if (waited == WAIT_TIMEOUT) return ERROR_TIMEOUT;
    if (waited != WAIT_OBJECT_0) return GetLastError();
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process, &exitCode)) return GetLastError();
    return exitCode == 0 ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

}  // namespace

DWORD InstallerContext::Prepare() {
    isWow64 = FALSE;
    servicePresent = false;
    installerPath[0] = 0;
    installerFolder[0] = 0;

    DWORD length = GetModuleFileNameW(nullptr, installerPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ERROR_GEN_FAILURE;
    // Keep the directory with its final backslash; a bare file name leaves nothing.
    while (length > 0 && installerPath[length - 1] != TEXT('\\')) --length;
    installerPath[length] = 0;
    if (!AppendBounded(installerPath, MAX_PATH, kInstallerBesideHost)) return ERROR_GEN_FAILURE;
    // The folder fits where the installer's path did, and ends before its last backslash.
    AppendBounded(installerFolder, MAX_PATH, installerPath);
    size_t folderLength = BoundedLength(installerFolder, MAX_PATH);
    while (installerFolder[folderLength] != TEXT('\\')) --folderLength;
    installerFolder[folderLength] = 0;
    if (!IsWow64Process(GetCurrentProcess(), &isWow64)) return ERROR_GEN_FAILURE;
    servicePresent = IsDriverServicePresent(*this);
    return ERROR_SUCCESS;
}

bool IsDriverServicePresent(InstallerContext& context) {
    for (WCHAR& character : context.serviceDisplayName) character = 0;
    REGSAM access = KEY_ALL_ACCESS;
    if (context.isWow64) access |= KEY_WOW64_64KEY;  // the driver's service lives in the 64-bit view
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, access, &key) != ERROR_SUCCESS) {
        return false;
    }
    // In bytes, as the registry counts. A longer value fails with ERROR_MORE_DATA and counts as
    // not present.
    DWORD size = sizeof(context.serviceDisplayName);
    bool present = RegQueryValueExW(key, kServiceMarkerValue, nullptr, nullptr,
                                    reinterpret_cast<LPBYTE>(context.serviceDisplayName),
                                    &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return present;
}

DWORD RunInstaller(const InstallerContext& context, const WCHAR* commandLine) {
    // Process creation may write into the command line, so it gets a private, writable copy.
    WCHAR commandBuffer[MAX_PATH] = {};
    if (!AppendBounded(commandBuffer, MAX_PATH, commandLine)) return ERROR_INVALID_PARAMETER;

    WCHAR* logPath = MakeInstallerLogPath();
    HANDLE log = CreateInstallerLog(logPath);
    InheritanceList inheritance;
    // A log the installer could not inherit alone is no log: it runs without one.
    if (log != INVALID_HANDLE_VALUE && !inheritance.NameOnly(log)) {
        CloseHandle(log);
        log = INVALID_HANDLE_VALUE;
    }

    // Without a log the installer inherits nothing; with one, that handle alone. It starts in
    // its own folder, so that a tool it runs by bare name is not looked for in the host's.
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    BOOL inherits = FALSE;
    DWORD creationFlags = CREATE_NO_WINDOW;
    if (log != INVALID_HANDLE_VALUE) {
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
        startup.StartupInfo.hStdOutput = log;
        startup.StartupInfo.hStdError = log;
        startup.lpAttributeList = inheritance.list();
        inherits = TRUE;
        creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION process = {};
    DWORD result;
    if (!CreateProcessW(context.installerPath, commandBuffer, nullptr, nullptr, inherits,
                        creationFlags, nullptr, context.installerFolder, &startup.StartupInfo,
                        &process)) {
        result = GetLastError();
    } else if (process.hProcess == nullptr) {
        result = static_cast<DWORD>(E_HANDLE);
    } else {
        result = AwaitInstaller(process.hProcess);
    }

    // The installer keeps its own inherited copy of the log handle.
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    FreeBlock(logPath);
    return result;
}

WCHAR* MakeInstallerLogPath() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    WCHAR name[MAX_PATH];
    if (!FormatBounded(name, MAX_PATH, kLogNameFormat, now.wSecond, now.wMinute, now.wHour,
                       now.wDay, now.wMonth, now.wYear)) {
        return nullptr;
    }

    WCHAR probe[1];
    UINT needed = GetWindowsDirectoryW(probe, 1);  // the length with its terminator
    if (needed == 0) return nullptr;
    size_t capacity = needed + kLogFolderLength + BoundedLength(name, MAX_PATH) + kLogSuffixRoom + 1;
    WCHAR* path = static_cast<WCHAR*>(AllocateZeroed(capacity * sizeof(WCHAR)));
    if (path == nullptr) return nullptr;
    UINT written = GetWindowsDirectoryW(path, needed + 1);
    if (written == 0 || written > needed || !AppendBounded(path, capacity, kLogFolder) ||
        !AppendBounded(path, capacity, name)) {
        FreeBlock(path);
        return nullptr;
    }
    return path;
}

namespace {

DWORD RepairDriver() {
    InstallerContext context;
    DWORD status = context.Prepare();
    if (status != ERROR_SUCCESS) return status;
    if (context.servicePresent) {
        status = RunInstaller(context, kUninstallCommandLine);
        // A failed or unfinished uninstall must not race an install run on the driver.
        if (status != ERROR_SUCCESS) return status;
    }
    return RunInstaller(context, kInstallCommandLine);
}

}  // namespace
}  // namespace quarnfd

DWORD WINAPI OvixFilterDriverRepair(void) {
    using namespace quarnfd;
    AcquireSRWLockExclusive(&g_state.repairLock);
    DWORD status = RepairDriver();
    ReleaseSRWLockExclusive(&g_state.repairLock);
    return status;
}
