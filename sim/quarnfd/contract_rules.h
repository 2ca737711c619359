// The shape the driver contract gives each request, as a driver checks it: shared by the
// emulated stand-in and the kernel one, so that both refuse the same requests and answer OID
// records in the same place. Freestanding (no library, no allocation), for the kernel's sake.
#ifndef QUARNFD_STANDIN_CONTRACT_RULES_H
#define QUARNFD_STANDIN_CONTRACT_RULES_H

#include "core/driver_contract.h"

namespace quarnfd {
namespace contract_rules {

// The input size of the requests whose record has one size; 0 for the others.
constexpr DWORD FixedInputSize(DWORD controlCode) {
    switch (controlCode) {
    case IOCTL_OVIX_BLOCK_INTERFACE:
    case IOCTL_OVIX_UNBLOCK_INTERFACE:
    case IOCTL_OVIX_ENABLE_COUNTERMEASURES:
    case IOCTL_OVIX_DISABLE_COUNTERMEASURES:
        return kInterfaceRecordSize;
    case IOCTL_OVIX_ENABLE_CAPTURE:
    case IOCTL_OVIX_DISABLE_CAPTURE:
        return sizeof(OVIX_CAPTURE_REQUEST);
    case IOCTL_OVIX_SET_ICMP_FILTER:
        return sizeof(OVIX_ICMP_FILTER_REQUEST);
    default:
        return 0;
    }
}

// The record at the start of the input, when the input holds one.
template <class Record>
bool ReadRecord(const BYTE* input, DWORD inputLength, Record* record) {
    if (inputLength < sizeof(Record)) return false;
    __builtin_memcpy(record, input, sizeof(Record));
    return true;
}

// Whether the record of an interface, filter, packet or echo request has the contract's size:
// the fixed size, or a header and as many bytes after it as the header says (the echo text ends
// in its zero). Other codes take any input.
inline bool RecordIsWellFormed(DWORD controlCode, const BYTE* input, DWORD inputLength) {
    if (const DWORD size = FixedInputSize(controlCode)) return inputLength == size;
    switch (controlCode) {
    case IOCTL_OVIX_SET_ETHERTYPE_FILTER: {
        OVIX_ETHERTYPE_FILTER_REQUEST record;
        return ReadRecord(input, inputLength, &record) &&
               inputLength == sizeof record + 2u * record.EtherTypeCount;
    }
    case IOCTL_OVIX_SEND_PACKET: {
        OVIX_SEND_PACKET_REQUEST record;
        return ReadRecord(input, inputLength, &record) &&
               ULONGLONG(inputLength) == sizeof record + ULONGLONG(record.PacketLength);
    }
    case IOCTL_OVIX_ECHO:
        return inputLength != 0 && input[inputLength - 1] == 0;
    default:
        return true;
    }
}

// Where an OID request's answer goes: the record's header, then its information buffer.
struct OidRecordShape {
    enum Fit { kFits, kMalformed, kOutputTooShort } fit;
    DWORD headerSize;    // sizeof the query and set record, or of the method record
    DWORD dataCapacity;  // the information buffer: the data length, or the larger method length
};

// A record shorter than its header or than the data it announces is malformed; one whose answer
// would not fit the output is too short for it.
inline OidRecordShape ShapeOfOidRecord(DWORD controlCode, const BYTE* input, DWORD inputLength,
                                       DWORD outputLength) {
    OidRecordShape shape = {OidRecordShape::kMalformed, 0, 0};
    if (controlCode == IOCTL_OVIX_METHOD_OID) {
        OVIX_METHOD_OID_REQUEST record;
        shape.headerSize = sizeof record;
        if (!ReadRecord(input, inputLength, &record)) return shape;
        shape.dataCapacity = record.InputBufferLength > record.OutputBufferLength
                                 ? record.InputBufferLength
                                 : record.OutputBufferLength;
    } else {
        OVIX_OID_REQUEST record;
        shape.headerSize = sizeof record;
        if (!ReadRecord(input, inputLength, &record)) return shape;
        shape.dataCapacity = record.InformationBufferLength;
    }
    const ULONGLONG needed = ULONGLONG(shape.headerSize) + shape.dataCapacity;
    if (needed > inputLength) return shape;
    shape.fit = needed > outputLength ? OidRecordShape::kOutputTooShort : OidRecordShape::kFits;
    return shape;
}

}  // namespace contract_rules
}  // namespace quarnfd

#endif
