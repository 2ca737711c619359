// The parts of the emulated machine whose fidelity the maintenance tests rely on: file opens
// and sharing, links and moves, redirection, the registry's sizes, the host path, inheritance,
// program waits and trust verdicts.
#include "maintenance_test.h"

#include <thread>

#include "maintenance/trust_verifier.h"

namespace {

using EmulatedMachineTest = MaintenanceTest;

// The disposition test makes the folder C:\Data itself after each reset, so a row without the file
// fails on a missing file and not on a missing path.
const std::u16string kFile = u"C:\\Data\\file.txt";

// Passes the security attributes on each call, so one argument decides whether a child process can
// inherit the handle. Failure comes back as INVALID_HANDLE_VALUE, which is not null, and the
// caller closes what it gets.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
            BOOL inheritable = FALSE) {
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable};
    return CreateFileW(path.c_str(), access, share, &attributes, disposition, 0, nullptr);
}

// One way to open kFile, with the state before and after. `opens` and `lastError` are separate
// because an open can succeed and still set an error: CREATE_ALWAYS on a present file returns a
// handle together with ERROR_ALREADY_EXISTS.
struct DispositionCase {
    const char* name;
    bool exists;
    DWORD disposition;
    DWORD lastError;  // after the call, success or not
    bool opens;
    const char* contentsAfter;  // null: no file
};

TEST_F(EmulatedMachineTest, CreateFileFollowsItsDisposition) {
    const DispositionCase cases[] = {
        {"create new, absent", false, CREATE_NEW, 0, true, ""},
        {"create new, present", true, CREATE_NEW, ERROR_FILE_EXISTS, false, "old"},
        {"create always, absent", false, CREATE_ALWAYS, 0, true, ""},
        {"create always, present: truncated", true, CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true, ""},
        {"open existing, absent", false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false, nullptr},
        {"open existing, present", true, OPEN_EXISTING, 0, true, "old"},
        {"open always, present", true, OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true, "old"},
        {"truncate existing, absent", false, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, false, nullptr},
        {"unknown disposition", true, 9, ERROR_INVALID_PARAMETER, false, "old"},
    };
    for (const DispositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per row keeps the file that one row creates or truncates from deciding
        // the next row.
        sim::ResetMachine();
        sim::CreateDirectories(u"C:\\Data");
        if (c.exists) sim::WriteFileContents(kFile, "old");
        HANDLE file = Open(kFile, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        // Read straight after the open, before CloseHandle or a sim call can change it. The test
        // sets no last error beforehand, so an expected 0 has to come from the open or from the
        // reset.
        EXPECT_EQ(GetLastError(), c.lastError);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
        // Null and "" differ here: null means the file must not exist, while "" means it exists
        // and is empty. CREATE_ALWAYS on "old" must give "", and OPEN_ALWAYS must keep "old".
        EXPECT_EQ(sim::FileExists(kFile), c.contentsAfter != nullptr);
        if (c.contentsAfter != nullptr) {
            EXPECT_EQ(sim::ReadFileContents(kFile), c.contentsAfter);
        }
        // Checked inside the loop, so anything left over is reported under the row that caused it.
        ExpectNothingAlive();
    }
    // A missing folder is a missing path.
    EXPECT_EQ(Open(u"C:\\Nowhere\\file.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS creates a missing file but not a missing folder, so even this disposition
    // fails.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Two opens of the same file, with the first handle still held during the second. Only the second
// may be refused; the first has to open in each row.
struct SharingCase {
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
};

// Sharing is checked in both directions: the second access must be allowed by the first share
// mode, and the first access by the second. In "second refuses the first's writing" the first open
// shares everything the second needs, yet the second shares only reading while a writer is open,
// so it fails. FILE_ALL_ACCESS includes the right to delete, so it also needs FILE_SHARE_DELETE on
// both sides.
TEST_F(EmulatedMachineTest, ASecondOpenThatConflictsFailsWithASharingViolation) {
    const SharingCase cases[] = {
        {"both read, sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {"writer does not share writing", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"reader refuses a writer", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"second refuses the first's writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         GENERIC_READ, FILE_SHARE_READ, false},
        {"delete needs delete sharing", FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"all shared", FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    };
    // Written once for all rows: they use OPEN_EXISTING and write nothing, so only the handles
    // matter.
    sim::WriteFileContents(kFile, "x");
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE first = Open(kFile, c.firstAccess, c.firstShare, OPEN_EXISTING);
        // Without the first handle there is nothing to conflict with, and the result of the second
        // open would mean nothing.
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(kFile, c.secondAccess, c.secondShare, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        } else {
            EXPECT_TRUE(CloseHandle(second));
        }
        EXPECT_TRUE(CloseHandle(first));
        // There is no reset between rows, so a handle still open here would bring its share mode
        // into the next row and change that result.
        EXPECT_EQ(sim::OpenCount(kFile), 0u);
    }
}

// Runs through three states in order: redirection on, redirection off for this thread, and a
// 32-bit Windows that has none. The two files each exist in one directory only, so whether a name
// is found shows which directory it was mapped to.
TEST_F(EmulatedMachineTest, RedirectionMapsTheSystemDirectoryPerThreadUnderWow64Only) {
    sim::WriteFileContents(u"C:\\Windows\\SysWOW64\\only32.dll", "32");
    sim::WriteFileContents(u"C:\\Windows\\system32\\only64.dll", "64");
    // The system32 name leads to SysWOW64, so only32.dll is found and only64.dll is not. Sysnative
    // is the name that reaches the real system32 while redirection is on. The spelling System32
    // also shows that case does not matter.
    EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\System32\\only32.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\system32\\only64.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\Sysnative\\only64.dll"), INVALID_FILE_ATTRIBUTES);

    // Receives the value that the revert below needs; the same thread has to hand it back.
    PVOID previous = nullptr;
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&previous));
    EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\system32\\only64.dll"), INVALID_FILE_ATTRIBUTES);
    bool otherThreadRedirected = false;
    // Runs while this thread has redirection off. Finding only32.dll under the system32 name
    // proves that the new thread is still redirected. The result goes into a local and is checked
    // after the join, when the other thread can no longer write it.
    std::thread other([&] {
        otherThreadRedirected =
            GetFileAttributesW(u"C:\\Windows\\system32\\only32.dll") != INVALID_FILE_ATTRIBUTES;
    });
    other.join();
    EXPECT_TRUE(otherThreadRedirected);
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(previous));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\system32\\only64.dll"), INVALID_FILE_ATTRIBUTES);
    // Reverting with a value the platform never handed out fails.
    EXPECT_FALSE(Wow64RevertWow64FsRedirection(reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x1234))));

    // The files written above stay in place when the kind changes. With no redirection, system32
    // means itself and only64.dll is found without any disable call, which now fails.
    sim::SetWindowsKind(sim::WindowsKind::Bits32);
    EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\system32\\only64.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&previous));
    WCHAR directory[MAX_PATH];
    // Zero is the failure result here, since a successful call returns a length. There is no WOW64
    // directory to name on a 32-bit Windows.
    EXPECT_EQ(GetSystemWow64DirectoryW(directory, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

struct LoadCase {
    const char* name;
    const char16_t* module;
    bool alreadyLoaded;   // the process holds a reference from before redirection went off
    bool redirectionOff;  // for the loading thread
    DWORD lastError;      // 0 when it loads
};

// Under WOW64 the loader looks in the system directory as the thread sees it: with redirection
// off it finds the native 64-bit image. What the process has loaded already is only referenced.
TEST_F(EmulatedMachineTest, AThreadWithRedirectionOffLoadsOnlyModulesAlreadyInTheProcess) {
    // The second and third rows differ only in the earlier reference, which turns
    // ERROR_BAD_EXE_FORMAT into success. The kernel32 row needs no such reference, because the
    // process has that module from the start.
    const LoadCase cases[] = {
        {"trust service, redirection on", u"Wintrust.dll", false, false, 0},
        {"trust service, redirection off", u"Wintrust.dll", false, true, ERROR_BAD_EXE_FORMAT},
        {"trust service loaded before, redirection off", u"Wintrust.dll", true, true, 0},
        {"kernel32, in every process, redirection off", u"kernel32.dll", false, true, 0},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        // Must come before redirection is switched off; afterwards this load would fail just like
        // the one under test.
        HMODULE held = c.alreadyLoaded ? LoadLibraryW(c.module) : nullptr;
        PVOID previous = nullptr;
        if (c.redirectionOff) {
            ASSERT_TRUE(Wow64DisableWow64FsRedirection(&previous));
        }
        // Clears what the earlier calls left behind, so that an expected 0 is not spoiled by an
        // old error.
        SetLastError(ERROR_SUCCESS);
        HMODULE module = LoadLibraryW(c.module);
        // Saved before the revert, which is another call that may change the last error.
        DWORD error = GetLastError();
        if (c.redirectionOff) {
            ASSERT_TRUE(Wow64RevertWow64FsRedirection(previous));
        }
        EXPECT_EQ(module != nullptr, c.lastError == 0);
        EXPECT_EQ(error, c.lastError);
        if (held != nullptr) {
            // Loading a module that is already in the process gives the same handle back and adds
            // a reference.
            EXPECT_EQ(module, held);
        }
        // Each successful load needs its own FreeLibrary. In the row with an earlier load,
        // `module` and `held` are equal, and the same handle is freed twice on purpose.
        for (HMODULE reference : {module, held}) {
            if (reference != nullptr) {
                EXPECT_TRUE(FreeLibrary(reference));
            }
        }
        ExpectNothingAlive();
    }
}

// One load by bare name. `image` is the path the loader settled on and is empty when the load
// fails.
struct SearchCase {
    const char* name;
    const char16_t* module;
    bool extended;        // LoadLibraryExW with `flags`, else LoadLibraryW
    DWORD flags;
    DWORD lastError;      // 0 when it loads
    const char16_t* image;
    bool exportsFunction; // WinVerifyTrustEx is found in what was loaded
};

// A bare name finds a planted file in the host executable's folder before the system's module,
// as do the search flags that name the application's folder; the system-directory flag, a
// known DLL and a module already loaded do not, and the user directories hold nothing.
TEST_F(EmulatedMachineTest, ABareNameTakesAFilePlantedInTheHostsFolderFirst) {
    const std::u16string hostFolder = u"C:\\Program Files (x86)\\Marvesk\\Tavrin";
    const char16_t* const planted = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\Wintrust.dll";
    const char16_t* const system = u"C:\\Windows\\SysWOW64\\Wintrust.dll";
    const SearchCase cases[] = {
        {"LoadLibraryW", u"Wintrust.dll", false, 0, 0, planted, false},
        {"LoadLibraryExW without flags", u"Wintrust.dll", true, 0, 0, planted, false},
        {"system directory only", u"Wintrust.dll", true, LOAD_LIBRARY_SEARCH_SYSTEM32, 0, system,
         true},
        {"a known DLL", u"kernel32.dll", false, 0, 0, u"C:\\Windows\\SysWOW64\\kernel32.dll",
         false},
        {"a flag not modelled", u"Wintrust.dll", true, 0x00000008, ERROR_INVALID_PARAMETER, u"",
         false},
        {"default directories", u"Wintrust.dll", true, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, 0, planted,
         false},
        {"the application's folder only", u"Wintrust.dll", true,
         LOAD_LIBRARY_SEARCH_APPLICATION_DIR, 0, planted, false},
        {"system directory and the application's folder", u"Wintrust.dll", true,
         LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR, 0, planted, false},
        {"user directories only", u"Wintrust.dll", true, LOAD_LIBRARY_SEARCH_USER_DIRS,
         ERROR_MOD_NOT_FOUND, u"", false},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::WriteFileContents(hostFolder + u"\\Wintrust.dll", "MZ planted copy");
        sim::WriteFileContents(hostFolder + u"\\kernel32.dll", "MZ planted copy");
        HMODULE module = c.extended ? LoadLibraryExW(c.module, nullptr, c.flags)
                                    : LoadLibraryW(c.module);
        EXPECT_EQ(module != nullptr, c.lastError == 0);
        std::vector<sim::ModuleLoad> loads = sim::ModuleLoads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].function, c.extended ? "LoadLibraryExW" : "LoadLibraryW");
        EXPECT_EQ(loads[0].flags, c.flags);
        EXPECT_EQ(loads[0].lastError, c.lastError);
        EXPECT_EQ(loads[0].image, c.image) << Narrow(loads[0].image);
        if (module == nullptr) {
            EXPECT_EQ(GetLastError(), c.lastError);
            continue;
        }
        EXPECT_EQ(GetProcAddress(module, "WinVerifyTrustEx") != nullptr, c.exportsFunction);
        EXPECT_TRUE(FreeLibrary(module));
        ExpectNothingAlive();
    }
}

TEST_F(EmulatedMachineTest, AModuleAlreadyLoadedIsTakenWhateverTheSearch) {
    // The order matters: the system's module is loaded first and the other file is planted
    // afterwards. With nothing loaded, the plain LoadLibraryW below would take the planted file,
    // as the search test shows.
    HMODULE system = LoadLibraryExW(u"Wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(system, nullptr);
    sim::WriteFileContents(u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\Wintrust.dll", "MZ planted");
    HMODULE again = LoadLibraryW(u"Wintrust.dll");
    EXPECT_EQ(again, system);
    // Two loads gave two references to one module, so it is freed twice.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(system));
}

TEST_F(EmulatedMachineTest, RegistryValuesReportTheirSizeAndRefuseShortBuffers) {
    sim::SetRegistryString(u"SOFTWARE\\Test", u"Name", u"abc");  // 8 bytes with the terminator
    HKEY key = nullptr;
    // The key was stored as SOFTWARE\Test and is opened in lower case, so the lookup must ignore
    // case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\test", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the call only reports type and size. The size is in bytes and counts the
    // terminator: 4 characters of 2 bytes make 8.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);
    WCHAR text[4];
    // Six bytes would hold "abc" but not its terminator, which still counts as too short. The call
    // then replaces the 6 with the 8 bytes needed, so a caller can retry with the right size.
    size = 6;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    // `size` is input as well as output. Here it is 4 characters of 2 bytes, exactly the 8 needed.
    size = sizeof(text);
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"abc");
    // Registry calls return their error directly, so these checks compare the result and do not
    // ask GetLastError.
    EXPECT_EQ(RegQueryValueExW(key, u"Other", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sim::Snapshot().registryKeys, 1u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The first close already ended the handle, so a second one is refused.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

// Every way an open fails leaves the caller's key null, so that nothing is closed by mistake.
TEST_F(EmulatedMachineTest, AFailedKeyOpenLeavesANullKey) {
    const struct {
        const char* name;
        const char16_t* subKey;
        void (*arrange)();
        LSTATUS status;
    } cases[] = {
        {"missing key", u"SOFTWARE\\Missing", [] {}, ERROR_FILE_NOT_FOUND},
        {"access refused", u"SOFTWARE\\Test",
         [] { sim::SetRegistryKeyAccess(u"SOFTWARE\\Test", KEY_QUERY_VALUE); }, ERROR_ACCESS_DENIED},
        {"fault plan", u"SOFTWARE\\Test",
         [] { sim::FailCall("RegOpenKeyExW", 1, ERROR_NOT_ENOUGH_MEMORY); }, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::CreateRegistryKey(u"SOFTWARE\\Test");
        c.arrange();
        HKEY key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.subKey, 0, KEY_READ, &key), c.status);
        EXPECT_EQ(key, nullptr);
        ExpectNothingAlive();
    }
}

TEST_F(EmulatedMachineTest, AHostPathThatDoesNotFitIsCutShortAndTerminated) {
    sim::SetHostExecutablePath(u"C:\\App\\host.exe");  // 15 characters
    WCHAR path[16];
    // An exact fit: 15 characters and the terminator fill all 16 places, and the result leaves the
    // terminator out.
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 16), 15u);
    EXPECT_EQ(std::u16string(path), u"C:\\App\\host.exe");
    // One place too few gives the same result, 15, but now it is the buffer size: 14 characters
    // and a terminator. The result alone does not tell the two calls apart; a caller has to
    // compare it with the size it passed or look at the last error.
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 15), 15u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(path), u"C:\\App\\host.ex");
}

// Two switches must both be on for the child to reach the file: the handle's own inheritable flag
// and the inherit argument of CreateProcessW. Each failing row turns off just one of them.
TEST_F(EmulatedMachineTest, AProgramGetsOnlyInheritableHandlesAndOnlyWhenItInherits) {
    const std::u16string program = u"C:\\Tools\\tool.exe";
    sim::Program behaviour;
    // What the program writes to its standard output when launched; it serves as the trace that
    // the handle was usable.
    behaviour.standardOutput = "out";
    sim::InstallProgram(program, behaviour);
    sim::CreateDirectories(u"C:\\Logs");
    struct Case {
        const char* name;
        BOOL inheritableHandle;
        BOOL inheritHandles;
        bool reachesFile;
    } cases[] = {
        {"inheritable, inherited", TRUE, TRUE, true},
        {"not inheritable", FALSE, TRUE, false},
        {"inheritance off", TRUE, FALSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CREATE_ALWAYS empties the log for each row. Without that, the "out" of the first row
        // would still be there when the next rows expect an empty file.
        HANDLE log = Open(u"C:\\Logs\\out.log", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                          c.inheritableHandle);
        ASSERT_NE(log, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        // The handle in hStdOutput counts only with this flag set.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = log;
        PROCESS_INFORMATION process = {};
        // A writable array, because CreateProcessW may modify the command line it is given.
        WCHAR commandLine[] = u"tool";
        ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine, nullptr, nullptr, c.inheritHandles,
                                   0, nullptr, nullptr, &startup, &process));
        // No wait stands between the launch and this read, so the output has to be in the file
        // when CreateProcessW returns.
        EXPECT_EQ(sim::ReadFileContents(u"C:\\Logs\\out.log"), c.reachesFile ? "out" : "");
        // Launches pile up over the rows, as the machine is not reset; the last entry belongs to
        // this row.
        EXPECT_EQ(sim::ProcessLaunches().back().inheritedFiles.size(), c.reachesFile ? 1u : 0u);
        EXPECT_TRUE(CloseHandle(log));
        // The caller owns both the process and the thread handle, whether or not the program has
        // finished.
        EXPECT_TRUE(CloseHandle(process.hProcess));
        EXPECT_TRUE(CloseHandle(process.hThread));
    }
}

// Follows one program of 5000 ms through a poll, a timed wait and an endless wait. The clock
// readings are exact, which they could not be if the waits took real time.
TEST_F(EmulatedMachineTest, WaitsOnProgramsMoveTheEmulatedClockInsteadOfSleeping) {
    const std::u16string program = u"C:\\Tools\\slow.exe";
    sim::Program slow;
    slow.exitCode = 7;
    slow.runTimeMs = 5000;
    sim::InstallProgram(program, slow);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    WCHAR commandLine[] = u"slow";
    ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    // While the program runs, the call itself succeeds and the exit code reads STILL_ACTIVE.
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    // A wait of 0 only polls and leaves the clock alone: after it and the wait of 2000 ms the
    // clock stands at exactly 2000.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 2000), WAIT_TIMEOUT);
    EXPECT_EQ(sim::ProcessClockMs(), 2000u);
    EXPECT_EQ(sim::RunningPrograms(), 1u);
    // An endless wait moves the clock only by what is left to run, 5000 - 2000 = 3000 ms. The
    // thread handle is signalled at the program's end just like the process handle.
    EXPECT_EQ(WaitForSingleObject(process.hThread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(sim::ProcessClockMs(), 5000u);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 7u);
    // The thread handle is no process handle.
    EXPECT_FALSE(GetExitCodeProcess(process.hThread, &exitCode));
    // Counts programs still running, not open handles: it is 0 although both handles are closed
    // only below.
    EXPECT_EQ(sim::RunningPrograms(), 0u);
    EXPECT_TRUE(CloseHandle(process.hProcess));
    EXPECT_TRUE(CloseHandle(process.hThread));

    WCHAR missing[] = u"missing";
    // No program was installed under this path, so the launch fails like an open of a missing
    // file.
    EXPECT_FALSE(CreateProcessW(u"C:\\Tools\\missing.exe", missing, nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &startup, &process));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

using DirectoryQuery = UINT(WINAPI*)(LPWSTR, UINT);

// The three queries share one signature, so a function pointer lets each row run the same checks.
struct DirectoryCase {
    const char* name;
    DirectoryQuery query;
    std::u16string directory;
};

// A buffer that holds the text and its terminator gets the length without the terminator;
// a smaller one (none at all included) gets the size needed with it, and nothing written.
TEST_F(EmulatedMachineTest, DirectoryQueriesGiveTheLengthOrTheSizeNeeded) {
    // The system directory is reported as system32, even though a redirected thread that uses this
    // name ends up in SysWOW64.
    const DirectoryCase cases[] = {
        {"Windows", &GetWindowsDirectoryW, u"C:\\Windows"},
        {"system", &GetSystemDirectoryW, u"C:\\Windows\\system32"},
        {"WOW64 system", &GetSystemWow64DirectoryW, u"C:\\Windows\\SysWOW64"},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT length = static_cast<UINT>(c.directory.size());
        // Asking with no buffer is the way to learn the size. For C:\Windows, 10 characters long,
        // the answer is 11.
        EXPECT_EQ(c.query(nullptr, 0), length + 1);
        // The two ends of the range that is too short: room for a single character, and room for
        // the text without its terminator.
        for (UINT size : {1u, length}) {
            SCOPED_TRACE(size);
            // The real buffer is larger than the size passed on, and filled with a marker. A
            // write, even one past the stated size, changes a marker and shows up in the
            // comparison.
            std::u16string buffer(length + 1, u'#');
            EXPECT_EQ(c.query(buffer.data(), size), length + 1);
            EXPECT_EQ(buffer, std::u16string(length + 1, u'#'));
        }
        std::u16string buffer(length + 1, u'#');
        EXPECT_EQ(c.query(buffer.data(), length + 1), length);
        // The expected text gets an explicit terminator because the buffer is compared at its full
        // length of length + 1.
        EXPECT_EQ(buffer, c.directory + u'\0');
    }
}

// One copy with the target's state before and after. A refused copy must leave the target as it
// was: "old" stays "old", and an absent target stays absent.
struct CopyCase {
    const char* name;
    bool sourcePresent;
    const char* targetBefore;    // null: no target file
    DWORD targetAttributes;      // given to a target that is there
    BOOL failIfExists;
    DWORD error;                 // 0 when the copy succeeds
    const char* targetAfter;     // null: no target file
};

// An existing target stops the copy when failIfExists is TRUE. With FALSE it is replaced, unless
// it is read-only, which gives ERROR_ACCESS_DENIED and keeps the old contents.
TEST_F(EmulatedMachineTest, CopyFileRefusesAnExistingTargetOnlyWhenAsked) {
    const std::u16string source = u"C:\\Data\\source.dll";
    const std::u16string target = u"C:\\Out\\target.dll";
    const DWORD normal = FILE_ATTRIBUTE_NORMAL;
    const CopyCase cases[] = {
        {"target absent", true, nullptr, normal, TRUE, 0, "new"},
        {"target present, fail if it exists", true, "old", normal, TRUE, ERROR_FILE_EXISTS, "old"},
        {"target present, replace it", true, "old", normal, FALSE, 0, "new"},
        {"read-only target, replace it", true, "old", FILE_ATTRIBUTE_READONLY, FALSE,
         ERROR_ACCESS_DENIED, "old"},
        {"source absent", false, nullptr, normal, TRUE, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::CreateDirectories(u"C:\\Data");
        sim::CreateDirectories(u"C:\\Out");
        if (c.sourcePresent) sim::WriteFileContents(source, "new");
        if (c.targetBefore != nullptr) {
            sim::WriteFileContents(target, c.targetBefore);
            sim::SetFileAttributesOf(target, c.targetAttributes);
        }
        // Cleared so that an error read after a failed copy comes from the copy and not from the
        // setup. After a success the last error is not checked.
        SetLastError(0);
        EXPECT_EQ(CopyFileW(source.c_str(), target.c_str(), c.failIfExists), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(sim::FileExists(target), c.targetAfter != nullptr);
        if (c.targetAfter != nullptr) {
            EXPECT_EQ(sim::ReadFileContents(target), c.targetAfter);
        }
        ExpectNothingAlive();
    }
    // A missing folder is a missing path, for the target as for the source.
    sim::WriteFileContents(source, "new");
    // The last row left both folders but no source, so the source was written again first; the
    // target's missing folder is then the only reason to fail. The second call swaps the roles:
    // C:\Out exists and the source's folder does not.
    EXPECT_FALSE(CopyFileW(source.c_str(), u"C:\\Nowhere\\target.dll", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(u"C:\\Nowhere\\source.dll", target.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(EmulatedMachineTest, AFailedKnownFolderQueryLeavesNoStringToFree) {
    // Starts as a non-null value, so finding null afterwards proves that the failed call wrote it.
    PWSTR folder = reinterpret_cast<PWSTR>(&folder);  // anything but null
    // Only the first call fails; the second one below goes through. The Win32 error comes back
    // wrapped in an HRESULT, not through GetLastError.
    sim::FailCall("SHGetKnownFolderPath", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, &folder),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(folder, nullptr);
    // Nothing was allocated on failure, so a caller that returns early leaks nothing.
    EXPECT_EQ(sim::Snapshot().coTaskBlocks, 0u);

    // An assertion, because building a string from a null pointer below would be undefined.
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, &folder),
              S_OK);
    EXPECT_EQ(std::u16string(folder), u"C:\\Program Files (x86)");
    EXPECT_EQ(sim::Snapshot().coTaskBlocks, 1u);
    // A successful query hands the string to the caller, who has to free it with CoTaskMemFree.
    CoTaskMemFree(folder);
}

// Unless told not to look, the shell answers only for a folder that is there and that the caller
// can reach; asked to create it, it makes a missing one.
TEST_F(EmulatedMachineTest, TheKnownFolderIsVerifiedUnlessTheCallerSaysNot) {
    const std::u16string folder = u"D:\\Apps (x86)";
    enum class Folder { Present, Missing, Refused };
    const struct {
        const char* name;
        Folder state;
        DWORD flags;
        HRESULT result;
        bool thereAfter;  // for a folder the test can look at
    } cases[] = {
        {"present", Folder::Present, KF_FLAG_DEFAULT, S_OK, true},
        {"missing", Folder::Missing, KF_FLAG_DEFAULT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
        {"missing, not verified", Folder::Missing, KF_FLAG_DONT_VERIFY, S_OK, false},
        {"missing, created", Folder::Missing, KF_FLAG_CREATE, S_OK, true},
        {"missing, created without verifying", Folder::Missing, KF_FLAG_CREATE | KF_FLAG_DONT_VERIFY,
         S_OK, true},
        {"refused", Folder::Refused, KF_FLAG_DEFAULT, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), true},
        {"refused, not verified", Folder::Refused, KF_FLAG_DONT_VERIFY, S_OK, true},
        {"refused, created", Folder::Refused, KF_FLAG_CREATE, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetProgramFilesX86(folder);
        if (c.state != Folder::Missing) sim::CreateDirectories(folder);
        if (c.state == Folder::Refused) sim::DenyAccess(folder);
        PWSTR path = reinterpret_cast<PWSTR>(&path);  // anything but null
        EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, c.flags, nullptr, &path), c.result);
        if (c.result == S_OK) {
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(std::u16string(path), folder);
        } else {
            EXPECT_EQ(path, nullptr);
        }
        CoTaskMemFree(path);
        if (c.state != Folder::Refused) {
            EXPECT_EQ(GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES, c.thereAfter);
        }
        ExpectNothingAlive();
    }
}

}  // namespace

namespace {

const std::u16string kLink = u"C:\\Data\\link.txt";
const std::u16string kTarget = u"C:\\Data\\target.txt";

struct LinkCase {
    const char* name;
    bool hardLink;
    bool targetExists;
    DWORD disposition;
    DWORD flags;
    DWORD lastError;           // after the call, success or not
    const char* targetAfter;   // null: no target file
    DWORD attributesOpened;    // of what the open reached, when it opened
};

// A symbolic link is followed by an open unless it asks for the link itself; CREATE_NEW never
// creates anything where a name is taken; a hard link is the same file under a second name.
TEST_F(EmulatedMachineTest, OpensAtALinkFollowItOnlyWhenTheyMay) {
    const LinkCase cases[] = {
        {"create always through a symbolic link truncates its target", false, true, CREATE_ALWAYS,
         0, ERROR_ALREADY_EXISTS, "", FILE_ATTRIBUTE_NORMAL},
        {"create always through a dangling symbolic link creates its target", false, false,
         CREATE_ALWAYS, 0, 0, "", FILE_ATTRIBUTE_NORMAL},
        {"create new at a symbolic link", false, true, CREATE_NEW, 0, ERROR_FILE_EXISTS, "old", 0},
        {"create new at a dangling symbolic link", false, false, CREATE_NEW,
         FILE_FLAG_OPEN_REPARSE_POINT, ERROR_FILE_EXISTS, nullptr, 0},
        {"open existing of the link itself", false, true, OPEN_EXISTING,
         FILE_FLAG_OPEN_REPARSE_POINT, 0, "old", FILE_ATTRIBUTE_REPARSE_POINT},
        {"create always through a hard link truncates the file", true, true, CREATE_ALWAYS, 0,
         ERROR_ALREADY_EXISTS, "", FILE_ATTRIBUTE_NORMAL},
        {"create new at a hard link", true, true, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
         ERROR_FILE_EXISTS, "old", 0},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        if (c.targetExists) sim::WriteFileContents(kTarget, "old");
        if (c.hardLink) {
            sim::CreateHardLink(kLink, kTarget);
        } else {
            sim::CreateSymbolicLink(kLink, kTarget);
        }
        HANDLE file = CreateFileW(kLink.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  c.disposition, c.flags, nullptr);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (file != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION information = {};
            EXPECT_TRUE(GetFileInformationByHandle(file, &information));
            EXPECT_EQ(information.dwFileAttributes, c.attributesOpened);
            EXPECT_EQ(information.nNumberOfLinks, c.hardLink ? 2u : 1u);
            EXPECT_TRUE(CloseHandle(file));
        }
        EXPECT_EQ(c.attributesOpened != 0, file != INVALID_HANDLE_VALUE);
        EXPECT_EQ(sim::FileExists(kTarget), c.targetAfter != nullptr);
        if (c.targetAfter != nullptr) {
            EXPECT_EQ(sim::ReadFileContents(kTarget), c.targetAfter);
        }
        // A query names the link itself.
        EXPECT_EQ(GetFileAttributesW(kLink.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
                  c.hardLink ? 0u : static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
        ExpectNothingAlive();
    }
}

TEST_F(EmulatedMachineTest, AFolderWithAnOpenFileBelowItCannotBeMoved) {
    sim::WriteFileContents(u"C:\\Data\\Inner\\held.txt", "held");
    HANDLE held = CreateFileW(u"C:\\Data\\Inner\\held.txt", GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExW(u"C:\\Data\\Inner", u"C:\\Data\\Moved", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_TRUE(MoveFileExW(u"C:\\Data\\Inner", u"C:\\Data\\Moved", 0));
    EXPECT_EQ(sim::ReadFileContents(u"C:\\Data\\Moved\\held.txt"), "held");
    EXPECT_FALSE(MoveFileExW(u"C:\\Data\\Moved\\held.txt", u"D:\\held.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
}

}  // namespace

namespace {

// The trust service's verdict through the library's verifier.
LONG VerifyAt(const std::u16string& path, HANDLE file) {
    quarnfd::TrustVerifier verifier;
    GUID policy = DRIVER_ACTION_VERIFY;
    return verifier.VerifyFile(path.c_str(), file, &policy);
}

// A signature belongs to the file: it goes with the file when it moves or is copied, a write
// breaks it, and a verification given an open file judges that file whatever its name now holds.
TEST_F(EmulatedMachineTest, ATrustVerdictBelongsToTheFileNotItsName) {
    const std::u16string signedFile = u"C:\\Data\\signed.dll";
    const std::u16string aside = u"C:\\Data\\aside.dll";
    sim::WriteFileContents(signedFile, "signed");
    sim::SetTrustVerdict(signedFile, 0);
    HANDLE held = CreateFileW(signedFile.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MoveFileExW(signedFile.c_str(), aside.c_str(), 0));
    sim::WriteFileContents(signedFile, "unsigned, at the old name");

    EXPECT_EQ(VerifyAt(signedFile, nullptr), TRUST_E_NOSIGNATURE);
    EXPECT_EQ(VerifyAt(signedFile, held), 0);
    EXPECT_EQ(VerifyAt(aside, nullptr), 0);
    EXPECT_TRUE(CopyFileW(aside.c_str(), u"C:\\Data\\copy.dll", TRUE));
    EXPECT_EQ(VerifyAt(u"C:\\Data\\copy.dll", nullptr), 0);

    HANDLE writer = CreateFileW(aside.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(writer, "x", 1, &written, nullptr));
    EXPECT_EQ(VerifyAt(aside, nullptr), TRUST_E_NOSIGNATURE);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(held));
}

}  // namespace
