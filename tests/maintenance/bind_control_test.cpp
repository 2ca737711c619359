// OvixVerifyBindControlInstallation: found, copied after the signature check, or not installed.
#include "maintenance_test.h"

#include <quarnfdapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using BindControlTest = MaintenanceTest;

// In a 32-bit process with file redirection on, a system32 path leads to SysWOW64, so these two
// spellings can reach the same file or two different ones. The tests compare both to learn which
// view of the disk a call had.
const std::u16string kNativeTarget = u"C:\\Windows\\system32\\quarnfdbctl.dll";
const std::u16string kWow64Target = u"C:\\Windows\\SysWOW64\\quarnfdbctl.dll";
const std::u16string kDriverFolder = u"\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll";
const std::u16string kSource = u"C:\\Program Files (x86)" + kDriverFolder;
const std::string kSourceBytes = "bind-control library, signed";
// Where a bare-name load of the trust service would look first, and where it belongs.
const std::u16string kPlantedTrustService =
    u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\Wintrust.dll";
const std::u16string kSystemTrustService = u"C:\\Windows\\SysWOW64\\Wintrust.dll";
constexpr DWORD kDiskFull = 112;

bool LoadedTrustService() {
    std::vector<std::u16string> loads = ModuleNames(sim::ModuleLoads());
    return std::find(loads.begin(), loads.end(), u"Wintrust.dll") != loads.end();
}

bool Called(const char* function) {
    std::vector<std::string> names = CallNames(sim::MachineCalls());
    return std::find(names.begin(), names.end(), function) != names.end();
}

// WinVerifyTrustEx answers 0 for a good signature. The verdict is tied to the path, so writing
// other bytes to the same file later leaves it in force, which the D: row below relies on.
void PlaceSignedSource(const std::u16string& path) {
    sim::WriteFileContents(path, kSourceBytes);
    sim::SetTrustVerdict(path, 0);
}

// A machine state with what the check must return and leave behind. The two flags tell apart rows
// that share a status, such as a refused signature and a refused copy.
struct CheckCase {
    const char* name;
    std::function<void()> arrange;
    OVIX_BIND_CTRL_STATUS_TYPE result;
    bool verified;                // the trust service was loaded and asked
    bool copyAttempted;
    const char* targetBytes;      // what the native target holds afterwards; null when absent
};

TEST_F(BindControlTest, ResultsOnA64BitSystem) {
    const CheckCase cases[] = {
        {"already installed", [] { sim::WriteFileContents(kNativeTarget, "installed"); },
         OVIX_BIND_CTRL_INSTALLED, false, false, "installed"},
        {"missing, source signed", [] { PlaceSignedSource(kSource); }, OVIX_BIND_CTRL_COPIED, true,
         true, kSourceBytes.c_str()},
        {"missing, source unsigned", [] { sim::WriteFileContents(kSource, "unsigned"); },
         OVIX_BIND_CTRL_NOT_INSTALLED, true, false, nullptr},
        {"missing, source signed but not trusted",
         [] {
             sim::WriteFileContents(kSource, "untrusted");
             sim::SetTrustVerdict(kSource, TRUST_E_SUBJECT_NOT_TRUSTED);
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, true, false, nullptr},
        {"missing, source missing", [] {}, OVIX_BIND_CTRL_NOT_INSTALLED, false, false, nullptr},
        // A link at the source's name is not followed, whatever it names.
        {"missing, source is a symbolic link to a signed file",
         [] {
             PlaceSignedSource(u"C:\\Users\\Public\\quarnfdbctl.dll");
             sim::CreateSymbolicLink(kSource, u"C:\\Users\\Public\\quarnfdbctl.dll");
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, false, false, nullptr},
        {"missing, source is a folder", [] { sim::CreateDirectories(kSource); },
         OVIX_BIND_CTRL_NOT_INSTALLED, false, false, nullptr},
        {"target query denied",
         [] {
             PlaceSignedSource(kSource);
             sim::DenyAccess(kNativeTarget);
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, false, false, nullptr},
        {"copy refused",
         [] {
             PlaceSignedSource(kSource);
             sim::DenyWrite(u"C:\\Windows\\system32");
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, true, true, nullptr},
        {"copy fails",
         [] {
             PlaceSignedSource(kSource);
             sim::FailCall("CopyFileW", 1, kDiskFull);
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, true, true, nullptr},
        {"known folder fails: the default folder is used",
         [] {
             sim::SetProgramFilesX86(u"D:\\Apps (x86)");
             PlaceSignedSource(kSource);
             sim::FailCall("SHGetKnownFolderPath", 1, ERROR_FILE_NOT_FOUND);
         },
         OVIX_BIND_CTRL_COPIED, true, true, kSourceBytes.c_str()},
        {"known folder answers: its folder is used",
         [] {
             sim::SetProgramFilesX86(u"D:\\Apps (x86)");
             PlaceSignedSource(kSource);
             PlaceSignedSource(u"D:\\Apps (x86)" + kDriverFolder);
             sim::WriteFileContents(u"D:\\Apps (x86)" + kDriverFolder, "from D:");
         },
         OVIX_BIND_CTRL_COPIED, true, true, "from D:"},
        {"only the 32-bit system directory has it",
         [] {
             sim::WriteFileContents(kWow64Target, "32-bit copy");
             PlaceSignedSource(kSource);
         },
         OVIX_BIND_CTRL_COPIED, true, true, kSourceBytes.c_str()},
        {"a Wintrust.dll planted in the host's folder",
         [] {
             PlaceSignedSource(kSource);
             sim::WriteFileContents(kPlantedTrustService, "MZ planted");
         },
         OVIX_BIND_CTRL_COPIED, true, true, kSourceBytes.c_str()},
        {"source path too long",
         [] {
             // A folder that is there, as the shell answers only for one that is.
             std::u16string longFolder = u"C:\\" + std::u16string(224, u'p');
             sim::SetProgramFilesX86(longFolder);
             sim::CreateDirectories(longFolder);
         },
         OVIX_BIND_CTRL_NOT_INSTALLED, false, false, nullptr},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        c.arrange();
        EXPECT_EQ(OvixVerifyBindControlInstallation(), c.result);
        EXPECT_EQ(LoadedTrustService(), c.verified);
        for (const sim::ModuleLoad& load : sim::ModuleLoads()) {
            if (load.name != u"Wintrust.dll") continue;
            EXPECT_EQ(load.function, "LoadLibraryExW");
            EXPECT_EQ(load.flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
            EXPECT_EQ(load.image, kSystemTrustService) << Narrow(load.image);
        }
        EXPECT_EQ(sim::TrustCalls().size(), c.verified ? 2u : 0u);
        EXPECT_EQ(Called("CopyFileW"), c.copyAttempted);
        EXPECT_EQ(sim::FileExists(kNativeTarget), c.targetBytes != nullptr);
        if (c.targetBytes != nullptr) {
            EXPECT_EQ(sim::ReadFileContents(kNativeTarget), c.targetBytes);
        }
        EXPECT_FALSE(sim::IsRedirectionDisabledOnThisThread());
        ExpectNothingAlive();
        EXPECT_EQ(sim::OpenTrustStates(), 0u);
    }
}

struct ExpectedCall {
    const char* function;
    std::u16string path;
    std::u16string secondPath;
    bool redirectionDisabled;
};

// Redirection is off for the calls that reach the target and for nothing else: with it off, the
// loader of a 32-bit process would find the native 64-bit trust service and fail to load it.
TEST_F(BindControlTest, OnlyTheCallsOnTheTargetRunWithRedirectionOff) {
    PlaceSignedSource(kSource);
    ASSERT_EQ(OvixVerifyBindControlInstallation(), OVIX_BIND_CTRL_COPIED);

    const ExpectedCall expected[] = {
        {"LoadLibraryW", u"kernel32.dll", u"", false},  // by the guard
        {"GetSystemDirectoryW", u"", u"", false},
        {"GetFileAttributesW", kNativeTarget, u"", true},
        {"SHGetKnownFolderPath", u"", u"", false},
        {"CreateFileW", kSource, u"", false},  // held until the copy has ended
        {"LoadLibraryExW", u"Wintrust.dll", u"", false},
        {"WinVerifyTrustEx", kSource, u"", false},
        {"WinVerifyTrustEx", kSource, u"", false},  // the close
        {"FreeLibrary", u"Wintrust.dll", u"", false},
        {"CopyFileW", kSource, kNativeTarget, true},
        {"GetFileAttributesW", kNativeTarget, u"", true},
        {"FreeLibrary", u"kernel32.dll", u"", false},
    };
    std::vector<sim::MachineCall> calls = sim::MachineCalls();
    ASSERT_EQ(calls.size(), std::size(expected)) << ::testing::PrintToString(CallNames(calls));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + expected[i].function);
        EXPECT_EQ(calls[i].function, expected[i].function);
        EXPECT_EQ(calls[i].path, expected[i].path) << Narrow(calls[i].path);
        EXPECT_EQ(calls[i].secondPath, expected[i].secondPath) << Narrow(calls[i].secondPath);
        EXPECT_EQ(calls[i].redirectionDisabled, expected[i].redirectionDisabled);
    }
    for (const sim::TrustCall& call : sim::TrustCalls()) {
        EXPECT_FALSE(call.redirectionDisabled);
        EXPECT_NE(call.file.hFile, nullptr);  // the service judges the file held open
    }
    std::vector<sim::FileOpen> opens = sim::FileOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, GENERIC_READ);
    EXPECT_EQ(opens[0].share, FILE_SHARE_READ);
    EXPECT_EQ(opens[0].disposition, OPEN_EXISTING);
    EXPECT_EQ(opens[0].flagsAndAttributes, FILE_FLAG_OPEN_REPARSE_POINT);
    // Turned off twice and back on twice, each time as the platform allowed.
    std::vector<sim::RedirectionCall> switches = sim::RedirectionCalls();
    ASSERT_EQ(switches.size(), 4u);
    for (size_t i = 0; i < switches.size(); ++i) {
        EXPECT_EQ(switches[i].function, i % 2 == 0 ? "Wow64DisableWow64FsRedirection"
                                                   : "Wow64RevertWow64FsRedirection");
        EXPECT_TRUE(switches[i].succeeded);
    }
    // The 32-bit directory the platform would have shown is left as it was.
    EXPECT_FALSE(sim::FileExists(kWow64Target));
    EXPECT_FALSE(sim::IsRedirectionDisabledOnThisThread());
}

struct CallerSettingCase {
    const char* name;
    std::function<void()> arrange;
    OVIX_BIND_CTRL_STATUS_TYPE result;
};

// A caller that turned redirection off itself finds it off afterwards: each switch of the check
// gives back the setting it found. The trust service then runs with redirection off as well, as
// the caller has it, and cannot load.
TEST_F(BindControlTest, ACallerWithRedirectionOffKeepsItOff) {
    const CallerSettingCase cases[] = {
        {"already installed", [] { sim::WriteFileContents(kNativeTarget, "installed"); },
         OVIX_BIND_CTRL_INSTALLED},
        {"missing, source signed", [] { PlaceSignedSource(kSource); },
         OVIX_BIND_CTRL_NOT_INSTALLED},
    };
    // With the target present, the check ends before it needs the trust service, so the caller's
    // setting does not matter. With it missing, the trust service cannot load and the signed
    // source stays uncopied.
    for (const CallerSettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        c.arrange();
        PVOID callersSetting = nullptr;
        // The previous setting is stored here for the matching revert below. The test stops if
        // this fails, since the check would then run with redirection on and prove nothing.
        ASSERT_TRUE(Wow64DisableWow64FsRedirection(&callersSetting));
        EXPECT_EQ(OvixVerifyBindControlInstallation(), c.result);
        EXPECT_TRUE(sim::IsRedirectionDisabledOnThisThread());
        EXPECT_TRUE(sim::TrustCalls().empty());
        EXPECT_FALSE(Called("CopyFileW"));
        EXPECT_TRUE(Wow64RevertWow64FsRedirection(callersSetting));
        EXPECT_FALSE(sim::IsRedirectionDisabledOnThisThread());
        ExpectNothingAlive();
    }
}

const std::u16string kSourceFolder = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv";
const std::string kPlanted = "planted library";

// Writes `bytes` into a new file at `path` through the platform, as another process would.
bool WriteNewFile(const std::u16string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return wrote;
}

struct SwapCase {
    const char* name;
    std::function<void()> swap;  // what a local user does while the source is verified
};

// The signed source verified is the file copied: whatever a user does to the source's path
// after the trust service has judged it, the planted bytes never reach the system directory.
TEST_F(BindControlTest, ASourceSwappedWhileItIsVerifiedNeverReachesTheSystemDirectory) {
    const std::u16string planted = kSourceFolder + u"\\planted.dll";
    const SwapCase cases[] = {
        {"written in place",
         [] {
             HANDLE file = CreateFileW(kSource.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
             if (file == INVALID_HANDLE_VALUE) return;
             DWORD written = 0;
             WriteFile(file, kPlanted.data(), static_cast<DWORD>(kPlanted.size()), &written, nullptr);
             CloseHandle(file);
         }},
        {"replaced by a move",
         [planted] {
             if (WriteNewFile(planted, kPlanted)) {
                 MoveFileExW(planted.c_str(), kSource.c_str(), MOVEFILE_REPLACE_EXISTING);
             }
         }},
        {"moved away and a new file put at its name",
         [] {
             if (MoveFileExW(kSource.c_str(), (kSourceFolder + u"\\aside.dll").c_str(), 0)) {
                 WriteNewFile(kSource, kPlanted);
             }
         }},
        {"its folder moved away and another put in its place",
         [] {
             if (MoveFileExW(kSourceFolder.c_str(), (kSourceFolder + u".old").c_str(), 0)) {
                 sim::CreateDirectories(kSourceFolder);
                 WriteNewFile(kSource, kPlanted);
             }
         }},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        PlaceSignedSource(kSource);
        sim::SetVerificationHook(c.swap);
        EXPECT_EQ(OvixVerifyBindControlInstallation(), OVIX_BIND_CTRL_COPIED);
        sim::SetVerificationHook(nullptr);
        EXPECT_EQ(sim::ReadFileContents(kNativeTarget), kSourceBytes);
        EXPECT_EQ(sim::ReadFileContents(kSource), kSourceBytes);
        ExpectNothingAlive();
    }
}

TEST_F(BindControlTest, ALibraryCopiedMeanwhileIsNeverOverwrittenAndCountsAsCopied) {
    PlaceSignedSource(kSource);
    // Another check copies first, while this one waits for the trust service.
    sim::SetVerificationHook([] { sim::WriteFileContents(kNativeTarget, "copied by another check"); });
    // The copy does not replace the existing file, but the query after it finds the target in
    // place. That query decides, so a failed copy still counts as copied here, while the same
    // failure with no file there gives not installed.
    EXPECT_EQ(OvixVerifyBindControlInstallation(), OVIX_BIND_CTRL_COPIED);
    EXPECT_TRUE(Called("CopyFileW"));
    EXPECT_EQ(sim::ReadFileContents(kNativeTarget), "copied by another check");
}

TEST_F(BindControlTest, TwoChecksAtOnceBothCopyAndBothReportCopied) {
    PlaceSignedSource(kSource);
    // The hook captures these locals by reference and runs on both worker threads, so they must
    // outlive the threads and the hook. The mutex guards the count and the release flag.
    std::mutex lock;
    std::condition_variable changed;
    int verifying = 0;
    bool release = false;
    // Both checks found the library missing and now wait in the trust service for each other.
    sim::SetVerificationHook([&] {
        // Waiting gives up the lock, so the other check can enter and the test thread can read the
        // count. The ten-second limit turns a check that never arrives into a failed expectation
        // instead of a hang.
        std::unique_lock<std::mutex> hold(lock);
        ++verifying;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return release; }));
    });
    OVIX_BIND_CTRL_STATUS_TYPE results[2] = {};
    std::thread first([&] { results[0] = OvixVerifyBindControlInstallation(); });
    std::thread second([&] { results[1] = OvixVerifyBindControlInstallation(); });
    {
        std::unique_lock<std::mutex> hold(lock);
        // Short of a timeout the count stays at 2 until the release, because neither check can
        // leave the hook earlier. By then both have found the target missing. EXPECT is used
        // because returning here would destroy joinable threads, which terminates the process.
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return verifying == 2; }));
        release = true;
        changed.notify_all();
    }
    first.join();
    second.join();
    // The hook has to go before the locals it captures leave scope.
    sim::SetVerificationHook(nullptr);
    EXPECT_EQ(results[0], OVIX_BIND_CTRL_COPIED);
    EXPECT_EQ(results[1], OVIX_BIND_CTRL_COPIED);
    std::vector<std::string> names = CallNames(sim::MachineCalls());
    // Both checks try the copy, but only one can create the file. The other finds it in place and
    // reports copied through its second query.
    EXPECT_EQ(std::count(names.begin(), names.end(), "CopyFileW"), 2);
    EXPECT_EQ(sim::ReadFileContents(kNativeTarget), kSourceBytes);
}

// 32-bit Windows has no WOW64 layer, so system32 is the only system directory and no switch is
// needed. The usual results must come without one redirection call.
TEST_F(BindControlTest, OnA32BitSystemTheCheckRunsUnchangedWithNothingToRedirect) {
    const char* const situations[] = {"installed", "copied"};
    for (const char* situation : situations) {
        SCOPED_TRACE(situation);
        sim::ResetMachine();
        sim::SetWindowsKind(sim::WindowsKind::Bits32);
        bool installed = std::string(situation) == "installed";
        if (installed) sim::WriteFileContents(kNativeTarget, "installed");
        // The 32-bit Program Files folder is the ordinary one there.
        PlaceSignedSource(u"C:\\Program Files" + kDriverFolder);
        EXPECT_EQ(OvixVerifyBindControlInstallation(),
                  installed ? OVIX_BIND_CTRL_INSTALLED : OVIX_BIND_CTRL_COPIED);
        EXPECT_EQ(sim::ReadFileContents(kNativeTarget), installed ? "installed" : kSourceBytes);
        EXPECT_TRUE(sim::RedirectionCalls().empty());
        ExpectNothingAlive();
    }
}

// The failed switch leaves system32 leading to SysWOW64. The query therefore finds the 32-bit
// copy, and the result is installed although the native directory holds nothing.
TEST_F(BindControlTest, WhenRedirectionStaysOnTheCheckGoesOnInThe32BitView) {
    sim::WriteFileContents(kWow64Target, "32-bit copy");
    sim::FailCall("Wow64DisableWow64FsRedirection", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(OvixVerifyBindControlInstallation(), OVIX_BIND_CTRL_INSTALLED);
    // There is no revert, because a switch that failed has no earlier setting to give back.
    EXPECT_EQ(sim::RedirectionCalls().size(), 1u);
    EXPECT_FALSE(sim::FileExists(kNativeTarget));
}

struct SystemDirectoryCase {
    const char* name;
    std::u16string systemDirectory;  // empty: the usual one, with GetSystemDirectoryW failing
    OVIX_BIND_CTRL_STATUS_TYPE result;
    bool targetQueried;              // and redirection switched around each call on it
};

TEST_F(BindControlTest, ASystemDirectoryThatCannotBeReadOrDoesNotFitLeavesItNotInstalled) {
    const SystemDirectoryCase cases[] = {
        {"query fails", u"", OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"directory of 260 characters", u"C:\\" + std::u16string(257, u's'),
         OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"directory of 259 characters fits, target does not", u"C:\\" + std::u16string(256, u's'),
         OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"directory fits, target does not", u"C:\\" + std::u16string(241, u's'),
         OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"target of 259 characters", u"C:\\" + std::u16string(240, u's'), OVIX_BIND_CTRL_COPIED,
         true},
    };
    // The backslash and file name add 16 characters to the directory. For the directory alone, 3 +
    // 257 = 260 is too long and 3 + 256 = 259 fits. For the target, 3 + 241 + 16 = 260 is too long
    // and 3 + 240 + 16 = 259 fits.
    for (const SystemDirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        PlaceSignedSource(kSource);
        if (c.systemDirectory.empty()) {
            sim::FailCall("GetSystemDirectoryW", 1, ERROR_ACCESS_DENIED);
        } else {
            sim::SetSystemDirectory(c.systemDirectory);
            // The last row needs an existing folder for its copy to succeed.
            sim::CreateDirectories(c.systemDirectory);
        }
        EXPECT_EQ(OvixVerifyBindControlInstallation(), c.result);
        // Off and on again around the query, and around the copy with its query.
        EXPECT_EQ(sim::RedirectionCalls().size(), c.targetQueried ? 4u : 0u);
        // A target path that does not fit must not be tried in a shortened form, so no query may
        // be recorded for it.
        EXPECT_EQ(Called("GetFileAttributesW"), c.targetQueried);
        EXPECT_FALSE(sim::IsRedirectionDisabledOnThisThread());
        ExpectNothingAlive();
    }
}

struct TargetQueryCase {
    const char* name;
    // The query after the copy is left to answer normally, so a copied result remains possible.
    DWORD error;  // the first attribute query of the target fails with it
    OVIX_BIND_CTRL_STATUS_TYPE result;
    bool lookedForSource;  // verified and copied
};

// Only a target that is absent, as a file or as a path, sends the check on to the source.
TEST_F(BindControlTest, OnlyAnAbsentTargetLeadsToTheSource) {
    const TargetQueryCase cases[] = {
        {"file not found", ERROR_FILE_NOT_FOUND, OVIX_BIND_CTRL_COPIED, true},
        {"path not found", ERROR_PATH_NOT_FOUND, OVIX_BIND_CTRL_COPIED, true},
        {"access denied", ERROR_ACCESS_DENIED, OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"sharing violation", ERROR_SHARING_VIOLATION, OVIX_BIND_CTRL_NOT_INSTALLED, false},
        {"invalid name", ERROR_INVALID_NAME, OVIX_BIND_CTRL_NOT_INSTALLED, false},
    };
    // The target is really absent in each row, whatever the injected error says. The error code
    // alone therefore decides whether the check goes on to the source.
    for (const TargetQueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        PlaceSignedSource(kSource);
        sim::FailCall("GetFileAttributesW", 1, c.error);
        EXPECT_EQ(OvixVerifyBindControlInstallation(), c.result);
        EXPECT_EQ(LoadedTrustService(), c.lookedForSource);
        EXPECT_EQ(Called("CopyFileW"), c.lookedForSource);
        EXPECT_EQ(sim::FileExists(kNativeTarget), c.lookedForSource);
        ExpectNothingAlive();
    }
}

}  // namespace
