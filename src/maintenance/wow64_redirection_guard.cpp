/*
 * Looks up the platform's redirection calls once, at construction, then uses them to switch
 * redirection off and back on. A successful disable saves the previous state and sets a flag; the
 * revert hands that state back and does nothing unless the flag is set, so it may follow a disable
 * that failed or was skipped. Both calls belong on one thread, because the platform keeps the
 * setting per thread.
 */
#include "maintenance/wow64_redirection_guard.h"

#include "maintenance/module_function.h"

namespace quarnfd {

Wow64RedirectionGuard::Wow64RedirectionGuard() : Wow64RedirectionGuard(g_nullLogger) {}

Wow64RedirectionGuard::Wow64RedirectionGuard(const Logger& logger)
    : logger_(&logger),
      redirectionDisabled_(false),
      savedRedirectionValue_(nullptr),
      kernelModule_(LoadLibraryW(TEXT("kernel32.dll"))),
      getSystemWow64Directory_(nullptr),
      disableRedirection_(nullptr),
      revertRedirection_(nullptr) {
    // The function pointers stay null, so Is64BitSystem answers false and DisableRedirection
    // returns without logging.
    if (kernelModule_ == nullptr) return;
    getSystemWow64Directory_ =
        LookUpFunction<GetSystemWow64DirectoryFunction>(kernelModule_, "GetSystemWow64DirectoryW");
    disableRedirection_ = LookUpFunction<DisableWow64RedirectionFunction>(
        kernelModule_, "Wow64DisableWow64FsRedirection");
    revertRedirection_ = LookUpFunction<RevertWow64RedirectionFunction>(
        kernelModule_, "Wow64RevertWow64FsRedirection");
}

Wow64RedirectionGuard::~Wow64RedirectionGuard() {
    if (kernelModule_ != nullptr) FreeLibrary(kernelModule_);
}

bool Wow64RedirectionGuard::Is64BitSystem() const {
    if (getSystemWow64Directory_ == nullptr) return false;
    WCHAR directory[MAX_PATH];
    // A 0 with ERROR_CALL_NOT_IMPLEMENTED marks 32-bit Windows. Any other failure still counts as
    // 64-bit, as does a buffer too short, for which the call returns the size needed.
    if (getSystemWow64Directory_(directory, MAX_PATH) != 0) return true;
    return GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
}

void Wow64RedirectionGuard::DisableRedirection() {
    if (!Is64BitSystem()) return;
    if (disableRedirection_ == nullptr) {
        logger_->Log("Error: Wow64DisableWow64FsRedirection Function not found \n");
        return;
    }
    if (disableRedirection_(&savedRedirectionValue_)) {
        redirectionDisabled_ = true;
        return;
    }
    // Read before Log runs, since a logger's own calls could overwrite the thread's last error.
    DWORD error = GetLastError();
    logger_->Log("Error: Failed to disable file system redirection (0x%X) \n",
                 static_cast<unsigned int>(error));
}

void Wow64RedirectionGuard::RevertRedirection() {
    if (!redirectionDisabled_) return;
    // The flag stays set on this path, so IsRedirectionDisabled still answers true.
    if (revertRedirection_ == nullptr) {
        logger_->Log("Error: Wow64RevertWow64FsRedirection Function not found \n");
        return;
    }
    if (!revertRedirection_(savedRedirectionValue_)) {
        DWORD error = GetLastError();
        logger_->Log("Error: Failed to restore file system redirection (0x%X). \n",
                     static_cast<unsigned int>(error));
    }
    // Cleared after a failed restore too: the saved state is spent either way.
    redirectionDisabled_ = false;
}

}  // namespace quarnfd
