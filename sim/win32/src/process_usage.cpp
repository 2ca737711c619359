// What a process learns about its own use of the machine: its open handles and its memory. The
// emulated process's memory is its heap: its private bytes, commit and working set are the bytes
// in live heap blocks. The heap keeps no process-wide running total (each thread counts its own
// blocks), so a peak is the most that any query has seen, never below the current use; a query
// made while blocks move between threads is off by those blocks.
#include "kernel_internal.h"

#include <win32emu/sim.h>

#include <atomic>
#include <cstring>

using namespace sim::detail;

namespace {

BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A fresh machine is a fresh process: its peak starts again from its own use.
std::atomic<size_t> g_mostHeapBytesSeen{0};
const bool registered = (RegisterResetHook([] { g_mostHeapBytesSeen = 0; }), true);

size_t MostHeapBytesSeen(size_t inUse) {
    size_t seen = g_mostHeapBytesSeen.load();
    while (inUse > seen && !g_mostHeapBytesSeen.compare_exchange_weak(seen, inUse)) {
    }
    return inUse > seen ? inUse : seen;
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
    size_t blocks = 0;
    size_t inUse = 0;
    CountHeapBlocks(&blocks, &inUse);
    const SIZE_T peak = MostHeapBytesSeen(inUse);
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
