/*
 * Brings up the library and one client handle on demand, reuses both on later calls, and releases
 * them in reverse order.
 */
#include "session.h"

namespace ovixctl {

Session::~Session() {
    if (handle) api.CloseHandle(handle);
    if (initialized) api.Shutdown();
}

DWORD Session::OpenHandle(void*& handleOut, std::string& failedCall) {
    if (!initialized) {
        const DWORD status = api.Initialize();
        if (status != 0) {
            failedCall = "OvixInitialize";
            return status;
        }
        initialized = true;
    }
    if (!handle) {
        const DWORD status = api.OpenHandle(&handle);
        if (status != 0) {
            // Drops whatever the failed call left here, so the destructor closes nothing and a
            // later call tries again.
            handle = nullptr;
            failedCall = "OvixOpenHandle";
            return status;
        }
    }
    handleOut = handle;
    return 0;
}

}  // namespace ovixctl
