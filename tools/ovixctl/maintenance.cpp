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
    char line[120];
    std::snprintf(line, sizeof line, "repair: the installer ran (%.1f s)", seconds);
    report.lines.push_back(line);
    const std::vector<std::string> runs = DescribeInstallerRuns();
    report.fields["seconds"] = RoundedSeconds(seconds);
    for (const std::string& run : runs) {
        report.lines.push_back("  " + run);
        report.details.push_back(run);
    }
    report.fields["runs"] = runs;
    return Emit(report, context);
}

int RunBindControl(Context& context) {
    struct Answer {
        OVIX_BIND_CTRL_STATUS_TYPE value;
        const char* result;
        const char* line;
        int exitCode;
    };
    static const Answer kAnswers[] = {
        {OVIX_BIND_CTRL_INSTALLED, "installed", "bind-control library: installed", kExitSuccess},
        {OVIX_BIND_CTRL_COPIED, "copied",
         "bind-control library: was missing; a verified copy is installed now", kExitSuccess},
        {OVIX_BIND_CTRL_NOT_INSTALLED, "not-installed",
         "bind-control library: not installed (missing, and no verified copy to install)",
         kExitBindControlMissing},
    };
    Report report;
    report.command = "bindctl";
    const OVIX_BIND_CTRL_STATUS_TYPE value = context.api.VerifyBindControlInstallation();
    report.fields["value"] = static_cast<int>(value);
    report.fields["result"] = "unknown";
    report.exitCode = kExitOtherStatus;
    // The export answers with its own enumeration, not a status: the status says whether the
    // library is installed afterwards.
    report.status = kStatusInvalidData;
    std::string line =
        "bind-control library: unexpected answer " + std::to_string(static_cast<int>(value));
    for (const Answer& answer : kAnswers) {
        if (answer.value != value) continue;
        report.fields["result"] = answer.result;
        report.exitCode = answer.exitCode;
        report.status = answer.exitCode == kExitSuccess ? 0 : kStatusNotFound;
        line = answer.line;
    }
    report.lines.push_back(line);
    report.details.push_back(line);
    return Emit(report, context);
}

}  // namespace ovixctl
