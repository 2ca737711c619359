// Test-facing control of the emulated machine: reset, counters of live platform objects, and
// the fault plan. Everything here is for tests, benchmarks and the command-line host; the
// library never includes it.
#ifndef WIN32EMU_SIM_H
#define WIN32EMU_SIM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

enum class HandleKind { Event, Thread, Device, File, Process, Count };

struct Counters {
    size_t heapBlocks = 0;       // live HeapAlloc blocks
    size_t heapBytes = 0;        // bytes in those blocks
    size_t handles[static_cast<int>(HandleKind::Count)] = {};  // open handles by kind
    size_t criticalSections = 0; // initialised, not yet deleted
    size_t runningThreads = 0;   // CreateThread routines that have not returned
    size_t registryKeys = 0;     // open HKEYs from RegOpenKeyExW
    size_t modules = 0;          // LoadLibraryW references not yet freed
    size_t coTaskBlocks = 0;     // strings handed out by the shell, not yet CoTaskMemFree'd
    size_t localBlocks = 0;      // security descriptors from a string, not yet LocalFree'd

    size_t Handles(HandleKind kind) const { return handles[static_cast<int>(kind)]; }
    size_t TotalHandles() const;
    // True when nothing the library could have obtained is still alive.
    bool Empty() const;
    std::string Describe() const;
};

Counters Snapshot();

// The fault plan. Points are counted from the moment the plan is armed. A failing heap
// allocation returns null; a failing call returns its documented failure value with the given
// last error (an exception-raising call such as InitializeCriticalSectionAndSpinCount returns
// FALSE).
void FailHeapAllocation(uint64_t nth);                                  // 1 = the next one
void FailCall(const char* function, uint64_t nth, DWORD lastError);     // 1 = the next call
// Every call of the function fails from now until ClearFaults.
void FailEveryCall(const char* function, DWORD lastError);
void ClearFaults();
// Counts since the last ResetCallCounts: heap allocations and calls of one named function.
void ResetCallCounts();
uint64_t HeapAllocationCount();
uint64_t CallCount(const char* function);
// Names of the functions that made their fault-plan check at least once since the last
// ResetCallCounts, sorted: every call of the emulation that can fail does so first thing.
std::vector<std::string> CalledFunctions();

// The same plan and counts thread by thread, for scenarios whose threads interleave: a thread's
// own calls come in an order its work decides, where the calls of all threads together do not.
// Ordinal 0 is every thread CreateThread did not start (the host's own); 1, 2, ... are the
// threads CreateThread started since the last ResetCallCounts, in the order it started them.
using ThreadOrdinal = uint32_t;
void FailHeapAllocationOnThread(ThreadOrdinal thread, uint64_t nth);
void FailCallOnThread(const char* function, ThreadOrdinal thread, uint64_t nth, DWORD lastError);
uint64_t HeapAllocationCountOnThread(ThreadOrdinal thread);
uint64_t CallCountOnThread(const char* function, ThreadOrdinal thread);
ThreadOrdinal ThreadsCreated();  // since the last ResetCallCounts

// Whether a waitable object is signalled, seen from outside: no wait, no fault-plan check, no
// count, so a scenario can look without changing the calls it counts.
bool IsSignalled(HANDLE object);

// A call on a handle value that was closed stops the process with a report naming the call and
// the handle, as a handle verifier does on Windows, where the value may already name another
// object. Off, such a call fails quietly with ERROR_INVALID_HANDLE, for tests of that failure.
// On after ResetMachine.
void ReportStaleHandles(bool report);

// A fresh machine: no devices, no files, no registry, no programs, no faults, counts at zero.
// Call only when no emulated thread runs and every handle is closed.
void ResetMachine();

}  // namespace sim

#endif
