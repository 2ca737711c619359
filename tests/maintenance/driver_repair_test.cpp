// OvixFilterDriverRepair: which installer runs take place, what each is given, its log file,
// and what the repair reports.
#include "maintenance_test.h"

#include <quarnfdapi.h>

#include <functional>

#include "core/heap.h"
#include "maintenance/driver_repair.h"

namespace {

const std::u16string kInstaller =
    u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarninstfd.exe";
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\quarnfd";
const std::u16string kLogPath = u"C:\\Windows\\TEMP\\quarn-win-driverinstaller-987532024.log";
// The two masks differ only in bit 0x0100, which asks for the 64-bit registry view. The mask
// without it is what the repair is expected to use on 32-bit Windows.
constexpr REGSAM kFullAccessIn64BitView = 0x000F013F;
constexpr REGSAM kFullAccess = 0x000F003F;

SYSTEMTIME UtcTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = 250;
    return time;
}

void RegisterService(const std::u16string& displayName = u"quarnfd network filter") {
    sim::SetRegistryString(kServiceKey, u"DisplayName", displayName);
}

sim::Program Installer(DWORD exitCode, DWORD runTimeMs = 0, std::string output = {}) {
    sim::Program program;
    program.exitCode = exitCode;
    program.runTimeMs = runTimeMs;
    program.standardOutput = std::move(output);
    return program;
}

// The lines come in launch order, so comparing the list checks both which runs took place and
// their sequence. " /U" is the uninstall run and a single space is the install run.
std::vector<std::u16string> CommandLines() {
    std::vector<std::u16string> lines;
    for (const sim::ProcessLaunch& launch : sim::ProcessLaunches()) lines.push_back(launch.commandLine);
    return lines;
}

// Fixes the clock so that the log path can be predicted. Tests that reset the machine and then
// look at the log path set the time again.
class RepairTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        // 07:08:09 UTC on 5 March 2024.
        sim::SetSystemTime(UtcTime(2024, 3, 5, 7, 8, 9));
    }
};

// Follows the log handle from its creation, through the handles the installer inherits, to the
// final contents of the file. Later tests check only what differs from this plain run.
TEST_F(RepairTest, WithoutTheServiceOnlyTheInstallRunTakesPlaceWithItsOutputInTheLog) {
    sim::Program program = Installer(0, 1500, "installing\n");
    program.standardError = "a warning\n";
    sim::InstallProgram(kInstaller, program);

    EXPECT_EQ(OvixFilterDriverRepair(), 0u);

    std::vector<sim::RegistryOpen> opens = sim::RegistryOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].subKey, kServiceKey);
    EXPECT_EQ(opens[0].options, 0u);
    // Full access is asked for although the repair only needs to read a value. A key that grants
    // less therefore fails to open and counts as absent.
    EXPECT_EQ(opens[0].desired, kFullAccessIn64BitView);
    EXPECT_EQ(opens[0].result, ERROR_FILE_NOT_FOUND);

    std::vector<sim::FileOpen> files = sim::FileOpens();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, kLogPath);
    EXPECT_EQ(files[0].access, FILE_ALL_ACCESS);
    // Others may read and write the log while it is open, but not delete it. A second repair in a
    // later test runs into this.
    EXPECT_EQ(files[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(files[0].securityAttributesGiven);
    EXPECT_EQ(files[0].securityAttributes.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(files[0].securityAttributes.lpSecurityDescriptor, nullptr);
    // The installer can write to the log only if the handle is inheritable, which this flag makes
    // it. The null descriptor above leaves the file with default security.
    EXPECT_EQ(files[0].securityAttributes.bInheritHandle, TRUE);
    EXPECT_EQ(files[0].disposition, CREATE_ALWAYS);
    EXPECT_EQ(files[0].flagsAndAttributes, 0u);
    EXPECT_TRUE(files[0].opened);

    std::vector<sim::ProcessLaunch> launches = sim::ProcessLaunches();
    ASSERT_EQ(launches.size(), 1u);
    const sim::ProcessLaunch& launch = launches[0];
    EXPECT_EQ(launch.applicationName, kInstaller);
    // The program is named by the application name, so the command line carries only the argument
    // part, here a lone space.
    EXPECT_EQ(launch.commandLine, u" ");
    EXPECT_FALSE(launch.processAttributesGiven);
    EXPECT_FALSE(launch.threadAttributesGiven);
    // Inheritance must be on for the log handle to reach the installer. The inheritedFiles check
    // below shows that no other file goes with it.
    EXPECT_EQ(launch.inheritHandles, TRUE);
    EXPECT_EQ(launch.creationFlags, CREATE_NO_WINDOW);
    EXPECT_FALSE(launch.environmentGiven);
    EXPECT_FALSE(launch.currentDirectoryGiven);
    EXPECT_EQ(launch.startup.cb, sizeof(STARTUPINFOW));
    EXPECT_EQ(launch.startup.lpDesktop, nullptr);
    EXPECT_EQ(launch.startup.lpTitle, nullptr);
    // With this flag the installer takes its three standard handles from the structure. Input is
    // an invalid handle, while output and error share the log handle, so both streams land in one
    // file.
    EXPECT_EQ(launch.startup.dwFlags, STARTF_USESTDHANDLES);
    EXPECT_EQ(launch.startup.wShowWindow, 0);
    EXPECT_EQ(launch.startup.hStdInput, INVALID_HANDLE_VALUE);
    EXPECT_NE(launch.startup.hStdOutput, nullptr);
    EXPECT_NE(launch.startup.hStdOutput, INVALID_HANDLE_VALUE);
    EXPECT_EQ(launch.startup.hStdError, launch.startup.hStdOutput);
    EXPECT_EQ(launch.standardOutputFile, kLogPath);
    EXPECT_EQ(launch.standardErrorFile, kLogPath);
    EXPECT_EQ(launch.inheritedFiles, std::vector<std::u16string>{kLogPath});
    EXPECT_TRUE(launch.started);

    // Output and error use one handle and so one file position, which is why neither text
    // overwrites the other.
    EXPECT_EQ(sim::ReadFileContents(kLogPath), "installing\na warning\n");
    EXPECT_EQ(sim::OpenCount(kLogPath), 0u);
    // The wait ended together with the installer, at 1500 ms, and did not last its full 90
    // seconds.
    EXPECT_EQ(sim::ProcessClockMs(), 1500u);
}

TEST_F(RepairTest, WithTheServiceTheUninstallRunComesFirstAndTheSameSecondReusesTheLog) {
    RegisterService();
    sim::InstallProgramRun(kInstaller, u" /U", Installer(0, 0, "removed\n"));
    sim::InstallProgramRun(kInstaller, u" ", Installer(0, 0, "installed\n"));

    EXPECT_EQ(OvixFilterDriverRepair(), 0u);

    EXPECT_EQ(CommandLines(), (std::vector<std::u16string>{u" /U", u" "}));
    std::vector<sim::FileOpen> files = sim::FileOpens();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].path, kLogPath);
    // CREATE_ALWAYS sets this code on success when it replaces an existing file. Taking it for a
    // failed open would leave the second run without a log.
    EXPECT_EQ(files[1].lastError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Both runs started within one second: the install run's log replaced the uninstall run's.
    EXPECT_EQ(sim::ReadFileContents(kLogPath), "installed\n");
}

struct ServiceCase {
    const char* name;
    sim::WindowsKind kind;
    std::function<void()> arrange;
    REGSAM desired;
    LSTATUS openResult;
    std::vector<std::u16string> runs;
};

// A service that cannot be read is treated as absent, not as an error: the uninstall run is
// skipped and the repair still returns 0. A name of 259 characters with its terminator takes 260 *
// 2 = 520 bytes and fits, while 260 characters need 522.
TEST_F(RepairTest, TheServiceCountsAsPresentOnlyWhenItsDisplayNameCanBeRead) {
    const std::vector<std::u16string> installOnly = {u" "};
    const std::vector<std::u16string> both = {u" /U", u" "};
    const ServiceCase cases[] = {
        {"no key", sim::WindowsKind::Wow64, [] {}, kFullAccessIn64BitView, ERROR_FILE_NOT_FOUND,
         installOnly},
        {"key without DisplayName", sim::WindowsKind::Wow64, [] { sim::CreateRegistryKey(kServiceKey); },
         kFullAccessIn64BitView, ERROR_SUCCESS, installOnly},
        {"DisplayName fills the 520 bytes", sim::WindowsKind::Wow64,
         [] { RegisterService(std::u16string(259, u'n')); }, kFullAccessIn64BitView, ERROR_SUCCESS,
         both},
        {"DisplayName two bytes too long", sim::WindowsKind::Wow64,
         [] { RegisterService(std::u16string(260, u'n')); }, kFullAccessIn64BitView, ERROR_SUCCESS,
         installOnly},
        {"key refuses full access", sim::WindowsKind::Wow64,
         [] {
             RegisterService();
             sim::SetRegistryKeyAccess(kServiceKey, KEY_READ);
         },
         kFullAccessIn64BitView, ERROR_ACCESS_DENIED, installOnly},
        {"32-bit Windows asks for no 64-bit view", sim::WindowsKind::Bits32, [] { RegisterService(); },
         kFullAccess, ERROR_SUCCESS, both},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetWindowsKind(c.kind);
        sim::InstallProgram(kInstaller, Installer(0));
        c.arrange();

        EXPECT_EQ(OvixFilterDriverRepair(), 0u);
        std::vector<sim::RegistryOpen> opens = sim::RegistryOpens();
        // One open serves the whole repair: the install run that follows an uninstall run does not
        // look for the service again.
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].desired, c.desired);
        EXPECT_EQ(opens[0].result, c.openResult);
        EXPECT_EQ(CommandLines(), c.runs);
        ExpectNothingAlive();
    }
}

struct LogNameCase {
    const char* name;
    SYSTEMTIME utc;
    std::u16string windowsDirectory;
    std::u16string path;
};

// Second, minute, hour, day, month and year are joined without padding, so 9, 8, 7, 5, 3 and 2024
// give 987532024. Different times can share a name: 1 then 11 and 11 then 1 both start with 111.
TEST_F(RepairTest, TheLogIsNamedFromTheUtcTimeInTheWindowsTempFolder) {
    const LogNameCase cases[] = {
        {"07:08:09 on 5 March 2024", UtcTime(2024, 3, 5, 7, 8, 9), u"C:\\Windows", kLogPath},
        {"no padding", UtcTime(2023, 12, 31, 23, 59, 59), u"C:\\Windows",
         u"C:\\Windows\\TEMP\\quarn-win-driverinstaller-59592331122023.log"},
        {"second 1, minute 11", UtcTime(2024, 1, 2, 3, 11, 1), u"C:\\Windows",
         u"C:\\Windows\\TEMP\\quarn-win-driverinstaller-1113212024.log"},
        {"second 11, minute 1: the same name", UtcTime(2024, 1, 2, 3, 1, 11), u"C:\\Windows",
         u"C:\\Windows\\TEMP\\quarn-win-driverinstaller-1113212024.log"},
        {"another Windows directory", UtcTime(2024, 3, 5, 7, 8, 9), u"D:\\WinNT",
         u"D:\\WinNT\\TEMP\\quarn-win-driverinstaller-987532024.log"},
    };
    for (const LogNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetSystemTime(c.utc);
        sim::SetWindowsDirectory(c.windowsDirectory);
        // The caller owns the returned block and gives it back through FreeBlock; otherwise the
        // check at the end of the loop would find it alive.
        WCHAR* path = quarnfd::MakeInstallerLogPath();
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::u16string(path), c.path);
        quarnfd::FreeBlock(path);
        ExpectNothingAlive();
    }
}

struct MissingLogCase {
    const char* name;
    std::function<void()> arrange;
};

// Each row breaks a different step of making the log, and the installer is still launched once
// with a result of 0. The Windows directory is asked for twice, first for its length and then for
// its text, so failing call 1 and failing call 2 are separate rows.
TEST_F(RepairTest, WithoutALogTheInstallerRunsWithoutRedirectedHandles) {
    const MissingLogCase cases[] = {
        {"Windows directory length unknown",
         [] { sim::FailCall("GetWindowsDirectoryW", 1, ERROR_ACCESS_DENIED); }},
        {"Windows directory unreadable", [] { sim::FailCall("GetWindowsDirectoryW", 2, ERROR_ACCESS_DENIED); }},
        {"no memory for the path", [] { sim::FailHeapAllocation(1); }},
        {"no TEMP folder", [] {
             // The Windows folder exists here without TEMP beneath it. The library does not create
             // the missing folder, so the log cannot be opened.
             sim::SetWindowsDirectory(u"D:\\WinNT");
             sim::CreateDirectories(u"D:\\WinNT");
         }},
        {"log file cannot be created", [] { sim::DenyWrite(u"C:\\Windows\\TEMP"); }},
    };
    for (const MissingLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetSystemTime(UtcTime(2024, 3, 5, 7, 8, 9));
        sim::InstallProgram(kInstaller, Installer(0, 0, "output nobody keeps\n"));
        c.arrange();

        EXPECT_EQ(OvixFilterDriverRepair(), 0u);
        std::vector<sim::ProcessLaunch> launches = sim::ProcessLaunches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].startup.cb, sizeof(STARTUPINFOW));
        // The flag and the handles are left out together. With the flag set and null handles, the
        // installer would be told to use handles that do not exist.
        EXPECT_EQ(launches[0].startup.dwFlags, 0u);
        EXPECT_EQ(launches[0].startup.hStdInput, nullptr);
        EXPECT_EQ(launches[0].startup.hStdOutput, nullptr);
        EXPECT_EQ(launches[0].startup.hStdError, nullptr);
        EXPECT_EQ(launches[0].inheritHandles, TRUE);
        EXPECT_TRUE(launches[0].inheritedFiles.empty());
        EXPECT_FALSE(sim::FileExists(kLogPath));
        ExpectNothingAlive();
    }
}

struct HostPathCase {
    const char* name;
    std::u16string host;
    std::u16string installer;  // the application name launched; empty when preparation fails
};

// The installer path is the host path up to its last backslash, followed by drv\quarninstfd.exe,
// which has 19 characters. 240 + 19 = 259 fits within MAX_PATH beside the terminator, and 241 + 19
// = 260 does not.
TEST_F(RepairTest, TheInstallerPathComesFromTheHostExecutablesFolder) {
    const std::u16string folder240 = u"C:\\" + std::u16string(236, u'd') + u"\\";  // 240 characters
    const HostPathCase cases[] = {
        {"usual", u"C:\\Apps\\Host\\host.exe", u"C:\\Apps\\Host\\drv\\quarninstfd.exe"},
        {"no backslash", u"host.exe", u"drv\\quarninstfd.exe"},
        {"installer path of 259 characters", folder240 + u"h.exe", folder240 + u"drv\\quarninstfd.exe"},
        {"installer path of 260 characters", u"C:\\" + std::u16string(237, u'd') + u"\\h.exe", u""},
        {"host path of 259 characters", u"C:\\" + std::u16string(256, u'h'), u"C:\\drv\\quarninstfd.exe"},
        {"host path of 260 characters, cut short", u"C:\\" + std::u16string(257, u'h'), u""},
        {"empty host path", u"", u""},
    };
    // The host paths of 259 and 260 characters both lie directly in C:\, so the installer path
    // would be short enough for either. The longer one fails because a host path that was cut
    // short is not used.
    for (const HostPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetHostExecutablePath(c.host);
        // An empty installer path marks the rows where preparation fails, which the repair reports
        // as 31, ERROR_GEN_FAILURE.
        bool prepared = !c.installer.empty();
        // A relative installer path is found from the current directory, C:\.
        if (prepared) sim::InstallProgram(c.installer, Installer(0));

        EXPECT_EQ(OvixFilterDriverRepair(), prepared ? 0u : 31u);
        std::vector<sim::ProcessLaunch> launches = sim::ProcessLaunches();
        ASSERT_EQ(launches.size(), prepared ? 1u : 0u);
        if (prepared) {
            EXPECT_EQ(launches[0].applicationName, c.installer);
        }
        if (!prepared) {
            // Preparation comes before the service check, so a failure there leaves the registry
            // unopened.
            EXPECT_TRUE(sim::RegistryOpens().empty());
        }
        ExpectNothingAlive();
    }
}

// The WOW64 state decides which registry view to ask for, so the repair does not go on without it.
// The service is registered here so that a repair that continued anyway would show up as a
// registry open and a launch.
TEST_F(RepairTest, PreparationFailsWhenThePlatformCannotTellThePathOrTheWow64State) {
    const char* const failing[] = {"GetModuleFileNameW", "IsWow64Process"};
    for (const char* function : failing) {
        SCOPED_TRACE(function);
        sim::ResetMachine();
        RegisterService();
        sim::InstallProgram(kInstaller, Installer(0));
        sim::FailCall(function, 1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(OvixFilterDriverRepair(), static_cast<DWORD>(ERROR_GEN_FAILURE));
        EXPECT_TRUE(sim::ProcessLaunches().empty());
        EXPECT_TRUE(sim::RegistryOpens().empty());
        ExpectNothingAlive();
    }
}

struct OutcomeCase {
    const char* name;
    bool servicePresent;
    sim::Program uninstall;
    sim::Program install;
    DWORD result;
    std::vector<std::u16string> runs;
    uint64_t clockAfterMs;
    size_t stillRunning;
};

// Each run has its own 90-second wait, so 80000 + 20000 = 100000 ms over two runs still succeeds.
// Ending at 90000 counts as finished, while 90001 times out with the clock at 90000. The exit
// codes 1, 2, 5 and 259 all become ERROR_INSTALL_FAILURE, so the caller does not see the
// installer's own code.
TEST_F(RepairTest, EachRunsWaitAndExitCodeDecideTheResult) {
    const DWORD forever = sim::kRunsForever;
    const std::vector<std::u16string> installOnly = {u" "};
    const std::vector<std::u16string> both = {u" /U", u" "};
    const std::vector<std::u16string> uninstallOnly = {u" /U"};
    // The install run starts only after an uninstall run that ended with 0. Rows without the
    // service leave the uninstall program empty, because it is not launched there.
    const OutcomeCase cases[] = {
        {"install exits 0", false, {}, Installer(0), 0, installOnly, 0, 0},
        {"install exits 1", false, {}, Installer(1), ERROR_INSTALL_FAILURE, installOnly, 0, 0},
        {"install exits with 259", false, {}, Installer(STILL_ACTIVE), ERROR_INSTALL_FAILURE,
         installOnly, 0, 0},
        {"install ends just inside the wait", false, {}, Installer(0, 89999), 0, installOnly, 89999, 0},
        {"install ends as the wait runs out", false, {}, Installer(0, 90000), 0, installOnly, 90000, 0},
        {"install still running after 90 s", false, {}, Installer(0, 90001), ERROR_TIMEOUT,
         installOnly, 90000, 1},
        {"install never ends", false, {}, Installer(0, forever), ERROR_TIMEOUT, installOnly, 90000, 1},
        {"both runs exit 0", true, Installer(0, 80000), Installer(0, 20000), 0, both, 100000, 0},
        {"uninstall exits 2: no install run", true, Installer(2), Installer(0), ERROR_INSTALL_FAILURE,
         uninstallOnly, 0, 0},
        {"uninstall still running: no install run", true, Installer(0, forever), Installer(0),
         ERROR_TIMEOUT, uninstallOnly, 90000, 1},
        {"install run fails after the uninstall run", true, Installer(0), Installer(5),
         ERROR_INSTALL_FAILURE, both, 0, 0},
    };
    // One row exits with 259, the value of STILL_ACTIVE. It must count as a finished run that
    // failed, because the wait, not the exit code, tells whether the installer has ended.
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        if (c.servicePresent) RegisterService();
        sim::InstallProgramRun(kInstaller, u" /U", c.uninstall);
        sim::InstallProgramRun(kInstaller, u" ", c.install);

        EXPECT_EQ(OvixFilterDriverRepair(), c.result);
        EXPECT_EQ(CommandLines(), c.runs);
        EXPECT_EQ(sim::ProcessClockMs(), c.clockAfterMs);
        EXPECT_EQ(sim::RunningPrograms(), c.stillRunning);
        // A timed-out installer is left running; the library's handles to it are closed.
        ExpectNothingAlive();
    }
}

TEST_F(RepairTest, ARunningInstallerHoldsItsLogSoASecondRepairRunsWithoutOne) {
    sim::InstallProgram(kInstaller, Installer(0, sim::kRunsForever, "first\n"));
    ASSERT_EQ(OvixFilterDriverRepair(), static_cast<DWORD>(ERROR_TIMEOUT));
    ExpectNothingAlive();
    // The installer's inherited copy keeps the log open with read and write sharing only.
    EXPECT_EQ(sim::OpenCount(kLogPath), 1u);
    // This open succeeds because it only reads, which the installer's handle shares, and itself
    // shares reading, writing and deletion, which covers the full access that handle holds.
    HANDLE reader = CreateFileW(kLogPath.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(reader));
    // Sharing only reads conflicts with the write access the installer already holds, so this open
    // is refused. The error is read at once, before another call can change it.
    EXPECT_EQ(CreateFileW(kLogPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // Same second, same name: the log is held without delete sharing, so it does not open.
    EXPECT_EQ(OvixFilterDriverRepair(), static_cast<DWORD>(ERROR_TIMEOUT));
    // The four opens are the first repair's log, the two made by this test and the second repair's
    // log, hence index 3 below. The last one asks for FILE_ALL_ACCESS, which includes deletion,
    // and the installer's handle does not share that.
    std::vector<sim::FileOpen> files = sim::FileOpens();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_FALSE(files[3].opened);
    EXPECT_EQ(files[3].lastError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    std::vector<sim::ProcessLaunch> launches = sim::ProcessLaunches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].startup.dwFlags, 0u);
    EXPECT_EQ(launches[1].startup.hStdOutput, nullptr);
    EXPECT_EQ(sim::ReadFileContents(kLogPath), "first\n");
    EXPECT_EQ(sim::RunningPrograms(), 2u);
}

struct FailureCase {
    const char* name;
    std::function<void()> arrange;
    DWORD result;
};

// An error met while starting or following a run is returned as it is, unlike a nonzero exit code,
// which becomes ERROR_INSTALL_FAILURE. The injected failures hit the first call, so with the
// service present they strike the uninstall run.
TEST_F(RepairTest, AFailedLaunchWaitOrQueryEndsTheRepairWithItsError) {
    const FailureCase cases[] = {
        {"installer missing",
         [] { sim::CreateDirectories(u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv"); },
         ERROR_FILE_NOT_FOUND},
        {"drv folder missing", [] { sim::SetHostExecutablePath(u"C:\\Nowhere\\host.exe"); },
         ERROR_PATH_NOT_FOUND},
        {"process creation fails",
         [] {
             sim::InstallProgram(kInstaller, Installer(0));
             sim::FailCall("CreateProcessW", 1, ERROR_ACCESS_DENIED);
         },
         ERROR_ACCESS_DENIED},
        {"started without a process handle",
         [] {
             sim::Program program = Installer(0);
             // The launch succeeds but there is nothing to wait on. The repair answers with
             // E_HANDLE, an HRESULT and not a Win32 code as in the other rows.
             program.noProcessHandle = true;
             sim::InstallProgram(kInstaller, program);
         },
         static_cast<DWORD>(E_HANDLE)},
        {"wait fails",
         [] {
             sim::InstallProgram(kInstaller, Installer(0));
             sim::FailCall("WaitForSingleObject", 1, ERROR_NO_SYSTEM_RESOURCES);
         },
         ERROR_NO_SYSTEM_RESOURCES},
        {"exit-code query fails",
         [] {
             sim::InstallProgram(kInstaller, Installer(0));
             // The installer has ended by now, but without its exit code the repair does not
             // assume success.
             sim::FailCall("GetExitCodeProcess", 1, ERROR_ACCESS_DENIED);
         },
         ERROR_ACCESS_DENIED},
    };
    // The row for a missing installer creates the drv folder on purpose: without that folder the
    // error would be path not found, as in the row after it.
    for (const FailureCase& c : cases) {
        for (bool servicePresent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (servicePresent ? ", service present" : ""));
            sim::ResetMachine();
            if (servicePresent) RegisterService();
            c.arrange();
            EXPECT_EQ(OvixFilterDriverRepair(), c.result);
            // The first run's failure is the repair's: with the service, no install run follows.
            EXPECT_EQ(CommandLines(), servicePresent ? std::vector<std::u16string>{u" /U"}
                                                     : std::vector<std::u16string>{u" "});
            ExpectNothingAlive();
        }
    }
}

}  // namespace
