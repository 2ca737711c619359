// Requests that ask the driver for something: an echo, its version, its interface list; and the
// release of that list, the one block the library hands to the host.
#include "core/client_handle.h"
#include "core/driver_contract.h"
#include "core/heap.h"
#include "core/library_state.h"
#include "requests/request_record.h"

#include <cstring>

namespace quarnfd {
namespace {

constexpr DWORD kFirstListBufferBytes = 2048;
constexpr DWORD kListBufferGrowthBytes = 512;

// Asks with a working buffer that grows while the driver says it is short, then hands the host
// a block of exactly the answer's size. `*list` changes only on success.
DWORD EnumerateInterfaces(OVIX_INTERFACE_INFO_LIST** list) {
    DWORD workingSize = kFirstListBufferBytes;
    DWORD returned = 0;
    void* working;
    DWORD status;
    for (;;) {
        working = AllocateZeroed(workingSize);
        if (working == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        status = SendDeviceRequest(IOCTL_OVIX_ENUM_INTERFACES, nullptr, 0, working, workingSize,
                                   &returned);
        if (status != ERROR_INSUFFICIENT_BUFFER) break;
        FreeBlock(working);
        // A buffer past 4 GiB cannot be asked for: as good as running out of memory.
        if (!RecordSizeFits(kListBufferGrowthBytes, workingSize)) return ERROR_NOT_ENOUGH_MEMORY;
        workingSize += kListBufferGrowthBytes;
    }
    if (status == ERROR_SUCCESS) {
        void* block = AllocateZeroed(returned);
        if (block == nullptr) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            // The count never exceeds the buffer from an honest driver; never read past it.
            CopyBytes(block, working, returned < workingSize ? returned : workingSize);
            *list = static_cast<OVIX_INTERFACE_INFO_LIST*>(block);
        }
    }
    FreeBlock(working);
    return status;
}

}  // namespace
}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixEchoMessage(void* handle, char* text) {
    return RunHandleCall(handle, text != nullptr, [&] {
        // The terminating zero travels too.
        const DWORD length = static_cast<DWORD>(std::strlen(text) + 1);
        return SendDeviceRequest(IOCTL_OVIX_ECHO, text, length, nullptr, 0, nullptr);
    });
}

DWORD WINAPI OvixGetVersion(void* handle, OVIX_VERSION* version) {
    return RunHandleCall(handle, version != nullptr, [&]() -> DWORD {
        DWORD returned = 0;
        const DWORD status =
            SendDeviceRequest(IOCTL_OVIX_GET_VERSION, nullptr, 0, version, kVersionSize, &returned);
        if (status == ERROR_SUCCESS && returned != kVersionSize) return ERROR_GEN_FAILURE;
        return status;
    });
}

DWORD WINAPI OvixEnumInterfaces(void* handle, OVIX_INTERFACE_INFO_LIST** list) {
    return RunHandleCall(handle, list != nullptr, [&] { return EnumerateInterfaces(list); });
}

DWORD WINAPI OvixFreeMemory(void* block) {
    // Only a running library frees; before start-up and after shutdown the block is left as it is.
    if (!g_state.initialized) return ERROR_INVALID_FUNCTION;
    FreeBlock(block);
    return ERROR_SUCCESS;
}
