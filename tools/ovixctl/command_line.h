// The command line: one subcommand, or `run` with several, each parsed completely before
// anything runs, so a bad argument anywhere stops the invocation with exit code 2.
#ifndef OVIXCTL_COMMAND_LINE_H
#define OVIXCTL_COMMAND_LINE_H

#include <istream>
#include <string>
#include <vector>

#include "commands.h"

namespace ovixctl {

struct Invocation {
    Output output;
    bool version = false;           // --version: print the versions, run nothing
    std::vector<Command> commands;  // empty when help or the version was asked for
};

// Throws UsageError. `script` is read when the invocation is `run -`.
Invocation ParseInvocation(int argc, char** argv, std::istream& script);

}  // namespace ovixctl

#endif
