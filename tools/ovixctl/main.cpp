// ovixctl: a command-line host of quarnfdapi. Parses the whole command line first, then runs
// each command against one library session.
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
        const bool announce = invocation.commands.size() > 1;
        for (size_t i = 0; i < invocation.commands.size(); ++i) {
            const Command& command = invocation.commands[i];
            Context context{api, session, invocation.json || command.json};
            if (announce && !context.json) std::cout << "> " << command.text << std::endl;
            exitCode = command.run(context);
            if (exitCode != kExitSuccess) break;
            // Ctrl-C ends a watch normally; in a run it also skips what follows.
            if (InterruptRequested() && i + 1 < invocation.commands.size()) {
                std::cerr << "ovixctl: interrupted; the remaining commands did not run\n";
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
            std::cerr << "ovixctl: " << error.what() << " (see ovixctl --help)\n";
            return kExitUsage;
        }
        if (invocation.commands.empty()) return kExitSuccess;
        CatchInterrupt();
        return RunCommands(invocation);
    } catch (const std::exception& error) {
        std::cerr << "ovixctl: " << error.what() << '\n';
        return kExitOtherStatus;
    }
}
