// The bind-control check and the driver repair, with every allocation and platform call failing
// in turn. Both run wholly on the calling thread, so each point is one call of one step.
#include "fault_sweep.h"

#include <quarnfdapi.h>
#include <win32emu/machine.h>

#include <gtest/gtest.h>

namespace {

using faults::Point;
using faults::Run;

const std::u16string kNativeTarget = u"C:\\Windows\\system32\\quarnfdbctl.dll";
const std::u16string kSource =
    u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll";
const std::u16string kInstaller =
    u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarninstfd.exe";
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\quarnfd";

// ---------------------------------------------------------------- the bind-control check
// Calls in order: kernel32 loaded (LoadLibraryW #1) and its three WOW64 functions looked up
// (GetProcAddress #1 to #3), the system directory, redirection turned off, the target's
// attributes, redirection back on, the known folder, the source opened and its kind asked, the
// trust service loaded (LoadLibraryExW, GetProcAddress #4), asked twice (verify, close) and
// freed, redirection off again, the copy, the attributes again, redirection back on, the source
// closed, and kernel32 freed.

// Redirection stays on for the check: the WOW64 functions are missing or the platform says
// no, or it looks like 32-bit Windows.
bool KeepsRedirectionOn(const Point& point) {
    return (point.function == "LoadLibraryW" && point.nth == 1) ||
           (point.function == "GetProcAddress" && point.nth <= 2) ||
           point.function == "GetSystemWow64DirectoryW" ||
           point.function == "Wow64DisableWow64FsRedirection";
}

// Redirection is still off for the thread afterwards: the revert function is missing, or it
// failed. Both are only logged.
bool LeavesRedirectionOff(const Point& point) {
    return (point.function == "GetProcAddress" && point.nth == 3) ||
           point.function == "Wow64RevertWow64FsRedirection";
}

// Redirection stays off after the target's first query, so the trust service cannot load.
bool LeavesRedirectionOffForTheTrustService(const Point& point) {
    return (point.function == "GetProcAddress" && point.nth == 3) ||
           (point.function == "Wow64RevertWow64FsRedirection" && point.nth == 1);
}

// The source cannot be held or its kind not be told: nothing is verified or copied.
bool IsSourcePoint(const Point& point) {
    return point.function == "CreateFileW" || point.function == "GetFileInformationByHandle";
}

bool IsTrustServicePoint(const Point& point) {
    return point.function == "LoadLibraryExW" ||
           (point.function == "GetProcAddress" && point.nth == 4) ||
           (point.function == "WinVerifyTrustEx" && point.nth == 1);
}

class BindControlCheck : public faults::Scenario {
public:
    explicit BindControlCheck(bool installed) : installed_(installed) {}

    void Arrange(quarnfd::StandInDriver&) override {
        if (installed_) {
            sim::WriteFileContents(kNativeTarget, "installed");
        } else {
            sim::WriteFileContents(kSource, "bind-control library, signed");
            sim::SetTrustVerdict(kSource, 0);
        }
    }

    void Play(Run& run) override {
        DWORD baseline = installed_ ? OVIX_BIND_CTRL_INSTALLED : OVIX_BIND_CTRL_COPIED;
        run.Step("OvixVerifyBindControlInstallation", baseline,
                 [] { return static_cast<DWORD>(OvixVerifyBindControlInstallation()); },
                 [this, baseline](const Point& point, uint64_t) -> std::optional<DWORD> {
                     return Expected(point, baseline);
                 });
        redirectionOffAfter_ = sim::IsRedirectionDisabledOnThisThread();
    }

    void CheckOutcome(const Run& run) override {
        const Point* point = run.point();
        bool off = point != nullptr && LeavesRedirectionOff(*point);
        EXPECT_EQ(redirectionOffAfter_, off) << "redirection afterwards" << run.WithPoint();
        // The thread keeps its setting into the next run otherwise.
        if (redirectionOffAfter_) {
            PVOID unused = nullptr;
            Wow64RevertWow64FsRedirection(unused);
        }
    }

    // The close of a verification that fails keeps the state it should have closed.
    bool KeepsObject(const Point& point) const override {
        return point.IsRelease() || (point.function == "WinVerifyTrustEx" && point.nth == 2);
    }

private:
    DWORD Expected(const Point& point, DWORD baseline) const {
        if (point.function == "GetSystemDirectoryW") return OVIX_BIND_CTRL_NOT_INSTALLED;
        // Access denied on either attribute query: nothing is copied, or the copy is not found.
        if (point.function == "GetFileAttributesW") return OVIX_BIND_CTRL_NOT_INSTALLED;
        if (installed_) {
            // With redirection on the check looks in the 32-bit system directory, where the
            // library is not; nor is a source to copy from.
            if (KeepsRedirectionOn(point)) return OVIX_BIND_CTRL_NOT_INSTALLED;
            return baseline;
        }
        if (IsSourcePoint(point) || IsTrustServicePoint(point) ||
            LeavesRedirectionOffForTheTrustService(point) ||
            point.function == "CopyFileW")
            return OVIX_BIND_CTRL_NOT_INSTALLED;
        // The copy lands in the 32-bit system directory when redirection stays on, and is found
        // there: the outcome does not change.
        // A failed known-folder query falls back to the folder the machine has anyway.
        return baseline;
    }

    bool installed_;
    bool redirectionOffAfter_ = false;
};

TEST(FaultSweep, BindControlCheckThatCopies) {
    faults::SweepEveryPoint<BindControlCheck>("bind-control check, library missing", false);
}

TEST(FaultSweep, BindControlCheckThatFindsTheLibrary) {
    faults::SweepEveryPoint<BindControlCheck>("bind-control check, library installed", true);
}

// ---------------------------------------------------------------- the driver repair
// Calls in order: the host path, the WOW64 state, the service key opened, read and closed (with
// the service), then per run: the Windows directory twice and the log path's block, the log's
// descriptor, the log file and its kind asked, the attribute list (its size, its block, set up
// and given the handle), the launch, the wait, the exit code, and the handles, the list and the
// path released. A log that cannot be made, or whose kind cannot be told, leaves the run without
// one or with the next name; neither changes the outcome.

class DriverRepair : public faults::Scenario {
public:
    explicit DriverRepair(bool servicePresent) : servicePresent_(servicePresent) {}

    void Arrange(quarnfd::StandInDriver&) override {
        sim::InstallProgram(kInstaller, sim::Program{});
        if (servicePresent_) sim::SetRegistryString(kServiceKey, u"DisplayName", u"quarnfd");
    }

    void Play(Run& run) override {
        run.Step("OvixFilterDriverRepair", 0, OvixFilterDriverRepair,
                 [](const Point& point, uint64_t) -> std::optional<DWORD> {
                     if (point.function == "GetModuleFileNameW" ||
                         point.function == "IsWow64Process") {
                         return ERROR_GEN_FAILURE;
                     }
                     // The launch, the wait for it and the exit-code query each end the
                     // repair with their last error.
                     if (point.function == "CreateProcessW" ||
                         point.function == "WaitForSingleObject" ||
                         point.function == "GetExitCodeProcess") {
                         return point.error;
                     }
                     // The service key that cannot be read counts as no service; a log that
                     // cannot be made leaves the installer without one; closing errors are
                     // not reported.
                     return ERROR_SUCCESS;
                 });
    }

    void CheckOutcome(const Run& run) override {
        size_t runs = servicePresent_ ? 2 : 1;
        if (const Point* point = run.point()) {
            if (point->function == "GetModuleFileNameW" || point->function == "IsWow64Process")
                runs = 0;
            if (point->function == "RegOpenKeyExW" || point->function == "RegQueryValueExW")
                runs = 1;
            if ((point->function == "CreateProcessW" || point->function == "WaitForSingleObject" ||
                 point->function == "GetExitCodeProcess") &&
                point->nth == 1) {
                runs = 1;
            }
        }
        EXPECT_EQ(sim::ProcessLaunches().size(), runs) << "installer runs" << run.WithPoint();
    }

private:
    bool servicePresent_;
};

TEST(FaultSweep, DriverRepairWithTheService) {
    faults::SweepEveryPoint<DriverRepair>("driver repair, service registered", true);
}

TEST(FaultSweep, DriverRepairWithoutTheService) {
    faults::SweepEveryPoint<DriverRepair>("driver repair, no service", false);
}

}  // namespace
