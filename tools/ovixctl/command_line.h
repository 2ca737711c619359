// The command line: one subcommand, or `run` with several, each parsed completely before
// anything runs, so a bad argument anywhere stops the invocation with exit code 2.
#ifndef OVIXCTL_COMMAND_LINE_H
#define OVIXCTL_COMMAND_LINE_H

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "session.h"

namespace ovixctl {

struct Command {
    std::string text;  // the command as given, shown before it in a run
    bool json = false;
    std::function<int(Context&)> run;
};

struct Invocation {
    bool json = false;
    std::vector<Command> commands;  // empty when help was asked for (and printed)
};

// Throws UsageError. `script` is read when the invocation is `run -`.
Invocation ParseInvocation(int argc, char** argv, std::istream& script);

}  // namespace ovixctl

#endif
