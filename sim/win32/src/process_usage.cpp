// What a process learns about its own use of the machine: its open handles and its memory. The
// emulated process's memory is its heap: its private bytes, commit and working set are the bytes
// in live heap blocks, and their peaks the most those have been since the process started.
#include "kernel_internal.h"

#include <win32emu/sim.h>

#include <cstring>

using namespace sim::detail;

namespace {

BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD handleCount) {
    if (ShouldFail("GetProcessHandleCount")) return FALSE;
    if (process != GetCurrentProcess()) return Refuse(ERROR_INVALID_HANDLE);
    if (handleCount == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    *handleCount = static_cast<DWORD>(sim::Snapshot().TotalHandles());
    return TRUE;
}

BOOL WINAPI GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD size) {
    if (ShouldFail("GetProcessMemoryInfo")) return FALSE;
    if (process != GetCurrentProcess()) return Refuse(ERROR_INVALID_HANDLE);
    if (counters == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    if (size < sizeof(PROCESS_MEMORY_COUNTERS)) return Refuse(ERROR_INSUFFICIENT_BUFFER);
    const SIZE_T inUse = Live().heapBytes;
    const SIZE_T peak = Live().peakHeapBytes;
    PROCESS_MEMORY_COUNTERS_EX filled = {};
    filled.cb = size < sizeof filled ? sizeof(PROCESS_MEMORY_COUNTERS) : sizeof filled;
    filled.PeakWorkingSetSize = peak;
    filled.WorkingSetSize = inUse;
    filled.PagefileUsage = inUse;
    filled.PeakPagefileUsage = peak;
    filled.PrivateUsage = inUse;
    std::memcpy(counters, &filled, filled.cb);
    return TRUE;
}
