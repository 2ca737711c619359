// One invocation's use of the library: initialised and given a client handle on the first
// command that needs one, shut down when the invocation ends.
#ifndef OVIXCTL_SESSION_H
#define OVIXCTL_SESSION_H

#include <string>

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

// What every command gets to work with.
struct Context {
    const DriverApi& api;
    Session& session;
    bool json;
};

}  // namespace ovixctl

#endif
