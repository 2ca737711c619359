// ovixctl: a command-line host of quarnfdapi. Parses the whole command line first, then runs
// each command against one library session.
#include <cstring>
#include <exception>
#include <iostream>

#include "command_line.h"
#include "console.h"
#include "driver_api.h"
#include "report.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

bool JsonAskedFor(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

int ReportUsageError(const UsageError& error, bool json) {
    if (json) {
        Json line = Json::object();
        line["command"] = error.command.empty() ? Json(nullptr) : Json(error.command);
        line["event"] = "usage-error";
        line["message"] = error.what();
        line["usage"] = error.usage.empty() ? Json(nullptr) : Json(error.usage);
        line["exitCode"] = kExitUsage;
        line["status"] = StatusJson(kStatusInvalidParameter);
        std::cerr << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        return kExitUsage;
    }
    std::cerr << "ovixctl: " << (error.command.empty() ? "" : error.command + ": ")
              << error.what() << '\n';
    if (!error.usage.empty()) {
        std::cerr << "usage: " << error.usage << "  (ovixctl "
                  << (error.command.empty() ? "" : error.command + " ") << "--help)\n";
    } else if (error.command.empty()) {
        std::cerr << "see ovixctl --help\n";
    }
    return kExitUsage;
}

int PrintVersion(const Output& output) {
    const std::string library = LibraryVersionDescription();
    if (output.json) {
        PrintJsonLine({{"command", "version"},
                       {"ovixctl", OVIXCTL_VERSION},
                       {"library", library},
                       {"status", StatusJson(0)}});
    } else {
        std::cout << "ovixctl " << OVIXCTL_VERSION << '\n' << library << '\n';
    }
    return kExitSuccess;
}

// Every interface argument of every command, looked up before the first command runs, so that a
// name that matches nothing stops the invocation with nothing done.
int ResolveTargets(const Invocation& invocation, Context& context) {
    for (const Command& command : invocation.commands) {
        std::string failedCall;
        try {
            const DWORD status = ResolveInterfaceTargets(context, command.targets, failedCall);
            if (status != 0) {
                Report report;
                report.command = "interfaces";
                report.status = status;
                report.details.push_back(failedCall +
                                         " failed: the interface names cannot be looked up");
                return Emit(report, context);
            }
        } catch (UsageError& error) {
            error.command = command.text;
            return ReportUsageError(error, context.json);
        }
    }
    return kExitSuccess;
}

int RunCommands(const Invocation& invocation) {
    DriverApi api{};
    DWORD status = 0;
    std::string error;
    if (!OpenDriverEnvironment(api, status, error)) {
        std::cerr << "ovixctl: " << error << ": " << FormatStatus(status) << '\n';
        const int exitCode = ExitCodeForStatus(status);
        return exitCode == kExitSuccess ? kExitOtherStatus : exitCode;
    }
    int exitCode = kExitSuccess;
    {
        Session session(api);
        Context resolving{api, session, invocation.output.json, invocation.output};
        exitCode = ResolveTargets(invocation, resolving);
        const bool announce = invocation.commands.size() > 1 || invocation.output.verbose;
        for (size_t i = 0; exitCode == kExitSuccess && i < invocation.commands.size(); ++i) {
            const Command& command = invocation.commands[i];
            Context context{api, session, invocation.output.json || command.json,
                            invocation.output};
            if (announce && !context.json && !context.output.quiet) {
                std::lock_guard<std::recursive_mutex> hold(OutputLock());
                std::cout << "> " << EscapeControl(command.text) << std::endl;
            }
            exitCode = command.run(context);
            if (exitCode != kExitSuccess) break;
            // An interrupt ends a watch normally; in a run it also skips what follows.
            if (InterruptRequested() && i + 1 < invocation.commands.size()) {
                if (context.json) {
                    PrintJsonLine({{"command", "run"},
                                   {"event", "interrupted"},
                                   {"skipped", invocation.commands.size() - i - 1},
                                   {"status", StatusJson(kStatusCancelled)}});
                } else {
                    std::cerr << "ovixctl: interrupted; the remaining commands did not run\n";
                }
                exitCode = kExitInterrupted;
                break;
            }
        }
    }
    CloseDriverEnvironment();
    return exitCode;
}

}  // namespace
}  // namespace ovixctl

int main(int argc, char** argv) {
    using namespace ovixctl;
    try {
        Invocation invocation;
        try {
            invocation = ParseInvocation(argc, argv, std::cin);
        } catch (const UsageError& error) {
            return ReportUsageError(error, JsonAskedFor(argc, argv));
        }
        if (invocation.version) return PrintVersion(invocation.output);
        if (invocation.commands.empty()) return kExitSuccess;
        CatchInterrupt();
        return RunCommands(invocation);
    } catch (const std::exception& error) {
        std::cerr << "ovixctl: " << error.what() << '\n';
        return kExitOtherStatus;
    }
}
