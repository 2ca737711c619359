// Requests that change how the driver treats one interface (or all of them), and raw packet
// sends. None of them reads anything back from the driver.
#include "core/client_handle.h"
#include "core/driver_contract.h"
#include "core/library_state.h"
#include "requests/request_record.h"

namespace quarnfd {
namespace {

// Each export judges its arguments first and hands the verdict to RunHandleCall with a lambda that
// builds and sends the record; the lambda's status becomes the export's result. The lambdas
// dereference the caller's pointers without checking again, so they rely on RunHandleCall refusing
// a false verdict before it runs them. Fixed-size records live on the stack or are the caller's
// GUID itself, while an EtherType list or a packet is copied behind its header in a RequestBlock.
// Both paths end in SendRecord.
constexpr DWORD kEtherTypeFilterFixedBytes = sizeof(OVIX_ETHERTYPE_FILTER_REQUEST);
constexpr DWORD kSendPacketFixedBytes = sizeof(OVIX_SEND_PACKET_REQUEST);

// Passes no output buffer and no count pointer, so the status is the only thing that comes back.
DWORD SendRecord(DWORD controlCode, const void* record, DWORD length) {
    return SendDeviceRequest(controlCode, record, length, nullptr, 0, nullptr);
}

// Block, unblock and the countermeasure switches: the record is the interface GUID alone.
DWORD SendInterfaceRequest(void* handle, const GUID* interfaceGuid, DWORD controlCode) {
    return RunHandleCall(handle, interfaceGuid != nullptr, [&] {
        // The caller's GUID is itself the request buffer, with no copy made, so it must stay valid
        // until the call returns.
        return SendRecord(controlCode, interfaceGuid, kInterfaceRecordSize);
    });
}

// No GUID means every interface.
DWORD SendCaptureRequest(void* handle, const GUID* interfaceGuid, DWORD controlCode,
                         DWORD captureOption) {
    // The verdict is a plain true because a null GUID is a valid argument here; only the library
    // state and the handle can still refuse the call.
    return RunHandleCall(handle, true, [&] {
        // Zeroing matters in both branches: AllInterfaces stays 0 when a GUID is given, and the
        // GUID stays all zero when none is.
        OVIX_CAPTURE_REQUEST record = {};
        if (interfaceGuid != nullptr) {
            record.InterfaceGuid = *interfaceGuid;
        } else {
            record.AllInterfaces = 1;
        }
        record.CaptureOption = captureOption;
        return SendRecord(controlCode, &record, sizeof record);
    });
}

bool IsFilterType(OVIX_FILTER_TYPE filterType) {
    // Compared as the 32-bit value the caller passed, which may be outside the enumeration.
    const DWORD value = static_cast<DWORD>(filterType);
    return value == OVIX_FILTER_TYPE_ALLOW || value == OVIX_FILTER_TYPE_BLOCK;
}

}  // namespace
}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixBlockInterface(void* handle, GUID* interfaceGuid) {
    return SendInterfaceRequest(handle, interfaceGuid, IOCTL_OVIX_BLOCK_INTERFACE);
}

DWORD WINAPI OvixUnblockInterface(void* handle, GUID* interfaceGuid) {
    return SendInterfaceRequest(handle, interfaceGuid, IOCTL_OVIX_UNBLOCK_INTERFACE);
}

DWORD WINAPI OvixEnableCountermeasures(void* handle, GUID* interfaceGuid) {
    return SendInterfaceRequest(handle, interfaceGuid, IOCTL_OVIX_ENABLE_COUNTERMEASURES);
}

DWORD WINAPI OvixDisableCountermeasures(void* handle, GUID* interfaceGuid) {
    return SendInterfaceRequest(handle, interfaceGuid, IOCTL_OVIX_DISABLE_COUNTERMEASURES);
}

DWORD WINAPI OvixEnablePacketCapture(void* handle, GUID* interfaceGuid, DWORD captureOption) {
    return SendCaptureRequest(handle, interfaceGuid, IOCTL_OVIX_ENABLE_CAPTURE, captureOption);
}

DWORD WINAPI OvixDisablePacketCapture(void* handle, GUID* interfaceGuid) {
    // Disabling takes no option from the caller, so the record's CaptureOption goes out as 0.
    return SendCaptureRequest(handle, interfaceGuid, IOCTL_OVIX_DISABLE_CAPTURE, 0);
}

DWORD WINAPI OvixSetIcmpFilter(void* handle, GUID* interfaceGuid, DWORD icmpFilterValue) {
    return RunHandleCall(handle, interfaceGuid != nullptr, [&] {
        OVIX_ICMP_FILTER_REQUEST record = {};
        record.InterfaceGuid = *interfaceGuid;
        record.IcmpFilterValue = icmpFilterValue;
        return SendRecord(IOCTL_OVIX_SET_ICMP_FILTER, &record, sizeof record);
    });
}

DWORD WINAPI OvixSetEtherTypeFilter(void* handle, GUID* interfaceGuid, USHORT etherTypeCount,
                                    USHORT* etherTypes, OVIX_FILTER_TYPE filterType) {
    // A null list is accepted only with a count of 0; the filter type must be valid even then.
    const bool argumentsValid = interfaceGuid != nullptr &&
                                (etherTypes != nullptr || etherTypeCount == 0) &&
                                IsFilterType(filterType);
    return RunHandleCall(handle, argumentsValid, [&]() -> DWORD {
        // Cannot overflow, so no RecordSizeFits check is needed: the 16-bit count tops out at
        // 65535, which gives 131070 bytes. Three EtherTypes give 6 bytes after the header.
        const DWORD etherTypeBytes = etherTypeCount * DWORD{sizeof(USHORT)};
        RequestBlock<OVIX_ETHERTYPE_FILTER_REQUEST> block(kEtherTypeFilterFixedBytes +
                                                          etherTypeBytes);
        if (!block.IsAllocated()) return ERROR_NOT_ENOUGH_MEMORY;
        OVIX_ETHERTYPE_FILTER_REQUEST& record = block.Record();
        record.InterfaceGuid = *interfaceGuid;
        record.FilterType = static_cast<DWORD>(filterType);
        record.EtherTypeCount = etherTypeCount;
        // With a count of 0 the source may be null; CopyBytes then skips the memcpy.
        CopyBytes(block.Data(), etherTypes, etherTypeBytes);
        return SendRecord(IOCTL_OVIX_SET_ETHERTYPE_FILTER, block.Bytes(), block.Size());
    });
}

DWORD WINAPI OvixSendPacket(void* handle, GUID* interfaceGuid, void* sendContext,
                            DWORD packetLength, BYTE* packet) {
    // The size check has to come before the addition in the lambda. A packetLength of 0xFFFFFFFF
    // would wrap the sum to one byte less than the header, and the copy would run past the block.
    // A length of 0 passes, but the packet pointer must still be non-null.
    const bool argumentsValid = interfaceGuid != nullptr && packet != nullptr &&
                                RecordSizeFits(kSendPacketFixedBytes, packetLength);
    return RunHandleCall(handle, argumentsValid, [&]() -> DWORD {
        RequestBlock<OVIX_SEND_PACKET_REQUEST> block(kSendPacketFixedBytes + packetLength);
        if (!block.IsAllocated()) return ERROR_NOT_ENOUGH_MEMORY;
        OVIX_SEND_PACKET_REQUEST& record = block.Record();
        record.InterfaceGuid = *interfaceGuid;
        // Zero-extended, so a 32-bit caller and a 64-bit driver read the same value.
        record.SendContext = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(sendContext));
        record.PacketLength = packetLength;
        CopyBytes(block.Data(), packet, packetLength);
        return SendRecord(IOCTL_OVIX_SEND_PACKET, block.Bytes(), block.Size());
    });
}
