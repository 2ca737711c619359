// repair and bindctl: the two exports that need no driver and no initialised library.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands.h"
#include "console.h"
#include "elapsed.h"
#include "report.h"
#include "statuses.h"

namespace ovixctl {

int RunRepair(Context& context) {
    Report report;
    report.command = "repair";
    // The export blocks for up to 90 s per installer run; waiting for it on another thread
    // keeps the elapsed time moving and Ctrl-C answered.
    std::atomic<bool> finished{false};
    DWORD status = 0;
    const DriverApi& api = context.api;
    ElapsedLine elapsed("repair");
    std::thread worker([&api, &status, &finished] {
        status = api.FilterDriverRepair();
        finished = true;
    });
    while (!finished) {
        if (InterruptRequested()) {
            elapsed.Clear();
            std::fprintf(stderr,
                         "ovixctl: repair interrupted after %.1f s; the installer may still be "
                         "running\n",
                         elapsed.Seconds());
            std::cout << std::flush;
            std::fflush(nullptr);
            // The export cannot be called off; leave it running and end the process now.
            std::_Exit(kExitInterrupted);
        }
        elapsed.Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    const double seconds = elapsed.Seconds();
    elapsed.Clear();
    report.status = status;
    report.fields["seconds"] = seconds;
    char line[120];
    std::snprintf(line, sizeof line, "repair: the installer ran (%.1f s)", seconds);
    report.lines.push_back(line);
    const std::vector<std::string> runs = DescribeInstallerRuns();
    for (const std::string& run : runs) {
        report.lines.push_back("  " + run);
        report.details.push_back(run);
    }
    report.fields["runs"] = runs;
    return Emit(report, context.json);
}

int RunBindControl(Context& context) {
    Report report;
    report.command = "bindctl";
    report.hasStatus = false;
    const OVIX_BIND_CTRL_STATUS_TYPE result = context.api.VerifyBindControlInstallation();
    report.fields["value"] = static_cast<int>(result);
    switch (result) {
        case OVIX_BIND_CTRL_INSTALLED:
            report.fields["result"] = "installed";
            report.lines.push_back("bind-control library: installed");
            report.exitCode = kExitSuccess;
            break;
        case OVIX_BIND_CTRL_COPIED:
            report.fields["result"] = "copied";
            report.lines.push_back(
                "bind-control library: was missing; a verified copy is installed now");
            report.exitCode = kExitSuccess;
            break;
        case OVIX_BIND_CTRL_NOT_INSTALLED:
            report.fields["result"] = "not-installed";
            report.lines.push_back(
                "bind-control library: not installed (missing, and no verified copy to install)");
            report.exitCode = kExitBindControlMissing;
            break;
        default:
            report.fields["result"] = "unknown";
            report.lines.push_back("bind-control library: unexpected answer " +
                                   std::to_string(static_cast<int>(result)));
            report.exitCode = kExitOtherStatus;
            break;
    }
    return Emit(report, context.json);
}

}  // namespace ovixctl
