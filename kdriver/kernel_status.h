// The kernel statuses a driver completes requests with, and the Win32 codes the I/O manager
// turns them into for the caller. One table for the emulation, which keeps the status in
// OVERLAPPED.Internal as Windows does, and for the 32-bit programs that script the kernel
// stand-in in Win32 codes. Include <windows.h> first: the codes are its ERROR_ names.
#ifndef QUARNFD_KDRIVER_KERNEL_STATUS_H
#define QUARNFD_KDRIVER_KERNEL_STATUS_H

#include <stdint.h>

namespace quarnfd {
namespace kernel {

struct StatusCode {
    uint32_t win32;
    uint32_t ntStatus;
};

// The warnings among them (0x8...) bring the answer back with them; errors (0xC...) bring none.
constexpr StatusCode kStatusCodes[] = {
    {ERROR_SUCCESS, 0x00000000},              // STATUS_SUCCESS
    {ERROR_INVALID_FUNCTION, 0xC0000010},     // STATUS_INVALID_DEVICE_REQUEST
    {ERROR_ACCESS_DENIED, 0xC0000022},        // STATUS_ACCESS_DENIED
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},    // STATUS_NO_MEMORY
    {ERROR_GEN_FAILURE, 0xC0000001},          // STATUS_UNSUCCESSFUL
    {ERROR_NOT_SUPPORTED, 0xC00000BB},        // STATUS_NOT_SUPPORTED
    {ERROR_INVALID_PARAMETER, 0xC000000D},    // STATUS_INVALID_PARAMETER
    {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},  // STATUS_BUFFER_TOO_SMALL
    {ERROR_OPERATION_ABORTED, 0xC0000120},    // STATUS_CANCELLED
    {ERROR_INVALID_USER_BUFFER, 0xC00000E8},  // STATUS_INVALID_USER_BUFFER
    {ERROR_MORE_DATA, 0x80000005},            // STATUS_BUFFER_OVERFLOW
    {ERROR_NO_MORE_FILES, 0x80000006},        // STATUS_NO_MORE_FILES
    {ERROR_PARTIAL_COPY, 0x8000000D},         // STATUS_PARTIAL_COPY
    {ERROR_NO_MORE_ITEMS, 0x8000001A},        // STATUS_NO_MORE_ENTRIES
};

// The entry of a Win32 code, or nullptr when no status here comes back as it.
constexpr const StatusCode* StatusOfWin32(uint32_t win32) {
    for (const StatusCode& code : kStatusCodes)
        if (code.win32 == win32) return &code;
    return nullptr;
}

}  // namespace kernel
}  // namespace quarnfd

#endif
