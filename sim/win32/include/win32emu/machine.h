// Test-facing control of the emulated machine around the process: files, directories and
// redirection, known folders, the registry, loadable modules, the trust service, programs and
// processes, the clock and the host executable's path. Every setting returns to its default
// on ResetMachine (sim.h). The library never includes this header.
//
// Defaults: 64-bit Windows with the process under WOW64; C:\Windows, C:\Windows\system32 and
// C:\Windows\SysWOW64 exist; the 32-bit Program Files folder is C:\Program Files (x86); the
// host executable is C:\Program Files (x86)\Marvesk\Tavrin\ovixhost.exe; the current directory
// is C:\; the UTC time is 12:00:00.000 on 1 January 2024; no registry keys, no programs, every
// module loads with all its functions, and every file is unsigned.
#ifndef WIN32EMU_MACHINE_H
#define WIN32EMU_MACHINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

// ---------------------------------------------------------------- the system
enum class WindowsKind {
    Wow64,  // 64-bit Windows, this 32-bit process under WOW64: system32 is redirected
    Bits32  // 32-bit Windows: no WOW64 directory, nothing to redirect
};
void SetWindowsKind(WindowsKind kind);

// Directory texts as the platform reports them. The system directory follows the Windows
// directory unless set itself; the WOW64 directory always does. Setting a text does not create
// the folder.
void SetWindowsDirectory(const std::u16string& path);
void SetSystemDirectory(const std::u16string& path);

// Whether file-system redirection is off for the calling thread.
bool IsRedirectionDisabledOnThisThread();

// One call of Wow64DisableWow64FsRedirection or Wow64RevertWow64FsRedirection.
struct RedirectionCall {
    std::string function;
    void* argument;       // disable: the address it was given; revert: the value it was given
    void* storedValue;    // disable: what it stored there (when it succeeded)
    bool succeeded;
    DWORD lastError;      // when it failed
};
std::vector<RedirectionCall> RedirectionCalls();

// ---------------------------------------------------------------- files
// Paths are full paths such as u"C:\\Windows\\system32\\x.dll", matched without regard to case,
// and name the native location (no redirection applies here).
void CreateDirectories(const std::u16string& path);  // with every missing parent
// Creates the file and its parent folders, or replaces its contents.
void WriteFileContents(const std::u16string& path, const std::string& contents);
bool FileExists(const std::u16string& path);
std::string ReadFileContents(const std::u16string& path);  // empty when there is no such file
void SetFileAttributesOf(const std::u16string& path, DWORD attributes);
// Every file or folder at or below `path` is off limits: queries, opens, copies and creation
// there fail with ERROR_ACCESS_DENIED, whether or not anything exists there.
void DenyAccess(const std::u16string& path);
// Nothing may be created, replaced or written at or below `path` (ERROR_ACCESS_DENIED);
// queries and reading still work.
void DenyWrite(const std::u16string& path);
// Files open at `path` now: by this process's handles, or held by a running program's
// inherited copy.
size_t OpenCount(const std::u16string& path);

// One open of a file (not a device) through CreateFileW, with what it was given.
struct FileOpen {
    std::u16string path;            // as given
    DWORD access;
    DWORD share;
    bool securityAttributesGiven;
    SECURITY_ATTRIBUTES securityAttributes;  // a copy, when given
    DWORD disposition;
    DWORD flagsAndAttributes;
    bool opened;
    DWORD lastError;                // ERROR_ALREADY_EXISTS or 0 when opened, the reason otherwise
};
std::vector<FileOpen> FileOpens();

// A symbolic link at `link` (a reparse point) to `target`, which need not exist. Opens follow it
// unless they ask for FILE_FLAG_OPEN_REPARSE_POINT; CREATE_NEW finds the name taken; attribute
// queries and moves see the link itself. Only a link at the last part of a path is followed.
void CreateSymbolicLink(const std::u16string& link, const std::u16string& target);
// A second name for the file at `existing`: both names reach one file.
void CreateHardLink(const std::u16string& link, const std::u16string& existing);

// The DACL a file was given by the security descriptor it was created with. A file created
// without one takes its folder's, which the machine does not model (ownDescriptor false).
struct AccessEntry {
    bool allowed;               // an access-allowed ACE, else access-denied
    DWORD rights;               // FA as FILE_ALL_ACCESS, GA as GENERIC_ALL, and so on
    std::u16string trustee;     // the SID as the string named it: "SY", "BA", "S-1-5-32-545"
};
struct FileSecurity {
    bool ownDescriptor = false;
    bool protectedDacl = false; // "P": nothing inherited from the folder
    std::vector<AccessEntry> entries;
};
FileSecurity SecurityOf(const std::u16string& path);

// One call of the emulated machine that names a path or depends on redirection, in the order
// made: GetSystemDirectoryW, GetWindowsDirectoryW, GetFileAttributesW, CopyFileW (path is the
// source, secondPath the target), CreateFileW, WinVerifyTrustEx, LoadLibraryW, LoadLibraryExW
// and FreeLibrary (path is the module's name), SHGetKnownFolderPath, CreateProcessW.
struct MachineCall {
    std::string function;
    std::u16string path;           // as given
    std::u16string secondPath;
    bool redirectionDisabled;      // the calling thread's setting at the call
};
std::vector<MachineCall> MachineCalls();

// ---------------------------------------------------------------- known folders
// The text SHGetKnownFolderPath gives for FOLDERID_ProgramFilesX86 (on 32-bit Windows the
// default is C:\Program Files). A failed query is the fault plan's FailCall.
void SetProgramFilesX86(const std::u16string& path);

// ---------------------------------------------------------------- registry
// Key paths are relative to HKEY_LOCAL_MACHINE, such as u"SYSTEM\\CurrentControlSet\\Services\\x".
void CreateRegistryKey(const std::u16string& keyPath);  // with every missing parent
void SetRegistryString(const std::u16string& keyPath, const std::u16string& valueName,
                       const std::u16string& text);      // REG_SZ, terminator included
void SetRegistryValue(const std::u16string& keyPath, const std::u16string& valueName, DWORD type,
                      const std::string& bytes);
// The rights a caller is granted on the key; opening it asking for more fails with
// ERROR_ACCESS_DENIED. The view flags (KEY_WOW64_*) are never refused. Default: everything.
void SetRegistryKeyAccess(const std::u16string& keyPath, REGSAM granted);

struct RegistryOpen {
    std::u16string subKey;
    DWORD options;
    REGSAM desired;
    LSTATUS result;
};
std::vector<RegistryOpen> RegistryOpens();

// ---------------------------------------------------------------- modules
// Modules are "kernel32.dll" (exporting GetSystemWow64DirectoryW,
// Wow64DisableWow64FsRedirection and Wow64RevertWow64FsRedirection; in the process from the
// start, and a known DLL) and "Wintrust.dll" (exporting WinVerifyTrustEx), loaded by name;
// names match without regard to case. A module already in the process is referenced again.
// Otherwise a bare-name load (LoadLibraryW, LoadLibraryExW without flags) takes a file of that
// name in the host executable's folder first: it is loaded in the system's module's place and
// exports nothing. LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32 (the only flag modelled)
// looks in the system directory only. Under WOW64, loading a system module that is not in the
// process yet fails with ERROR_BAD_EXE_FORMAT on a thread whose redirection is off: the loader
// would find the native 64-bit image.
void SetModuleLoadFails(const std::u16string& module);  // then ERROR_MOD_NOT_FOUND
void RemoveExport(const std::u16string& module, const std::string& function);  // then 127

// One load by name, successful or not.
struct ModuleLoad {
    std::string function;       // LoadLibraryW or LoadLibraryExW
    std::u16string name;        // as given
    DWORD flags;                // LoadLibraryExW's; 0 for LoadLibraryW
    bool redirectionDisabled;   // the calling thread's setting at the call
    // The native path of the module's file: the 32-bit system directory's (SysWOW64 under
    // WOW64), or the planted file's; empty when the load failed.
    std::u16string image;
    DWORD lastError;            // when it failed
};
std::vector<ModuleLoad> ModuleLoads();  // in order

// The path GetModuleFileNameW gives for the host executable (no module handle).
void SetHostExecutablePath(const std::u16string& path);

// ---------------------------------------------------------------- trust service
// The answer of WinVerifyTrustEx's verification for the file at `path` (a native path) now: the
// verdict belongs to that file, as a signature does, and goes with it when it is moved or
// copied; a write through WriteFile or a truncation takes it away (a test's WriteFileContents
// keeps it). Files without a verdict are unsigned (TRUST_E_NOSIGNATURE); a path with no file
// answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), and setting a verdict there does nothing.
void SetTrustVerdict(const std::u16string& path, LONG verdict);

// Runs inside every verification (not the close), on the verifying thread, once the verdict is
// reached and before it is returned: lets a test act as another thread would while a check waits
// for the trust service. A verification given an open file (WINTRUST_FILE_INFO's hFile) judges
// the file that handle holds open, whatever its path now names.
void SetVerificationHook(std::function<void()> hook);

// One call of WinVerifyTrustEx with the fields it received.
struct TrustCall {
    HWND window;
    bool actionGiven;
    GUID action;
    const void* recordAddress;
    WINTRUST_DATA data;             // as received; data.pFile points into the caller's frame
    bool fileGiven;
    WINTRUST_FILE_INFO file;        // *data.pFile when given
    std::u16string filePath;        // file.pcwszFilePath's text
    bool redirectionDisabled;       // the calling thread's setting at the call
    LONG result;
};
std::vector<TrustCall> TrustCalls();
// Verification states handed out in hWVTStateData and not yet closed.
size_t OpenTrustStates();

// ---------------------------------------------------------------- programs and processes
// Programs never run code: each is a table entry with an outcome in emulated time.
constexpr DWORD kRunsForever = INFINITE;
struct Program {
    DWORD exitCode = 0;
    DWORD runTimeMs = 0;            // emulated; kRunsForever never ends
    std::string standardOutput;     // written to its standard output when it starts
    std::string standardError;      // written to its standard error when it starts
    bool noProcessHandle = false;   // CreateProcessW succeeds but hands out no process handle
};
// Also creates the program's file at `path`. The program behaves as given for every command
// line without a behaviour of its own (InstallProgramRun).
void InstallProgram(const std::u16string& path, const Program& program);
// How the program at `path` behaves when started with exactly `commandLine`.
void InstallProgramRun(const std::u16string& path, const std::u16string& commandLine,
                       const Program& program);

// What CreateProcessW was given, one entry per call that reached a program or failed.
struct ProcessLaunch {
    bool applicationNameGiven;
    std::u16string applicationName;
    bool commandLineGiven;
    std::u16string commandLine;     // the buffer's text at the call
    bool processAttributesGiven;
    bool threadAttributesGiven;
    BOOL inheritHandles;
    DWORD creationFlags;
    bool environmentGiven;
    bool currentDirectoryGiven;
    std::u16string currentDirectory;
    STARTUPINFOW startup;           // a copy; its pointers are not followed
    // The files the program's standard output and error reached (native paths), empty when
    // that handle was not a file it could use: not inherited, not inheritable, or not asked for.
    std::u16string standardOutputFile;
    std::u16string standardErrorFile;
    std::vector<std::u16string> inheritedFiles;  // every file handle it inherited
    bool attributeListGiven;        // EXTENDED_STARTUPINFO_PRESENT with a list
    size_t handleListLength;        // handles in its PROC_THREAD_ATTRIBUTE_HANDLE_LIST
    std::u16string startedIn;       // its current directory (native path) when it started
    bool started;
    DWORD lastError;                // when it did not start
};
std::vector<ProcessLaunch> ProcessLaunches();

// Runs inside every CreateProcessW that started a program, on the calling thread, after the
// launch is recorded: lets a test act while a caller has a program running.
void SetProgramStartHook(std::function<void()> hook);

// Threads blocked in AcquireSRWLockExclusive now.
size_t ThreadsWaitingForSlimLocks();

// The emulated clock of programs, in milliseconds from the machine's start. A wait on process
// handles that would block does not sleep: the clock jumps to the earliest end of a waited
// program or to the wait's time-out, whichever comes first.
uint64_t ProcessClockMs();
// Programs started and not yet ended at the current emulated time.
size_t RunningPrograms();

// ---------------------------------------------------------------- time
void SetSystemTime(const SYSTEMTIME& utc);

}  // namespace sim

#endif
