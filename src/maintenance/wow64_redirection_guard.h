// Turns WOW64 file-system redirection off for the calling thread and back on, so that a 32-bit
// process can reach the native system directory on 64-bit Windows. The three platform functions
// are looked up at run time: older systems lack them, and 32-bit Windows has nothing to redirect.
#ifndef QUARNFDAPI_MAINTENANCE_WOW64_REDIRECTION_GUARD_H
#define QUARNFDAPI_MAINTENANCE_WOW64_REDIRECTION_GUARD_H

#include "core/platform.h"
#include "maintenance/logger.h"

namespace quarnfd {

typedef UINT(WINAPI* GetSystemWow64DirectoryFunction)(LPWSTR buffer, UINT size);
typedef BOOL(WINAPI* DisableWow64RedirectionFunction)(PVOID* previousState);
typedef BOOL(WINAPI* RevertWow64RedirectionFunction)(PVOID previousState);

// A local object of one call, used only on the thread that made it. Its outcome shows only in
// the flag and in the messages it gives its logger.
class Wow64RedirectionGuard {
public:
    // Reports to the library's NullLogger.
    Wow64RedirectionGuard();
    // For tests that observe the messages; the library always uses the default.
    explicit Wow64RedirectionGuard(const Logger& logger);
    // Releases the module reference only: an owner that turned redirection off reverts it first.
    ~Wow64RedirectionGuard();
    Wow64RedirectionGuard(const Wow64RedirectionGuard&) = delete;
    Wow64RedirectionGuard& operator=(const Wow64RedirectionGuard&) = delete;

    // Asked of the platform every time.
    bool Is64BitSystem() const;
    void DisableRedirection();
    void RevertRedirection();

    bool IsRedirectionDisabled() const { return redirectionDisabled_; }
    // Where the disable function stores the state that the revert function gets back.
    PVOID const* SavedRedirectionValueAddress() const { return &savedRedirectionValue_; }

private:
    const Logger* logger_;
    bool redirectionDisabled_;
    PVOID savedRedirectionValue_;
    HMODULE kernelModule_;
    GetSystemWow64DirectoryFunction getSystemWow64Directory_;
    DisableWow64RedirectionFunction disableRedirection_;
    RevertWow64RedirectionFunction revertRedirection_;
};

}  // namespace quarnfd

#endif
