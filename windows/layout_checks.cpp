// Sizes on the 32-bit build of the platform records the library fills and of the records a
// host shares with it. A host compiled with another toolchain, and the 64-bit driver, must see
// the same bytes, so a header that lays one out differently stops the build here.
#include "core/platform.h"

// The request records check their own sizes and offsets; including the contract here runs
// those checks on this build as well.
#include "core/driver_contract.h"

#include <quarnfdapi.h>

static_assert(sizeof(void*) == 4, "quarnfdapi.dll is a 32-bit library");

static_assert(sizeof(GUID) == 16, "GUID");
static_assert(sizeof(OVERLAPPED) == 20, "OVERLAPPED");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES");
static_assert(sizeof(STARTUPINFOW) == 68, "STARTUPINFOW");
static_assert(sizeof(STARTUPINFOEXW) == 72, "STARTUPINFOEXW");
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "BY_HANDLE_FILE_INFORMATION");
static_assert(sizeof(SRWLOCK) == 4, "SRWLOCK");
static_assert(sizeof(WINTRUST_FILE_INFO) == 16, "WINTRUST_FILE_INFO");
static_assert(sizeof(WINTRUST_DATA) == 52, "WINTRUST_DATA, pSignatureSettings included");

static_assert(sizeof(OVIX_VERSION) == 12, "_OVIX_VERSION");
static_assert(sizeof(OVIX_NOTIFICATION_HEADER) == OVIX_NOTIFICATION_HEADER_SIZE,
              "_OVIX_NOTIFICATION_HEADER");
static_assert(sizeof(OVIX_FILTER_TYPE) == 4 && sizeof(OVIX_BIND_CTRL_STATUS_TYPE) == 4,
              "exported enumerations are 32 bits wide");
