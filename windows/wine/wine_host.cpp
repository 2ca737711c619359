// The 32-bit test host of the Wine stage. It loads quarnfdapi.dll by name as a Windows host
// does, resolves every export by its decorated name, and checks what a real Win32
// implementation shows without the driver: the status before start-up, start-up failing at the
// device, the driver repair with the stand-in installer in drv\ beside this program, and the
// bind-control check against the native system directory from a WOW64 process; and what a local
// user can try against those two elevated calls: links at the coming log names, an inheritable
// handle of the host, and, in runs of their own, links at the coming log names (argument
// log-links) and a source swapped while it is verified (argument trust-standin, beside a
// stand-in trust service).
//
// Run from a folder that holds quarnfdapi.dll and drv\quarninstfd.exe, in a 64-bit prefix.
// Prints one line per check and closes with "N passed, M failed"; exits non-zero on a failure.
#include <windows.h>

#include <quarnfdapi.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Every export, by the decorated name a Visual C++ host links against.
#define QUARNFD_EXPORTS(X)                                                                         \
    X(OvixInitialize, "?OvixInitialize@@YGKXZ")                                                    \
    X(OvixShutdown, "?OvixShutdown@@YGKXZ")                                                        \
    X(OvixOpenHandle, "?OvixOpenHandle@@YGKPAPAX@Z")                                               \
    X(OvixCloseHandle, "?OvixCloseHandle@@YGKPAX@Z")                                               \
    X(OvixBlockInterface, "?OvixBlockInterface@@YGKPAXPAU_GUID@@@Z")                               \
    X(OvixUnblockInterface, "?OvixUnblockInterface@@YGKPAXPAU_GUID@@@Z")                           \
    X(OvixEnableCountermeasures, "?OvixEnableCountermeasures@@YGKPAXPAU_GUID@@@Z")                 \
    X(OvixDisableCountermeasures, "?OvixDisableCountermeasures@@YGKPAXPAU_GUID@@@Z")               \
    X(OvixEnablePacketCapture, "?OvixEnablePacketCapture@@YGKPAXPAU_GUID@@K@Z")                    \
    X(OvixDisablePacketCapture, "?OvixDisablePacketCapture@@YGKPAXPAU_GUID@@@Z")                   \
    X(OvixSetIcmpFilter, "?OvixSetIcmpFilter@@YGKPAXPAU_GUID@@K@Z")                                \
    X(OvixSetEtherTypeFilter, "?OvixSetEtherTypeFilter@@YGKPAXPAU_GUID@@GPAGW4_OVIX_FILTER_TYPE@@@Z") \
    X(OvixSendPacket, "?OvixSendPacket@@YGKPAXPAU_GUID@@0KPAE@Z")                                  \
    X(OvixEchoMessage, "?OvixEchoMessage@@YGKPAXPAD@Z")                                            \
    X(OvixGetVersion, "?OvixGetVersion@@YGKPAXPAU_OVIX_VERSION@@@Z")                               \
    X(OvixEnumInterfaces, "?OvixEnumInterfaces@@YGKPAXPAPAU_OVIX_INTERFACE_INFO_LIST@@@Z")         \
    X(OvixFreeMemory, "?OvixFreeMemory@@YGKPAX@Z")                                                 \
    X(OvixQueryOid, "?OvixQueryOid@@YGKPAXPAU_GUID@@KK0PAK2@Z")                                    \
    X(OvixSetOid, "?OvixSetOid@@YGKPAXPAU_GUID@@KK0PAK2@Z")                                        \
    X(OvixMethodOid, "?OvixMethodOid@@YGKPAXPAU_GUID@@KKK0KPAK22@Z")                               \
    X(OvixRegisterNotification, "?OvixRegisterNotification@@YGKPAXKP6GX00@Z0PAK@Z")              \
    X(OvixVerifyBindControlInstallation,                                                           \
      "?OvixVerifyBindControlInstallation@@YG?AW4_OVIX_BIND_CTRL_STATUS_TYPE@@XZ")                 \
    X(OvixFilterDriverRepair, "?OvixFilterDriverRepair@@YGKXZ")

// Drives the DLL through a table of function pointers and counts each result in one Checks object,
// whose Finish supplies the exit code. ResolveExports fills the table, and main goes on to the
// stages only when it is complete, because they call through it without testing for null. The
// refusal checks come first, since they need a library on which OvixInitialize has not been called
// yet. The repair and bind-control stages work alike: a fixture puts the system into a case's
// state, the export is called, and the traces it left are compared with the case's expectations.
struct Api {
#define QUARNFD_DECLARE_SLOT(function, decorated) decltype(&::function) function = nullptr;
    // Expands to one pointer per export. Its type comes from the declaration in the header, so a
    // call with the wrong arguments does not compile. Adding an export to the list adds both its
    // slot and its lookup in ResolveExports.
    QUARNFD_EXPORTS(QUARNFD_DECLARE_SLOT)
#undef QUARNFD_DECLARE_SLOT
};

class Checks {
public:
    // Prints one result line and counts it; a failure does not stop the run. The arguments go
    // through C varargs, so they must match the format exactly, and a std::string has to be passed
    // as c_str().
    void Expect(bool ok, const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::printf("%s ", ok ? "PASS" : "FAIL");
        std::vprintf(format, args);
        std::printf("\n");
        va_end(args);
        (ok ? passed_ : failed_) += 1;
    }
    void ExpectStatus(DWORD actual, DWORD expected, const char* what) {
        Expect(actual == expected, "%s: status %lu (expected %lu)", what, actual, expected);
    }
    // Gives the exit code for main: a single failed check makes it 1, however many passed.
    int Finish() const {
        std::printf("%d passed, %d failed\n", passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};

// Passes the length explicitly, so no terminator is converted or counted. The first conversion
// only measures and the second fills the string.
std::string Utf8(const std::wstring& text) {
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], bytes,
                        nullptr, nullptr);
    return out;
}

// True for folders as well as files. The path is looked up under the calling thread's file system
// redirection, which RedirectionOn relies on.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Cuts the program's full path at the last backslash: C:\\t\\host.exe gives C:\\t. Callers add
// their own separator.
std::wstring ModuleDirectory() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L'\\'));
}

std::wstring WindowsDirectory() {
    wchar_t path[MAX_PATH];
    UINT length = GetWindowsDirectoryW(path, MAX_PATH);
    return std::wstring(path, length);
}

// A file that cannot be opened reads as empty, so a repair that started no installer, and so left
// no record, yields an empty list of runs.
std::string ReadWholeFile(const std::wstring& path) {
    // Sharing for read, write and delete lets the open succeed while another process still has the
    // file open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string content;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
    CloseHandle(file);
    return content;
}

// Replaces an existing file and reports success only when every byte was written. The folder must
// already exist, which is why Place calls CreateDirectories first.
bool WriteWholeFile(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == content.size();
}

// Creates each level of an absolute drive path. The search starts at index 3, past the root: for
// C:\\A\\B it creates C:\\A, then finds no further backslash and creates the whole path. Results
// are ignored because a level may already exist; a real failure shows when a file is written
// there.
void CreateDirectories(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); ; at = path.find(L'\\', at + 1)) {
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        if (at == std::wstring::npos) break;
    }
}

// Returns bare file names without the folder, in the order the file system lists them, which need
// not be the order of creation. No match gives an empty list.
std::vector<std::wstring> FilesMatching(const std::wstring& directory, const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled in the first match, so it is stored before the next one is
    // asked for.
    do names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Runs a program of the prefix (a command line with the program first) and returns its exit
// code, or -1 when it did not start or did not end within 60 s.
long RunProgram(const std::wstring& commandLine) {
    // CreateProcessW may modify the command line it is given, so it gets a writable copy with its
    // own terminator.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return -1;
    DWORD code = 0;
    // The exit code is read only once the process has ended; before that, the system would report
    // a placeholder for a running process. Closing the handles below does not end a program that
    // ran out of time.
    bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended ? static_cast<long>(code) : -1;
}

// ---------------------------------------------------------------------------------------------
// Loading and resolving.

bool ResolveExports(Checks& checks, HMODULE dll, Api& api) {
    // Follows the decorated names only. An undecorated name that resolves counts as a failed check
    // but does not keep the later stages from running.
    bool all = true;
// Looks each export up twice: the decorated name must be found and the plain one must not, so
// OvixShutdown may be reachable only as ?OvixShutdown@@YGKXZ. A failed lookup leaves a null slot
// in the table.
#define QUARNFD_RESOLVE(function, decorated)                                                       \
    {                                                                                              \
        FARPROC address = GetProcAddress(dll, decorated);                                          \
        api.function = reinterpret_cast<decltype(&::function)>(reinterpret_cast<void*>(address));  \
        checks.Expect(address != nullptr, "export %s resolves", decorated);                        \
        checks.Expect(GetProcAddress(dll, #function) == nullptr,                                   \
                      "undecorated name %s does not resolve", #function);                          \
        all = all && address != nullptr;                                                           \
    }
    QUARNFD_EXPORTS(QUARNFD_RESOLVE)
#undef QUARNFD_RESOLVE
    return all;
}

// ---------------------------------------------------------------------------------------------
// Start-up.

void CheckBeforeStartup(Checks& checks, const Api& api, const char* when) {
    // A made-up value that OvixOpenHandle did not return. It is usable here only because the calls
    // are expected to be refused before the handle is used.
    void* handle = reinterpret_cast<void*>(0x1000);
    GUID guid = {};
    // The status is the result of a call made in the initialiser below, so all the exports run,
    // from top to bottom, before the first result is printed.
    struct Case {
        const char* name;
        DWORD status;
    };
    // Every export that needs the library state refuses with 1 before it looks at its arguments.
    const Case cases[] = {
        {"OvixShutdown", api.OvixShutdown()},
        {"OvixOpenHandle", api.OvixOpenHandle(nullptr)},
        {"OvixCloseHandle", api.OvixCloseHandle(handle)},
        {"OvixBlockInterface", api.OvixBlockInterface(handle, &guid)},
        {"OvixUnblockInterface", api.OvixUnblockInterface(handle, &guid)},
        {"OvixEnableCountermeasures", api.OvixEnableCountermeasures(handle, &guid)},
        {"OvixDisableCountermeasures", api.OvixDisableCountermeasures(handle, &guid)},
        {"OvixEnablePacketCapture", api.OvixEnablePacketCapture(handle, nullptr, 0)},
        {"OvixDisablePacketCapture", api.OvixDisablePacketCapture(handle, nullptr)},
        {"OvixSetIcmpFilter", api.OvixSetIcmpFilter(handle, &guid, 0)},
        {"OvixSetEtherTypeFilter", api.OvixSetEtherTypeFilter(handle, &guid, 0, nullptr, OVIX_FILTER_TYPE_BLOCK)},
        {"OvixSendPacket", api.OvixSendPacket(handle, &guid, nullptr, 0, nullptr)},
        {"OvixEchoMessage", api.OvixEchoMessage(handle, nullptr)},
        {"OvixGetVersion", api.OvixGetVersion(handle, nullptr)},
        {"OvixEnumInterfaces", api.OvixEnumInterfaces(handle, nullptr)},
        {"OvixFreeMemory", api.OvixFreeMemory(nullptr)},
        {"OvixQueryOid", api.OvixQueryOid(handle, &guid, 0, 0, nullptr, nullptr, nullptr)},
        {"OvixSetOid", api.OvixSetOid(handle, &guid, 0, 0, nullptr, nullptr, nullptr)},
        {"OvixMethodOid", api.OvixMethodOid(handle, &guid, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr)},
        {"OvixRegisterNotification", api.OvixRegisterNotification(handle, 0, nullptr, nullptr, nullptr)},
    };
    for (const Case& c : cases)
        checks.Expect(c.status == ERROR_INVALID_FUNCTION, "%s %s: status %lu (expected 1)", c.name, when,
                      c.status);
}

// The handles this process holds, from the system's handle table (GetProcessHandleCount is not
// reliable under Wine). -1 when the table cannot be read.
long CountOwnHandles() {
    // Mirrors the entry the system call writes, as a 32-bit process sees it: 4 + 1 + 1 + 2 + 4 + 4
    // = 16 bytes. Changing the order or size of a field would make the loop below read process ids
    // from the wrong place.
    struct HandleEntry {
        ULONG processId;
        BYTE objectType;
        BYTE flags;
        USHORT handle;
        void* object;
        ACCESS_MASK access;
    };
    // The array is declared with one element but stands for as many as count says; the entries
    // follow one another in the buffer.
    struct HandleTable {
        ULONG count;
        HandleEntry entries[1];
    };
    using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const ULONG kSystemHandleInformation = 16;
    const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    // The size of the system-wide table is not known beforehand, so the buffer starts at 65536
    // bytes and doubles (131072, 262144 and so on) while the call reports it as too small.
    std::vector<BYTE> table(1 << 16);
    LONG status;
    ULONG needed = 0;
    while ((status = query(kSystemHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed)) ==
           kInfoLengthMismatch)
        table.resize(table.size() * 2);
    // Any other error ends the count with -1, which the caller must not take for a number of
    // handles.
    if (status != 0) return -1;
    const HandleTable* handles = reinterpret_cast<const HandleTable*>(table.data());
    long own = 0;
    // The table covers every process, so each entry adds 1 or 0 depending on whether its process
    // id is this one's.
    for (ULONG i = 0; i < handles->count; ++i) own += handles->entries[i].processId == GetCurrentProcessId();
    return own;
}

void CheckStartupWithoutDriver(Checks& checks, const Api& api) {
    long handlesBefore = CountOwnHandles();
    checks.ExpectStatus(api.OvixInitialize(), ERROR_FILE_NOT_FOUND,
                        "OvixInitialize without the driver gives the device open's error");
    long handlesAfter = CountOwnHandles();
    // The test for a positive count matters because two unreadable tables would both give -1 and
    // compare as equal.
    checks.Expect(handlesBefore > 0 && handlesAfter == handlesBefore,
                  "failed OvixInitialize leaves no handle open (%ld before, %ld after)", handlesBefore,
                  handlesAfter);

    // Starts as null so that the check after the call shows whether OvixOpenHandle stored anything
    // while refusing.
    void* handle = nullptr;
    checks.ExpectStatus(api.OvixOpenHandle(&handle), ERROR_INVALID_FUNCTION,
                        "OvixOpenHandle after a failed OvixInitialize");
    checks.Expect(handle == nullptr, "no handle handed out after a failed OvixInitialize");
    // Getting the device error again shows that the first failure did not leave the library
    // believing it was started. The refusal checks are then repeated for the same reason.
    checks.ExpectStatus(api.OvixInitialize(), ERROR_FILE_NOT_FOUND, "a second OvixInitialize");
    CheckBeforeStartup(checks, api, "after failed start-up");
}

// ---------------------------------------------------------------------------------------------
// Driver repair with the stand-in installer.

const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\quarnfd";  // under HKLM

// The middle state is a key that exists but lacks the DisplayName value. The repair cases expect
// an uninstall run only for Present; a key without the name is expected to behave like an absent
// one.
enum class ServiceKey { Absent, WithoutDisplayName, Present };

const char* Describe(ServiceKey key) {
    switch (key) {
    case ServiceKey::Absent: return "service key absent";
    case ServiceKey::WithoutDisplayName: return "service key without DisplayName";
    case ServiceKey::Present: return "service key present";
    }
    return "?";
}

// The key lives in the 64-bit registry view, where the installed driver's service is; reg.exe
// writes there from this 32-bit process with /reg:64.
bool SetServiceKey(ServiceKey key) {
    std::wstring reg = L"reg.exe ";
    std::wstring target = std::wstring(L"\"HKLM\\") + kServiceKey + L"\"";
    // Deleting first keeps values of the previous case from surviving into this one. The exit code
    // is ignored because reg.exe also fails when there is no key to delete.
    RunProgram(reg + L"delete " + target + L" /f /reg:64");
    switch (key) {
    // Nothing is confirmed here; Prepare reads the key back with ServiceKeyIs, which catches a
    // deletion that failed.
    case ServiceKey::Absent: return true;
    case ServiceKey::WithoutDisplayName:
        return RunProgram(reg + L"add " + target + L" /v ImagePath /t REG_SZ /d quarnfd.sys /f /reg:64") == 0;
    case ServiceKey::Present:
        return RunProgram(reg + L"add " + target +
                          L" /v DisplayName /t REG_SZ /d \"quarnfd filter driver\" /f /reg:64") == 0;
    }
    return false;
}

// Reads the key through the registry API, in the same 64-bit view that SetServiceKey writes, so it
// checks reg.exe's work independently. A key that cannot be opened counts as absent.
bool ServiceKeyIs(ServiceKey key) {
    HKEY opened = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ | KEY_WOW64_64KEY, &opened);
    if (status != ERROR_SUCCESS) return key == ServiceKey::Absent;
    // With no buffer given, the query only tells whether the value exists; its content does not
    // matter.
    bool named = RegQueryValueExW(opened, L"DisplayName", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(opened);
    return key == (named ? ServiceKey::Present : ServiceKey::WithoutDisplayName);
}

// Log names for every UTC second from `from` to `to`: seconds, minutes, hours, day, month and
// year as plain decimals, in that order.
std::vector<std::wstring> LogNamesBetween(const SYSTEMTIME& from, const SYSTEMTIME& to) {
    std::vector<std::wstring> names;
    FILETIME first, last;
    SystemTimeToFileTime(&from, &first);
    SystemTimeToFileTime(&to, &last);
    ULARGE_INTEGER at, end;
    // A SYSTEMTIME cannot be stepped directly, so both ends become 64-bit counts of 100 ns units,
    // where one second is 10,000,000.
    at.LowPart = first.dwLowDateTime, at.HighPart = first.dwHighDateTime;
    end.LowPart = last.dwLowDateTime, end.HighPart = last.dwHighDateTime;
    const ULONGLONG second = 10000000ull;
    // Rounds the start down to a whole second. From 5.9 s to 6.1 s, the loop then visits 5 and 6;
    // unrounded, it would step from 5.9 to 6.9 and miss the name for second 6.
    at.QuadPart -= at.QuadPart % second;
    for (; at.QuadPart <= end.QuadPart; at.QuadPart += second) {
        FILETIME tick = {at.LowPart, at.HighPart};
        SYSTEMTIME t;
        FileTimeToSystemTime(&tick, &t);
        wchar_t name[MAX_PATH];
        // No number is padded, so at 04:07:09 the digits begin with 974: second 9, minute 7, hour
        // 4. Padding them would make the comparison with the real log names fail.
        swprintf(name, MAX_PATH, L"quarn-win-driverinstaller-%u%u%u%u%u%u.log", t.wSecond, t.wMinute,
                 t.wHour, t.wDay, t.wMonth, t.wYear);
        names.push_back(name);
    }
    return names;
}

// One row of the repair table: the state to set up, then what must come of it. The exit codes are
// text because they are handed over as environment variables. Expected runs carry the brackets the
// installer puts around its command line, so "[ /U]" means a command line of a space and /U with
// no program name.
struct RepairCase {
    const char* name;
    ServiceKey key;
    bool installerPresent;
    const wchar_t* uninstallExitCode;
    const wchar_t* installExitCode;
    DWORD expectedStatus;
    std::vector<std::string> expectedRuns;  // command lines in the order the installer got them
};

class RepairFixture {
public:
    // Builds the paths and sets the variables shared by all cases. The installer reads them from
    // its environment, so they have to be set before the repair starts it.
    explicit RepairFixture(const std::wstring& hostDirectory)
        : installer_(hostDirectory + L"\\drv\\quarninstfd.exe"),
          parked_(hostDirectory + L"\\quarninstfd.parked"),
          record_(hostDirectory + L"\\installer-runs.txt"),
          temp_(WindowsDirectory() + L"\\TEMP") {
        SetEnvironmentVariableW(L"QUARNFD_INSTALLER_RECORD", record_.c_str());
        // The uninstall run outlasts its second, so the install run gets a log of its own, and
        // an install run that did not wait for it would be recorded first.
        SetEnvironmentVariableW(L"QUARNFD_UNINSTALL_RUN_MS", L"1100");
    }

    // Brings registry, installer file, old traces and exit codes into the case's state. On false
    // the caller skips the case, since its result would say nothing about the repair.
    bool Prepare(const RepairCase& c) {
        if (!SetServiceKey(c.key) || !ServiceKeyIs(c.key)) return false;
        // The file is moved only when its presence differs from what the case wants, as
        // neighbouring cases often agree. A missing installer is simulated by parking it outside
        // drv under another name.
        if (c.installerPresent != Exists(installer_)) {
            bool moved = c.installerPresent ? MoveFileW(parked_.c_str(), installer_.c_str())
                                            : MoveFileW(installer_.c_str(), parked_.c_str());
            if (!moved) return false;
        }
        for (const std::wstring& log : FilesMatching(temp_, L"quarn-win-driverinstaller-*.log"))
            DeleteFileW((temp_ + L"\\" + log).c_str());
        // The installer appends to this file, so a leftover record would add the previous case's
        // runs to this one's.
        DeleteFileW(record_.c_str());
        SetEnvironmentVariableW(L"QUARNFD_UNINSTALL_EXIT_CODE", c.uninstallExitCode);
        SetEnvironmentVariableW(L"QUARNFD_INSTALL_EXIT_CODE", c.installExitCode);
        return true;
    }

    // Splits the record at line feeds: "[ /U]\\n[ ]\\n" becomes two runs in the order they were
    // written. Text after the last line feed is not counted.
    std::vector<std::string> Runs() const {
        std::vector<std::string> runs;
        std::string text = ReadWholeFile(record_);
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            runs.push_back(text.substr(start, end - start));
        return runs;
    }

    std::vector<std::wstring> Logs() const { return FilesMatching(temp_, L"quarn-win-driverinstaller-*.log"); }
    std::string LogContent(const std::wstring& name) const { return ReadWholeFile(temp_ + L"\\" + name); }

    // Has to be called after the last case, as there is no destructor to do it. It brings a parked
    // installer back and deletes the service key; the record and the logs of the last case stay.
    void Restore() {
        if (!Exists(installer_)) MoveFileW(parked_.c_str(), installer_.c_str());
        SetServiceKey(ServiceKey::Absent);
    }

private:
    std::wstring installer_, parked_, record_, temp_;
};

// Compares the logs with the runs in number, name and content. The number works only if each run
// has a second of its own, because two runs in the same second would share a file name.
void CheckRepairLogs(Checks& checks, const RepairFixture& fixture, const RepairCase& c,
                     const SYSTEMTIME& started, const SYSTEMTIME& ended) {
    std::vector<std::wstring> logs = fixture.Logs();
    std::vector<std::wstring> allowed = LogNamesBetween(started, ended);
    checks.Expect(logs.size() == c.expectedRuns.size(), "%s: %u log file(s) in the Windows TEMP folder for %u run(s)",
                  c.name, static_cast<unsigned>(logs.size()), static_cast<unsigned>(c.expectedRuns.size()));
    std::vector<std::string> contents;
    for (const std::wstring& log : logs) {
        bool named = false;
        // The exact second of each run is unknown, so a log passes when its name equals that of
        // any second between the start and end of the repair.
        for (const std::wstring& name : allowed) named = named || name == log;
        checks.Expect(named, "%s: log %s is named from the UTC time of the run", c.name, Utf8(log).c_str());
        contents.push_back(fixture.LogContent(log));
    }
    // Every run is searched for in all the logs because a log's position in the list does not tell
    // which run wrote it. The closing bracket and line end keep one command line from matching as
    // the start of another.
    for (const std::string& run : c.expectedRuns) {
        bool logged = false;
        for (const std::string& content : contents)
            logged = logged || (content.find("stand-in installer: command line " + run + "\r\n") != std::string::npos &&
                                content.find("stand-in installer: exit code") != std::string::npos);
        checks.Expect(logged, "%s: a log holds the standard output and error of the run %s", c.name, run.c_str());
    }
}

void CheckRepair(Checks& checks, const Api& api, const std::wstring& hostDirectory) {
    const RepairCase cases[] = {
        {"absent, install succeeds", ServiceKey::Absent, true, L"0", L"0", 0, {"[ ]"}},
        {"absent, install fails", ServiceKey::Absent, true, L"0", L"5", ERROR_INSTALL_FAILURE, {"[ ]"}},
        {"absent, installer missing", ServiceKey::Absent, false, L"0", L"0", ERROR_FILE_NOT_FOUND, {}},
        {"no DisplayName, install succeeds", ServiceKey::WithoutDisplayName, true, L"0", L"0", 0, {"[ ]"}},
        {"present, both succeed", ServiceKey::Present, true, L"0", L"0", 0, {"[ /U]", "[ ]"}},
        {"present, install fails", ServiceKey::Present, true, L"0", L"3", ERROR_INSTALL_FAILURE, {"[ /U]", "[ ]"}},
        {"present, uninstall fails", ServiceKey::Present, true, L"7", L"0", ERROR_INSTALL_FAILURE, {"[ /U]"}},
        {"present, installer missing", ServiceKey::Present, false, L"0", L"0", ERROR_FILE_NOT_FOUND, {}},
    };
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // If local time equalled UTC, the name checks could not tell the two apart. Minutes are
    // compared too, since a half-hour offset can leave the hour equal, as with 10:10 and 10:40.
    checks.Expect(utc.wHour != local.wHour || utc.wMinute != local.wMinute,
                  "local time (%02u:%02u) differs from UTC (%02u:%02u), so a log named from local time shows",
                  local.wHour, local.wMinute, utc.wHour, utc.wMinute);
    RepairFixture fixture(hostDirectory);
    for (const RepairCase& c : cases) {
        bool prepared = fixture.Prepare(c);
        checks.Expect(prepared, "repair %s: fixture (%s) set up", c.name, Describe(c.key));
        // A case that could not be set up has already been counted as failed, so it is skipped and
        // the next one is tried.
        if (!prepared) continue;
        SYSTEMTIME started, ended;
        // The two clock readings enclose the call as tightly as possible: they bound the log names
        // CheckRepairLogs accepts, and anything slow between them would let wrong names through.
        GetSystemTime(&started);
        DWORD status = api.OvixFilterDriverRepair();
        GetSystemTime(&ended);
        checks.Expect(status == c.expectedStatus, "repair %s: status %lu (expected %lu)", c.name, status,
                      c.expectedStatus);
        std::vector<std::string> runs = fixture.Runs();
        // Joined only for the message, for example "[ /U][ ]". The comparison uses the list
        // itself, so the order of the runs counts as well.
        std::string seen;
        for (const std::string& run : runs) seen += run;
        checks.Expect(runs == c.expectedRuns, "repair %s: installer command lines %s", c.name,
                      seen.empty() ? "(none)" : seen.c_str());
        // Without an expected run there is no log to inspect, so these cases rest on the status
        // and the empty record.
        if (!c.expectedRuns.empty()) CheckRepairLogs(checks, fixture, c, started, ended);
    }
    fixture.Restore();
}

// ---------------------------------------------------------------------------------------------
// Bind-control check from a WOW64 process.

const std::string kStandInLibrary = "MZ quarnfdbctl stand-in, carries no signature";

class BindControlFixture {
public:
    // Only works out paths; no file is touched until Place. The WOW64 folder is named directly, so
    // writing there does not depend on redirection.
    BindControlFixture() {
        std::wstring windows = WindowsDirectory();
        native_ = windows + L"\\sysnative\\quarnfdbctl.dll";  // the native system32, seen from WOW64
        wchar_t wow64[MAX_PATH] = {};
        GetSystemWow64DirectoryW(wow64, MAX_PATH);
        wow64_ = std::wstring(wow64) + L"\\quarnfdbctl.dll";
        // A file only the WOW64 folder holds: system32 shows it to a thread whose redirection is on.
        probe_ = std::wstring(wow64) + L"\\quarnfd-redirection-probe.txt";
        // The same probe file by its system32 name. With redirection on, this leads to the WOW64
        // folder and the file is found; with it off, it leads to the native folder, where there is
        // none.
        probeThroughSystem32_ = windows + L"\\system32\\quarnfd-redirection-probe.txt";
        sourceFolder_ = L"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv";
        source_ = sourceFolder_ + L"\\quarnfdbctl.dll";
    }

    // An unsigned file stands for the bind-control library wherever a case puts one.
    bool Place(bool inNative, bool inWow64, bool asSource) {
        Clear();
        CreateDirectories(sourceFolder_);
        const std::string& unsigned_library = kStandInLibrary;
        bool written = WriteWholeFile(probe_, "redirection probe") &&
                       (!inNative || WriteWholeFile(native_, unsigned_library)) &&
                       (!inWow64 || WriteWholeFile(wow64_, unsigned_library)) &&
                       (!asSource || WriteWholeFile(source_, unsigned_library));
        return written && InNative() == inNative && RedirectionOn();
    }

    void Clear() {
        // Deleting a file that is not there simply fails, so this can run in any state. The source
        // folder itself stays.
        for (const std::wstring* path : {&native_, &wow64_, &source_, &probe_}) DeleteFileW(path->c_str());
    }

    bool InNative() const { return Exists(native_); }
    std::string NativeBytes() const { return ReadWholeFile(native_); }
    bool RedirectionOn() const { return Exists(probeThroughSystem32_); }

private:
    std::wstring native_, wow64_, probe_, probeThroughSystem32_, sourceFolder_, source_;
};

void CheckBindControl(Checks& checks, const Api& api) {
    BOOL wow64 = FALSE;
    // Both the call and its answer must be true. The fixture depends on this, because the
    // sysnative path exists only for WOW64 processes.
    checks.Expect(IsWow64Process(GetCurrentProcess(), &wow64) && wow64,
                  "the host runs under WOW64 (a 32-bit process on a 64-bit prefix)");

    struct Case {
        const char* name;
        bool inNative, inWow64, asSource;
        OVIX_BIND_CTRL_STATUS_TYPE expected;
    };
    const Case cases[] = {
        {"missing everywhere, no source", false, false, false, OVIX_BIND_CTRL_NOT_INSTALLED},
        // Present only in the 32-bit system folder: not installed natively, and the unsigned
        // source is refused.
        {"only in the WOW64 folder, unsigned source", false, true, true, OVIX_BIND_CTRL_NOT_INSTALLED},
        {"missing, unsigned source", false, false, true, OVIX_BIND_CTRL_NOT_INSTALLED},
        {"present natively", true, false, false, OVIX_BIND_CTRL_INSTALLED},
    };
    // Has no destructor that cleans up; the Clear after the loop removes the files of the last
    // case that was placed.
    BindControlFixture fixture;
    for (const Case& c : cases) {
        bool placed = fixture.Place(c.inNative, c.inWow64, c.asSource);
        checks.Expect(placed, "bind control %s: fixture set up", c.name);
        if (!placed) continue;
        OVIX_BIND_CTRL_STATUS_TYPE result = api.OvixVerifyBindControlInstallation();
        checks.Expect(result == c.expected, "bind control %s: result %d (expected %d)", c.name,
                      static_cast<int>(result), static_cast<int>(c.expected));
        // Looks at the native folder again after the call, so a library copied from the unsigned
        // source is noticed even when the returned status is the expected one.
        checks.Expect(fixture.InNative() == c.inNative, "bind control %s: native system folder %s", c.name,
                      c.inNative ? "keeps its library" : "still has no library (nothing copied)");
        // Redirection is a setting of the thread, so this has to be asked on the thread that
        // called the export.
        checks.Expect(fixture.RedirectionOn(), "bind control %s: this thread's redirection is on again afterwards",
                      c.name);
    }
    fixture.Clear();
}

// Text from a file, on one line of the report.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ';';
    return text;
}

// ---------------------------------------------------------------------------------------------
// What a local user can try against the elevated repair and bind-control check.

// Run with the argument log-links, after run-wine-tests.sh planted Unix symbolic links at the log
// names of the coming minutes, all to victim.txt beside this host (Wine cannot delete such a
// link, so the script removes them after this run): the repair must leave that file as it was
// and log elsewhere.
void CheckLinksAtTheLogNames(Checks& checks, const Api& api, const std::wstring& hostDirectory) {
    std::wstring victim = hostDirectory + L"\\victim.txt";
    std::wstring temp = WindowsDirectory() + L"\\TEMP";
    std::string before = ReadWholeFile(victim);
    size_t links = FilesMatching(temp, L"quarn-win-driverinstaller-*.log").size();
    checks.Expect(!before.empty() && links > 0, "log links: %u links to a victim file planted at the coming log names",
                  static_cast<unsigned>(links));
    DWORD status = api.OvixFilterDriverRepair();
    checks.ExpectStatus(status, 0, "log links: repair");
    checks.Expect(ReadWholeFile(victim) == before, "log links: the file the links name is untouched");
    bool logged = false;
    for (const std::wstring& name : FilesMatching(temp, L"quarn-win-driverinstaller-*-?.log"))
        logged = logged || ReadWholeFile(temp + L"\\" + name).find("stand-in installer: command line [ ]") != std::string::npos;
    checks.Expect(logged, "log links: the installer's output is in a log at the next free name");
}

// An inheritable handle of the host's own must not reach the installer, and the installer starts
// in its own folder, not in the host's current directory.
void CheckWhatTheInstallerInherits(Checks& checks, const Api& api, const std::wstring& hostDirectory) {
    std::wstring secretPath = hostDirectory + L"\\host-private.txt";
    std::wstring probe = hostDirectory + L"\\installer-probe.txt";
    DeleteFileW(probe.c_str());
    bool written = WriteWholeFile(secretPath, "host secret");
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE secret = CreateFileW(secretPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    checks.Expect(written && secret != INVALID_HANDLE_VALUE, "inheritance: the host holds an inheritable private file");
    wchar_t value[32];
    swprintf(value, 32, L"%lx", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(secret)));
    SetEnvironmentVariableW(L"QUARNFD_PROBE_HANDLE", value);
    SetEnvironmentVariableW(L"QUARNFD_INSTALLER_PROBE", probe.c_str());
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(WindowsDirectory().c_str());
    DWORD status = api.OvixFilterDriverRepair();
    SetCurrentDirectoryW(before);
    SetEnvironmentVariableW(L"QUARNFD_PROBE_HANDLE", nullptr);
    SetEnvironmentVariableW(L"QUARNFD_INSTALLER_PROBE", nullptr);
    if (secret != INVALID_HANDLE_VALUE) CloseHandle(secret);

    checks.ExpectStatus(status, 0, "inheritance: repair");
    std::string seen = ReadWholeFile(probe);
    checks.Expect(seen.find("host handle:") != std::string::npos && seen.find("host secret") == std::string::npos,
                  "inheritance: the host's private handle is not valid in the installer");
    checks.Expect(seen.find("current directory: " + Utf8(hostDirectory + L"\\drv") + "\n") != std::string::npos,
                  "inheritance: the installer starts in its own folder (%s)", OneLine(seen).c_str());
}

// Run with the stand-in trust service in place of Wine's (run-wine-tests.sh): it tries to swap
// the file it is asked to verify, and trusts it. The bytes copied are the bytes it was asked about.
void CheckSwapsWhileVerifying(Checks& checks, const Api& api) {
    BindControlFixture fixture;
    std::wstring record = ModuleDirectory() + L"\\trust-record.txt";
    SetEnvironmentVariableW(L"QUARNFD_TRUST_RECORD", record.c_str());
    for (const wchar_t* how : {L"in-place", L"move"}) {
        std::string name = Utf8(how);
        DeleteFileW(record.c_str());
        SetEnvironmentVariableW(L"QUARNFD_TRUST_SWAP", how);
        bool placed = fixture.Place(false, false, true);
        checks.Expect(placed, "swap %s: fixture set up", name.c_str());
        if (!placed) continue;
        OVIX_BIND_CTRL_STATUS_TYPE result = api.OvixVerifyBindControlInstallation();
        std::string attempt = ReadWholeFile(record);
        checks.Expect(attempt.find(name + ":") != std::string::npos,
                      "swap %s: the stand-in trust service was asked and tried (%s)", name.c_str(),
                      attempt.empty() ? "no record" : OneLine(attempt).c_str());
        checks.Expect(result == OVIX_BIND_CTRL_COPIED, "swap %s: result %d (expected %d)", name.c_str(),
                      static_cast<int>(result), static_cast<int>(OVIX_BIND_CTRL_COPIED));
        checks.Expect(fixture.NativeBytes() == kStandInLibrary,
                      "swap %s: the native system folder holds the bytes that were verified", name.c_str());
    }
    SetEnvironmentVariableW(L"QUARNFD_TRUST_SWAP", nullptr);
    fixture.Clear();
}

}  // namespace

int main() {
    Checks checks;
    std::wstring hostDirectory = ModuleDirectory();
    HMODULE dll = LoadLibraryW(L"quarnfdapi.dll");
    checks.Expect(dll != nullptr, "LoadLibraryW(quarnfdapi.dll) (error %lu)", dll ? 0ul : GetLastError());
    if (dll == nullptr) return checks.Finish();

    Api api;
    const wchar_t* commandLine = GetCommandLineW();
    if (std::wcsstr(commandLine, L"trust-standin") != nullptr) {
        if (ResolveExports(checks, dll, api)) CheckSwapsWhileVerifying(checks, api);
    } else if (std::wcsstr(commandLine, L"log-links") != nullptr) {
        if (ResolveExports(checks, dll, api)) CheckLinksAtTheLogNames(checks, api, hostDirectory);
    } else if (ResolveExports(checks, dll, api)) {
        CheckWhatTheInstallerInherits(checks, api, hostDirectory);
        CheckBeforeStartup(checks, api, "before start-up");
        CheckStartupWithoutDriver(checks, api);
        CheckRepair(checks, api, hostDirectory);
        CheckBindControl(checks, api);
    }
    FreeLibrary(dll);
    return checks.Finish();
}
