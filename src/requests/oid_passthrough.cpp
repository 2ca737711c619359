// NDIS OID query, set and method requests passed through to the adapter behind an interface.
// One record goes to the driver and comes back in place with its answer and counts; the OID and
// its data are not interpreted here.
#include "core/client_handle.h"
#include "core/driver_contract.h"
#include "core/library_state.h"
#include "requests/request_record.h"

namespace quarnfd {
namespace {

// A query carries the caller's bytes to the driver and its answer back, so it always needs the
// buffer; a set only carries them in, and needs none when there are none.
enum class OidRequestKind { Query, Set };

void StoreCount(DWORD* destination, DWORD count) {
    if (destination != nullptr) *destination = count;
}

// The answer is copied only after a successful request, and never beyond the caller's length.
void CopyAnswerBack(DWORD status, void* buffer, const BYTE* answer, DWORD bytesWritten,
                    DWORD callerLength) {
    if (status != ERROR_SUCCESS) return;
    CopyBytes(buffer, answer, bytesWritten < callerLength ? bytesWritten : callerLength);
}

DWORD SendRecordBothWays(DWORD controlCode, void* record, DWORD length) {
    return SendDeviceRequest(controlCode, record, length, record, length, nullptr);
}

// Query and set. `transferred` receives the count at offset 20: bytes written by a query, bytes
// read by a set. Counts are stored on failure too, so a caller can retry with BytesNeeded.
DWORD SendOidRequest(void* handle, OidRequestKind kind, const GUID* interfaceGuid, DWORD oid,
                     DWORD length, void* buffer, DWORD* transferred, DWORD* bytesNeeded) {
    const bool isQuery = kind == OidRequestKind::Query;
    const bool argumentsValid = interfaceGuid != nullptr &&
                                (buffer != nullptr || (!isQuery && length == 0)) &&
                                RecordSizeFits(kOidRequestOverhead, length);
    return RunHandleCall(handle, argumentsValid, [&]() -> DWORD {
        RequestBlock<OVIX_OID_REQUEST> block(kOidRequestOverhead + length);
        if (!block.IsAllocated()) return ERROR_NOT_ENOUGH_MEMORY;
        OVIX_OID_REQUEST& record = block.Record();
        record.InterfaceGuid = *interfaceGuid;
        record.Oid = oid;
        record.InformationBufferLength = length;
        CopyBytes(block.Data(), buffer, length);
        const DWORD status = SendRecordBothWays(isQuery ? IOCTL_OVIX_QUERY_OID : IOCTL_OVIX_SET_OID,
                                                block.Bytes(), block.Size());
        const DWORD transferredCount = isQuery ? record.BytesWritten : record.BytesRead;
        if (isQuery) CopyAnswerBack(status, buffer, block.Data(), transferredCount, length);
        StoreCount(transferred, transferredCount);
        StoreCount(bytesNeeded, record.BytesNeeded);
        return status;
    });
}

}  // namespace
}  // namespace quarnfd

using namespace quarnfd;

DWORD WINAPI OvixQueryOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                          DWORD* bytesWritten, DWORD* bytesNeeded) {
    return SendOidRequest(handle, OidRequestKind::Query, interfaceGuid, oid, length, buffer,
                          bytesWritten, bytesNeeded);
}

DWORD WINAPI OvixSetOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                        DWORD* bytesRead, DWORD* bytesNeeded) {
    return SendOidRequest(handle, OidRequestKind::Set, interfaceGuid, oid, length, buffer,
                          bytesRead, bytesNeeded);
}

DWORD WINAPI OvixMethodOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD inputLength,
                           DWORD outputLength, void* buffer, DWORD methodId, DWORD* bytesRead,
                           DWORD* bytesWritten, DWORD* bytesNeeded) {
    const DWORD dataBytes = inputLength > outputLength ? inputLength : outputLength;
    const bool argumentsValid = interfaceGuid != nullptr && buffer != nullptr &&
                                RecordSizeFits(kMethodOidRequestOverhead, dataBytes);
    return RunHandleCall(handle, argumentsValid, [&]() -> DWORD {
        RequestBlock<OVIX_METHOD_OID_REQUEST> block(kMethodOidRequestOverhead + dataBytes);
        if (!block.IsAllocated()) return ERROR_NOT_ENOUGH_MEMORY;
        OVIX_METHOD_OID_REQUEST& record = block.Record();
        record.InterfaceGuid = *interfaceGuid;
        record.Oid = oid;
        record.MethodId = methodId;
        record.InputBufferLength = inputLength;
        record.OutputBufferLength = outputLength;
        CopyBytes(block.Data(), buffer, inputLength);
        const DWORD status = SendRecordBothWays(IOCTL_OVIX_METHOD_OID, block.Bytes(), block.Size());
        CopyAnswerBack(status, buffer, block.Data(), record.BytesWritten, outputLength);
        StoreCount(bytesRead, record.BytesRead);
        StoreCount(bytesWritten, record.BytesWritten);
        StoreCount(bytesNeeded, record.BytesNeeded);
        return status;
    });
}
