// ovixctl: a command-line host of quarnfdapi. Parses the whole command line first, then runs
// each command against one library session.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <exception>
#include <iostream>
#include <sstream>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "driver_api.h"
#include "extcap.h"
#include "report.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

// Reads the raw arguments because a failed ParseInvocation leaves no output options to ask. Any
// argument that is exactly "--json" counts, wherever it stands.
bool JsonAskedFor(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Both forms go to standard error, leaving standard output to results, and both return kExitUsage.
int ReportUsageError(const UsageError& error, bool json) {
    if (json) {
        // The verb alone, as in every other object; an OID request is a field of its own.
        const std::vector<std::string> words = SplitWords(error.command);
        Json line = Json::object();
        line["command"] = words.empty() ? Json(nullptr) : Json(words[0]);
        // For the command "oid query" this gives command "oid" and request "query".
        if (words.size() > 1 && words[0] == "oid") line["request"] = words[1];
        line["event"] = "usage-error";
        line["message"] = error.what();
        line["usage"] = error.usage.empty() ? Json(nullptr) : Json(error.usage);
        line["exitCode"] = kExitUsage;
        line["status"] = StatusJson(kStatusInvalidParameter);
        // The message can quote the command line, which need not be valid UTF-8. The replace
        // handler substitutes such bytes, where the default one would throw.
        std::cerr << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        return kExitUsage;
    }
    std::cerr << "ovixctl: " << (error.command.empty() ? "" : error.command + ": ")
              << error.what() << '\n';
    // The hint names the command when there is one, as in "ovixctl block --help". An error with a
    // command but no usage text gets no hint.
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

// Every interface argument of every command, looked up in one interface list before the first
// command runs, so that a name that matches nothing stops the invocation with nothing done.
int ResolveTargets(const Invocation& invocation, Context& context) {
    bool any = false;
    bool needed = false;  // a full GUID goes to the driver as it is, even without the list
    for (const Command& command : invocation.commands) {
        for (const auto& target : command.targets) {
            any = true;
            needed |= !target->isGuid;
        }
    }
    // With no interface argument the list is not fetched at all, so commands that need no driver,
    // such as repair, are not stopped by a driver that cannot be opened.
    if (!any) return kExitSuccess;
    std::vector<InterfaceEntry> entries;
    std::string failedCall;
    const DWORD status = ListInterfaces(context, entries, failedCall);
    if (status != 0) {
        // Only full GUIDs were given: the commands can run without the list, and the interfaces
        // are shown by GUID instead of by name.
        if (!needed) return kExitSuccess;
        Report report;
        report.command = "interfaces";
        report.status = status;
        report.details.push_back(failedCall + " failed: the interface names cannot be looked up");
        return Emit(report, context);
    }
    for (const Command& command : invocation.commands) {
        try {
            ResolveInterfaceTargets(entries, command.targets);
        } catch (UsageError& error) {
            // The resolver does not know which command a target belongs to, so the name is added
            // here; the error then reads "ovixctl: block: INTERFACE ...". The first bad target
            // ends the lookup.
            error.command = command.name;
            return ReportUsageError(error, context.output.json);
        }
    }
    return kExitSuccess;
}

// Runs `work` on a library session of the driver environment; the exit code. Work that needs no
// driver gets a session that is never opened, so that it runs where no driver or DLL is.
int WithDriver(const Output& output, bool driverNeeded, const std::function<int(Context&)>& work) {
    DriverApi api{};
    if (!driverNeeded) {
        Session session(api);
        Context context{api, session, output};
        return work(context);
    }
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
        Context context{api, session, output};
        exitCode = work(context);
    }
    CloseDriverEnvironment();
    return exitCode;
}

int RunCommands(const Invocation& invocation) {
    const bool driverNeeded =
        std::any_of(invocation.commands.begin(), invocation.commands.end(),
                    [](const Command& command) { return command.needsDriver; });
    return WithDriver(invocation.output, driverNeeded, [&invocation](Context& context) {
        int exitCode = ResolveTargets(invocation, context);
        const bool announce = invocation.commands.size() > 1 || invocation.output.verbose;
        for (size_t i = 0; exitCode == kExitSuccess && i < invocation.commands.size(); ++i) {
            const Command& command = invocation.commands[i];
            exitCode = RunCommand(context, command, announce);
            if (exitCode != kExitSuccess) break;
            // An interrupt ends a watch normally; in a run it also skips what follows.
            if (InterruptRequested() && i + 1 < invocation.commands.size()) {
                if (context.output.json || command.json) {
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
        return exitCode;
    });
}

int RunAsExtcap(int argc, char** argv) {
    try {
        const ExtcapRequest request = ParseExtcap(argc, argv);
        CatchInterrupt();
        return WithDriver(Output{}, true, [&request](Context& context) {
            try {
                return RunExtcap(context, request);
            } catch (const UsageError& error) {
                std::cerr << "ovixctl: " << error.what() << '\n';
                return kExitUsage;
            }
        });
    } catch (const UsageError& error) {
        std::cerr << "ovixctl: extcap: " << error.what() << '\n';
        return kExitUsage;
    }
}

// Standard output that could not take everything is a failure, as a full disk is; a reader
// that closed the pipe early is not told so, it has gone.
int CheckStandardOutput(int exitCode) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) return exitCode;
    if (errno != EPIPE) {
        std::cerr << "ovixctl: cannot write to standard output: " << std::strerror(errno) << '\n';
    }
    return exitCode == kExitSuccess ? kExitOtherStatus : exitCode;
}

}  // namespace
}  // namespace ovixctl

int main(int argc, char** argv) {
    using namespace ovixctl;
    try {
        if (IsExtcapInvocation(argc, argv)) return CheckStandardOutput(RunAsExtcap(argc, argv));
        Invocation invocation;
        try {
            invocation = ParseInvocation(argc, argv, std::cin);
        } catch (const UsageError& error) {
            return ReportUsageError(error, JsonAskedFor(argc, argv));
        }
        if (invocation.version) return CheckStandardOutput(PrintVersion(invocation.output));
        if (invocation.commands.empty()) return CheckStandardOutput(kExitSuccess);
        CatchInterrupt();
        // Before the first command prints: the text of every command then goes to stderr.
        for (const Command& command : invocation.commands) {
            if (command.capturesToStandardOutput) TakeStandardOutputForCapture();
        }
        return CheckStandardOutput(RunCommands(invocation));
    } catch (const std::exception& error) {
        std::cerr << "ovixctl: " << error.what() << '\n';
        return kExitOtherStatus;
    }
}
