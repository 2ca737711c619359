/*
 * Runs the driver's installer as a child process, first with /U if the driver's service is found,
 * then once more to install. OvixFilterDriverRepair keeps the InstallerContext on its stack, and
 * Prepare must fill it before anything else: it sets the path that RunInstaller launches and the
 * isWow64 flag by which IsDriverServicePresent picks its registry view. The first status other
 * than 0 ends the repair and is returned unchanged.
 */
#include "maintenance/driver_repair.h"

#include "core/heap.h"
#include "maintenance/bounded_string.h"

#include <quarnfdapi.h>

namespace quarnfd {
namespace {

constexpr const WCHAR* kInstallerBesideHost = TEXT("drv\\quarninstfd.exe");
constexpr const WCHAR* kServiceKey = TEXT("SYSTEM\\CurrentControlSet\\Services\\quarnfd");
constexpr const WCHAR* kServiceMarkerValue = TEXT("DisplayName");
// The program is named separately at launch, so the leading space leaves the program-name place
// empty and /U is read as an argument.
constexpr const WCHAR* kUninstallCommandLine = TEXT(" /U");
constexpr const WCHAR* kInstallCommandLine = TEXT(" ");
constexpr const WCHAR* kLogNameFormat = TEXT("quarn-win-driverinstaller-%u%u%u%u%u%u.log");
constexpr WCHAR kLogFolder[] = TEXT("\\TEMP\\");
// Characters without the terminator, here 6. kLogFolder must stay an array: sizeof on a pointer
// would give the pointer's size.
constexpr size_t kLogFolderLength = sizeof(kLogFolder) / sizeof(kLogFolder[0]) - 1;

// The log file, inheritable so that the installer can write to it; INVALID_HANDLE_VALUE when
// there is no path or it does not open.
HANDLE CreateInstallerLog(const WCHAR* logPath) {
    if (logPath == nullptr) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inheritable = {};
    inheritable.nLength = sizeof(SECURITY_ATTRIBUTES);
    inheritable.lpSecurityDescriptor = nullptr;
    inheritable.bInheritHandle = TRUE;
    return CreateFileW(logPath, FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       CREATE_ALWAYS, 0, nullptr);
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

    DWORD length = GetModuleFileNameW(nullptr, installerPath, MAX_PATH);
    // A result equal to the buffer size means the path was cut short, since a complete one leaves
    // room for its terminator.
    if (length == 0 || length >= MAX_PATH) return ERROR_GEN_FAILURE;
    // Keep the directory with its final backslash; a bare file name leaves nothing.
    while (length > 0 && installerPath[length - 1] != TEXT('\\')) --length;
    installerPath[length] = 0;
    if (!AppendBounded(installerPath, MAX_PATH, kInstallerBesideHost)) return ERROR_GEN_FAILURE;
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

    STARTUPINFOW startup = {};
    startup.cb = sizeof(STARTUPINFOW);
    // The log is optional: without a path or a file the installer still runs, only with its output
    // not redirected.
    WCHAR* logPath = MakeInstallerLogPath();
    HANDLE log = CreateInstallerLog(logPath);
    if (log != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = log;
        startup.hStdError = log;
    }

    // Zeroed so that the clean-up below finds null handles after a failed launch.
    PROCESS_INFORMATION process = {};
    DWORD result;
    if (!CreateProcessW(context.installerPath, commandBuffer, nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        // Read at once, before the clean-up calls can change the last error.
        result = GetLastError();
    } else if (process.hProcess == nullptr) {
        result = static_cast<DWORD>(E_HANDLE);
    } else {
        result = AwaitInstaller(process.hProcess);
    }

    // The installer keeps its own inherited copy of the log handle.
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    // Closing these handles does not end the process, so a timed-out installer carries on.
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
    // For C:\Windows and a 39-character name this is 11 + 6 + 39 + 1 = 57, one more than the text
    // and its terminator take, because needed already counts a terminator.
    size_t capacity = needed + kLogFolderLength + BoundedLength(name, MAX_PATH) + 1;
    WCHAR* path = static_cast<WCHAR*>(AllocateZeroed(capacity * sizeof(WCHAR)));
    if (path == nullptr) return nullptr;
    UINT written = GetWindowsDirectoryW(path, needed + 1);
    // On success written leaves out the terminator; more than needed means the directory no longer
    // fits the size first reported.
    if (written == 0 || written > needed || !AppendBounded(path, capacity, kLogFolder) ||
        !AppendBounded(path, capacity, name)) {
        FreeBlock(path);
        return nullptr;
    }
    return path;
}

}  // namespace quarnfd

DWORD WINAPI OvixFilterDriverRepair(void) {
    using namespace quarnfd;
    InstallerContext context;
    DWORD status = context.Prepare();
    if (status != ERROR_SUCCESS) return status;
    if (context.servicePresent) {
        status = RunInstaller(context, kUninstallCommandLine);
        // A failed or unfinished uninstall must not race an install run on the driver.
        if (status != ERROR_SUCCESS) return status;
    }
    // Reached when no service was found or its uninstall run exited with 0.
    return RunInstaller(context, kInstallCommandLine);
}
