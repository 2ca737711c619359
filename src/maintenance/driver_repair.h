// Reinstalls the filter driver by running its installer from the drv folder beside the host
// executable: the uninstall run first when the driver's service is registered, then the install
// run, each with its output in a fresh log file under the Windows directory's TEMP folder. The
// repair runs elevated beside a folder every user may write: the log is created new, for SYSTEM
// and Administrators only, never through a link; the installer inherits the log's handle and
// nothing else, and starts in its own folder. Repairs of one process run one at a time.
#ifndef QUARNFDAPI_MAINTENANCE_DRIVER_REPAIR_H
#define QUARNFDAPI_MAINTENANCE_DRIVER_REPAIR_H

#include "core/platform.h"

namespace quarnfd {

// The state of one repair; local to one call.
struct InstallerContext {
    WCHAR installerPath[MAX_PATH];
    // The installer's own folder, its current directory.
    WCHAR installerFolder[MAX_PATH];
    // Receives the service's DisplayName; only whether it could be read matters.
    WCHAR serviceDisplayName[MAX_PATH];
    BOOL isWow64;
    bool servicePresent;

    // 0 once every step succeeded; 31 (ERROR_GEN_FAILURE) when the host path cannot be read or
    // is cut short, the installer path does not fit, or the WOW64 state cannot be read.
    DWORD Prepare();
};

// Whether the service key opens with full access (in the 64-bit view under WOW64) and its
// DisplayName value fits the context's buffer.
bool IsDriverServicePresent(InstallerContext& context);

// One installer run with `commandLine`, waited for at most kInstallerWaitMs: 0 when it exited
// with 0, 1603 (ERROR_INSTALL_FAILURE) for any other exit code, 1460 (ERROR_TIMEOUT) when it is
// still running (it is left running), the last error of a failed launch, wait or exit-code
// query, 0x80070006 (E_HANDLE) for a launch without a process handle, and 87 for a command line
// longer than the 260-character buffer.
DWORD RunInstaller(const InstallerContext& context, const WCHAR* commandLine);

// "<Windows directory>\TEMP\quarn-win-driverinstaller-<s><m><h><D><M><Y>.log" from the UTC
// time, in a block the caller releases with FreeBlock; null when it cannot be made. The block
// has room for a suffix ("-1" to "-9") before ".log", for a log whose name is taken.
WCHAR* MakeInstallerLogPath();

constexpr DWORD kInstallerWaitMs = 90000;

}  // namespace quarnfd

#endif
