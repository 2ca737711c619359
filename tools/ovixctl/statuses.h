// Statuses as people read them, and as the process's exit code folds them.
#ifndef OVIXCTL_STATUSES_H
#define OVIXCTL_STATUSES_H

#include <cstdint>
#include <string>

namespace ovixctl {

// Exit codes that are not a folded status.
constexpr int kExitSuccess = 0;
constexpr int kExitOtherStatus = 1;   // a failure status with no code of its own below
constexpr int kExitUsage = 2;         // bad arguments
constexpr int kExitBindControlMissing = 25;
constexpr int kExitInterrupted = 130;  // Ctrl-C cut a repair or a session short

// Statuses ovixctl reports of its own accord.
constexpr uint32_t kStatusInvalidData = 13;  // ERROR_INVALID_DATA
constexpr uint32_t kStatusNotFound = 1168;   // ERROR_NOT_FOUND
constexpr uint32_t kStatusInvalidParameter = 87;  // ERROR_INVALID_PARAMETER: bad arguments
constexpr uint32_t kStatusCancelled = 1223;  // ERROR_CANCELLED: commands an interrupt skipped
constexpr uint32_t kStatusCannotWrite = 29;  // ERROR_WRITE_FAULT: a capture file

// The Win32 name of a status ("ERROR_INVALID_HANDLE"), or null for one we have no name for.
const char* StatusName(uint32_t status);
// "6 ERROR_INVALID_HANDLE"; a status without a name is shown by its number, in hex when it is
// an HRESULT ("0x80070006 E_HANDLE").
std::string FormatStatus(uint32_t status);
// The exit code a status folds into: 0 for success, a code of its own for the statuses the
// library produces and the usual driver answers, kExitOtherStatus for the rest.
int ExitCodeForStatus(uint32_t status);
// The folding table as usage text, one "code  meaning" line each.
std::string ExitCodeTable();

}  // namespace ovixctl

#endif
