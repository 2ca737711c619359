// One invocation's use of the library: initialised and given a client handle on the first
// command that needs one, shut down when the invocation ends.
#ifndef OVIXCTL_SESSION_H
#define OVIXCTL_SESSION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_api.h"

namespace ovixctl {

class Session {
public:
    explicit Session(const DriverApi& api) : api(api) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The open client handle, initialising the library first when needed. On failure the
    // status of the failing export, and `failedCall` names it.
    DWORD OpenHandle(void*& handle, std::string& failedCall);

    const DriverApi& api;

private:
    bool initialized = false;
    void* handle = nullptr;
};

// How results are shown, from the global options.
struct Output {
    bool json = false;     // one JSON object per line
    bool quiet = false;    // no confirmations of what was done, results only
    bool verbose = false;  // each command announced, message headers shown
};

// What every command gets to work with.
struct Context {
    const DriverApi& api;
    Session& session;
    Output output;  // json: the invocation's --json or the command's own
};

struct InterfaceTarget;

// One parsed command, ready to run.
struct Command {
    std::string text;  // the command as given, shown before it in a run
    std::string name;  // the subcommand, "oid query" for instance
    bool json = false;
    std::function<int(Context&)> run;
    // The interface arguments, looked up before any command runs.
    std::vector<std::shared_ptr<InterfaceTarget>> targets;
    bool quiet = false;  // its own -q, as json is its own --json
    bool capturesToStandardOutput = false;  // a watch -w -: text must keep off stdout
    bool needsDriver = true;  // false for what reads a file only (watch -r)
};

}  // namespace ovixctl

#endif
