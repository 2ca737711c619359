// What the quarnfd driver and its callers agree on: the control device, the control codes and
// the records that cross to the driver. The library and the stand-in driver both build on this
// one header. Records are byte-packed and checked field by field, so that the 32-bit library
// and a 64-bit driver see the same bytes; pointer-sized values travel as 64-bit fields.
#ifndef QUARNFDAPI_CORE_DRIVER_CONTRACT_H
#define QUARNFDAPI_CORE_DRIVER_CONTRACT_H

#include "core/platform.h"

#include <stddef.h>

namespace quarnfd {

// Opened with FILE_ALL_ACCESS, no sharing, OPEN_ALWAYS and FILE_FLAG_OVERLAPPED.
constexpr WCHAR kDevicePath[] = TEXT("\\\\.\\{E3974E62-5A75-496A-875C-CAEE9DC7333F}");

constexpr DWORD OvixControlCode(DWORD function) {
    return CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr DWORD IOCTL_OVIX_ENUM_INTERFACES = OvixControlCode(1);          // out: the list
constexpr DWORD IOCTL_OVIX_BLOCK_INTERFACE = OvixControlCode(2);          // in: GUID
constexpr DWORD IOCTL_OVIX_UNBLOCK_INTERFACE = OvixControlCode(3);        // in: GUID
constexpr DWORD IOCTL_OVIX_READ_NOTIFICATION = OvixControlCode(4);        // out: one message
constexpr DWORD IOCTL_OVIX_START_NOTIFICATIONS = OvixControlCode(7);
constexpr DWORD IOCTL_OVIX_STOP_NOTIFICATIONS = OvixControlCode(8);
constexpr DWORD IOCTL_OVIX_QUERY_OID = OvixControlCode(9);                // in and out: OID record
constexpr DWORD IOCTL_OVIX_SET_OID = OvixControlCode(10);                 // in and out: OID record
constexpr DWORD IOCTL_OVIX_METHOD_OID = OvixControlCode(11);              // in and out: method record
constexpr DWORD IOCTL_OVIX_GET_VERSION = OvixControlCode(12);             // out: 12 bytes
constexpr DWORD IOCTL_OVIX_ENABLE_CAPTURE = OvixControlCode(13);          // in: capture record
constexpr DWORD IOCTL_OVIX_DISABLE_CAPTURE = OvixControlCode(14);         // in: capture record
constexpr DWORD IOCTL_OVIX_ECHO = OvixControlCode(15);                    // in: text and its zero
constexpr DWORD IOCTL_OVIX_SEND_PACKET = OvixControlCode(20);             // in: send record
constexpr DWORD IOCTL_OVIX_SET_ETHERTYPE_FILTER = OvixControlCode(21);    // in: EtherType record
constexpr DWORD IOCTL_OVIX_SET_ICMP_FILTER = OvixControlCode(22);         // in: ICMP record
constexpr DWORD IOCTL_OVIX_ENABLE_COUNTERMEASURES = OvixControlCode(23);  // in: GUID
constexpr DWORD IOCTL_OVIX_DISABLE_COUNTERMEASURES = OvixControlCode(24); // in: GUID

static_assert(IOCTL_OVIX_ENUM_INTERFACES == 0x00170004, "control code");
static_assert(IOCTL_OVIX_BLOCK_INTERFACE == 0x00170008, "control code");
static_assert(IOCTL_OVIX_UNBLOCK_INTERFACE == 0x0017000C, "control code");
static_assert(IOCTL_OVIX_READ_NOTIFICATION == 0x00170010, "control code");
static_assert(IOCTL_OVIX_START_NOTIFICATIONS == 0x0017001C, "control code");
static_assert(IOCTL_OVIX_STOP_NOTIFICATIONS == 0x00170020, "control code");
static_assert(IOCTL_OVIX_QUERY_OID == 0x00170024, "control code");
static_assert(IOCTL_OVIX_SET_OID == 0x00170028, "control code");
static_assert(IOCTL_OVIX_METHOD_OID == 0x0017002C, "control code");
static_assert(IOCTL_OVIX_GET_VERSION == 0x00170030, "control code");
static_assert(IOCTL_OVIX_ENABLE_CAPTURE == 0x00170034, "control code");
static_assert(IOCTL_OVIX_DISABLE_CAPTURE == 0x00170038, "control code");
static_assert(IOCTL_OVIX_ECHO == 0x0017003C, "control code");
static_assert(IOCTL_OVIX_SEND_PACKET == 0x00170050, "control code");
static_assert(IOCTL_OVIX_SET_ETHERTYPE_FILTER == 0x00170054, "control code");
static_assert(IOCTL_OVIX_SET_ICMP_FILTER == 0x00170058, "control code");
static_assert(IOCTL_OVIX_ENABLE_COUNTERMEASURES == 0x0017005C, "control code");
static_assert(IOCTL_OVIX_DISABLE_COUNTERMEASURES == 0x00170060, "control code");

// Every code of the contract; a driver refuses any other.
constexpr DWORD kContractControlCodes[] = {
    IOCTL_OVIX_ENUM_INTERFACES,       IOCTL_OVIX_BLOCK_INTERFACE,
    IOCTL_OVIX_UNBLOCK_INTERFACE,     IOCTL_OVIX_READ_NOTIFICATION,
    IOCTL_OVIX_START_NOTIFICATIONS,   IOCTL_OVIX_STOP_NOTIFICATIONS,
    IOCTL_OVIX_QUERY_OID,             IOCTL_OVIX_SET_OID,
    IOCTL_OVIX_METHOD_OID,            IOCTL_OVIX_GET_VERSION,
    IOCTL_OVIX_ENABLE_CAPTURE,        IOCTL_OVIX_DISABLE_CAPTURE,
    IOCTL_OVIX_ECHO,                  IOCTL_OVIX_SEND_PACKET,
    IOCTL_OVIX_SET_ETHERTYPE_FILTER,  IOCTL_OVIX_SET_ICMP_FILTER,
    IOCTL_OVIX_ENABLE_COUNTERMEASURES, IOCTL_OVIX_DISABLE_COUNTERMEASURES};

// Sizes of the answers and of the notification reads.
constexpr DWORD kInterfaceRecordSize = 16;     // block, unblock, countermeasures: the GUID alone
constexpr DWORD kVersionSize = 12;
constexpr DWORD kMessageHeaderSize = 32;       // the shortest message
constexpr DWORD kMessageLengthOffset = 0;      // 32-bit length the driver states in the header
constexpr DWORD kMessageClassOffset = 4;       // 32-bit class inside the header
constexpr DWORD kInitialReadBufferSize = 2048;
constexpr DWORD kReadBufferGrowth = 2048;
constexpr DWORD kMaximumReadBufferSize = 16384;

#pragma pack(push, 1)

struct OVIX_CAPTURE_REQUEST {
    GUID InterfaceGuid;   // zero when AllInterfaces is 1
    BYTE AllInterfaces;
    DWORD CaptureOption;  // 0 when disabling
};
static_assert(sizeof(OVIX_CAPTURE_REQUEST) == 21, "capture record");
static_assert(offsetof(OVIX_CAPTURE_REQUEST, AllInterfaces) == 16, "capture record");
static_assert(offsetof(OVIX_CAPTURE_REQUEST, CaptureOption) == 17, "capture record");

struct OVIX_ICMP_FILTER_REQUEST {
    GUID InterfaceGuid;
    DWORD IcmpFilterValue;
};
static_assert(sizeof(OVIX_ICMP_FILTER_REQUEST) == 20, "ICMP record");
static_assert(offsetof(OVIX_ICMP_FILTER_REQUEST, IcmpFilterValue) == 16, "ICMP record");

// Followed by EtherTypeCount 16-bit EtherTypes.
struct OVIX_ETHERTYPE_FILTER_REQUEST {
    GUID InterfaceGuid;
    DWORD FilterType;  // _OVIX_FILTER_TYPE: 1 or 2
    USHORT EtherTypeCount;
};
static_assert(sizeof(OVIX_ETHERTYPE_FILTER_REQUEST) == 22, "EtherType record");
static_assert(offsetof(OVIX_ETHERTYPE_FILTER_REQUEST, FilterType) == 16, "EtherType record");
static_assert(offsetof(OVIX_ETHERTYPE_FILTER_REQUEST, EtherTypeCount) == 20, "EtherType record");

// Followed by PacketLength packet bytes.
struct OVIX_SEND_PACKET_REQUEST {
    GUID InterfaceGuid;
    ULONGLONG SendContext;  // the caller's pointer-sized value, zero-extended
    DWORD PacketLength;
};
static_assert(sizeof(OVIX_SEND_PACKET_REQUEST) == 28, "send record");
static_assert(offsetof(OVIX_SEND_PACKET_REQUEST, SendContext) == 16, "send record");
static_assert(offsetof(OVIX_SEND_PACKET_REQUEST, PacketLength) == 24, "send record");

// Query and set. Followed by InformationBufferLength data bytes, then kOidRequestTrailer zero
// bytes; the driver answers in the same record.
struct OVIX_OID_REQUEST {
    GUID InterfaceGuid;
    DWORD Oid;
    union {
        DWORD BytesWritten;  // query
        DWORD BytesRead;     // set
    };
    DWORD BytesNeeded;
    DWORD InformationBufferLength;
};
static_assert(sizeof(OVIX_OID_REQUEST) == 32, "OID record");
static_assert(offsetof(OVIX_OID_REQUEST, Oid) == 16, "OID record");
static_assert(offsetof(OVIX_OID_REQUEST, BytesWritten) == 20, "OID record");
static_assert(offsetof(OVIX_OID_REQUEST, BytesRead) == 20, "OID record");
static_assert(offsetof(OVIX_OID_REQUEST, BytesNeeded) == 24, "OID record");
static_assert(offsetof(OVIX_OID_REQUEST, InformationBufferLength) == 28, "OID record");
constexpr DWORD kOidRequestTrailer = 12;
constexpr DWORD kOidRequestOverhead = sizeof(OVIX_OID_REQUEST) + kOidRequestTrailer;
static_assert(kOidRequestOverhead == 44, "OID record");

// Method. Followed by the larger of InputBufferLength and OutputBufferLength data bytes.
struct OVIX_METHOD_OID_REQUEST {
    GUID InterfaceGuid;
    DWORD Oid;
    DWORD BytesWritten;
    DWORD BytesNeeded;
    DWORD BytesRead;
    DWORD MethodId;
    DWORD InputBufferLength;
    DWORD OutputBufferLength;
};
static_assert(sizeof(OVIX_METHOD_OID_REQUEST) == 44, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, Oid) == 16, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, BytesWritten) == 20, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, BytesNeeded) == 24, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, BytesRead) == 28, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, MethodId) == 32, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, InputBufferLength) == 36, "method record");
static_assert(offsetof(OVIX_METHOD_OID_REQUEST, OutputBufferLength) == 40, "method record");
constexpr DWORD kMethodOidRequestOverhead = sizeof(OVIX_METHOD_OID_REQUEST);

#pragma pack(pop)

}  // namespace quarnfd

#endif
