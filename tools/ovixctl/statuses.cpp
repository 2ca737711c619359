/*
 * Gives statuses their names and folds them into the tool's exit codes. The two tables are
 * independent: kNames only affects how a status is printed, while kFolding decides the exit code
 * and also supplies the text for ExitCodeTable. A status may have a name but no exit code of its
 * own, such as ERROR_SHARING_VIOLATION, which ends in kExitOtherStatus.
 */
#include "statuses.h"

#include <cstdio>

#include "named_numbers.h"

namespace ovixctl {
namespace {

// The statuses the library produces, what the platform and a driver commonly answer, and the
// HRESULTs of the repair.
constexpr NamedNumber kNames[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {21, "ERROR_NOT_READY"},
    {24, "ERROR_BAD_LENGTH"},
    {31, "ERROR_GEN_FAILURE"},
    {32, "ERROR_SHARING_VIOLATION"},
    {50, "ERROR_NOT_SUPPORTED"},
    {55, "ERROR_DEV_NOT_EXIST"},
    {65, "ERROR_NETWORK_ACCESS_DENIED"},
    {80, "ERROR_FILE_EXISTS"},
    {87, "ERROR_INVALID_PARAMETER"},
    {111, "ERROR_BUFFER_OVERFLOW"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {170, "ERROR_BUSY"},
    {183, "ERROR_ALREADY_EXISTS"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {234, "ERROR_MORE_DATA"},
    {258, "WAIT_TIMEOUT"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {995, "ERROR_OPERATION_ABORTED"},
    {996, "ERROR_IO_INCOMPLETE"},
    {997, "ERROR_IO_PENDING"},
    {1060, "ERROR_SERVICE_DOES_NOT_EXIST"},
    {1131, "ERROR_POSSIBLE_DEADLOCK"},
    {1167, "ERROR_DEVICE_NOT_CONNECTED"},
    {1168, "ERROR_NOT_FOUND"},
    {1223, "ERROR_CANCELLED"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES"},
    {1460, "ERROR_TIMEOUT"},
    {1603, "ERROR_INSTALL_FAILURE"},
    {1784, "ERROR_INVALID_USER_BUFFER"},
    {0x80004005u, "E_FAIL"},
    {0x80070006u, "E_HANDLE"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
};

// One exit code for up to two statuses. `meaning` is printed as it is and never compared, so it
// has to be kept in step with `statuses` by hand.
struct FoldedStatus {
    int exitCode;
    uint32_t statuses[2];  // 0 fills an unused place: success never folds
    const char* meaning;
};

// The first row holding a status wins, so each status belongs in one row only. The order of the
// rows is also their order in the printed table.
constexpr FoldedStatus kFolding[] = {
    {10, {1, 0}, "ERROR_INVALID_FUNCTION: the library is not initialised"},
    {11, {2, 3}, "ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND: no driver, or no installer"},
    {12, {5, 65}, "ERROR_ACCESS_DENIED, ERROR_NETWORK_ACCESS_DENIED"},
    {13, {6, 0}, "ERROR_INVALID_HANDLE: the client handle is not open"},
    {14, {8, 14}, "ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY"},
    {15, {31, 0}, "ERROR_GEN_FAILURE: a bad version answer, or a repair that cannot start"},
    {16, {50, 120}, "ERROR_NOT_SUPPORTED, ERROR_CALL_NOT_IMPLEMENTED: e.g. an unknown OID"},
    {17, {87, 0}, "ERROR_INVALID_PARAMETER"},
    {18, {122, 234}, "ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA: the buffer is too small"},
    {19, {1168, 0}, "ERROR_NOT_FOUND: e.g. no interface with that GUID"},
    {20, {1460, 258}, "ERROR_TIMEOUT, WAIT_TIMEOUT"},
    {21, {1603, 0}, "ERROR_INSTALL_FAILURE"},
    {22, {1784, 0}, "ERROR_INVALID_USER_BUFFER"},
    {23, {0x80070006u, 0}, "E_HANDLE: the installer started without a process handle"},
    {24, {995, 1223}, "ERROR_OPERATION_ABORTED, ERROR_CANCELLED"},
};

}  // namespace

const char* StatusName(uint32_t status) { return NameOf(kNames, status); }

std::string FormatStatus(uint32_t status) {
    char number[16];
    // Values with the top bit set, as failure HRESULTs have, are shown in hex, the rest in
    // decimal: "0x80070006 E_HANDLE" but "5 ERROR_ACCESS_DENIED". Either form takes at most 10
    // characters.
    if (status >= 0x80000000u) {
        std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    } else {
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(status));
    }
    const char* name = StatusName(status);
    return name ? std::string(number) + " " + name : std::string(number);
}

int ExitCodeForStatus(uint32_t status) {
    // Success has to leave before the search: 0 also fills the unused places, so it would match
    // the first row and return 10.
    if (status == 0) return kExitSuccess;
    for (const FoldedStatus& entry : kFolding) {
        for (uint32_t folded : entry.statuses) {
            if (folded == status) return entry.exitCode;
        }
    }
    // Reached by every nonzero status without a row, whether or not it has a name.
    return kExitOtherStatus;
}

std::string ExitCodeTable() {
    std::string table;
    auto add = [&table](int exitCode, const char* meaning) {
        char line[160];
        // The code is padded to four places so that the meanings line up. A line that outgrows the
        // buffer is cut and loses its newline, running into the next one; up to 151 characters of
        // meaning fit.
        std::snprintf(line, sizeof line, "  %-4d %s\n", exitCode, meaning);
        table += line;
    };
    // The general codes come first, then one line per row of kFolding. Usage errors, a missing
    // bind-control library and an interruption are listed by hand, since ExitCodeForStatus derives
    // none of them from a status.
    add(kExitSuccess, "success");
    add(kExitOtherStatus, "any other failure status (the status is printed)");
    add(kExitUsage, "bad arguments (a one-line message says which)");
    for (const FoldedStatus& entry : kFolding) add(entry.exitCode, entry.meaning);
    add(kExitBindControlMissing, "bindctl: the bind-control library is not installed");
    add(kExitInterrupted, "Ctrl-C cut a repair or a run short");
    return table;
}

}  // namespace ovixctl
