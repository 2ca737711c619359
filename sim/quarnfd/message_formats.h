// The notification messages the stand-in drivers make, byte by byte. The library reads only the
// length and the class of the 32-byte header; everything after them is the driver's to define,
// and this is how the stand-ins define it. The demo driver builds these messages and ovixctl
// decodes them, so both sides read one layout.
//
// Freestanding (fixed-size integers and raw bytes only, all little-endian, byte-packed), so that
// the host build, the 32-bit Windows tools and the kernel-mode stand-in can all include it.
#ifndef QUARNFD_SIM_MESSAGE_FORMATS_H
#define QUARNFD_SIM_MESSAGE_FORMATS_H

#include <stddef.h>
#include <stdint.h>

namespace quarnfd {
namespace messages {

enum MessageClass : uint32_t {
    kStatistics = 1,  // counters of every interface
    kLinkChange = 2,  // an interface's link went up or down
    kCapture = 3,     // one frame seen on a capturing interface
    kAlert = 4,       // traffic dropped on a blocked interface or by countermeasures
};

#pragma pack(push, 1)

struct Header {
    uint32_t MessageLength;  // header and body
    uint32_t MessageClass;
    uint32_t Sequence;       // counts every message since the driver loaded, from 1
    uint32_t Milliseconds;   // since notifications were started
    uint8_t Reserved[16];    // zero
};
static_assert(sizeof(Header) == 32, "message header");
static_assert(offsetof(Header, MessageClass) == 4, "message header");

// kStatistics: one entry per interface, in the order of the interface list.
struct StatisticsEntry {
    uint8_t InterfaceGuid[16];  // the platform's GUID layout
    uint64_t FramesReceived;
    uint64_t FramesSent;
};
static_assert(sizeof(StatisticsEntry) == 32, "statistics entry");

enum LinkState : uint32_t { kLinkDown = 0, kLinkUp = 1 };

struct LinkChange {
    uint8_t InterfaceGuid[16];
    uint32_t State;      // LinkState
    uint32_t LinkSpeed;  // in units of 100 bit/s, as NDIS reports it; 0 while down
};
static_assert(sizeof(LinkChange) == 24, "link change");

// Followed by FrameLength bytes: the Ethernet frame as it was on the wire, without its FCS.
struct Capture {
    uint8_t InterfaceGuid[16];
    uint32_t FrameLength;
};
static_assert(sizeof(Capture) == 20, "capture");

enum AlertReason : uint32_t { kAlertBlocked = 1, kAlertCountermeasures = 2 };

struct Alert {
    uint8_t InterfaceGuid[16];
    uint32_t Reason;  // AlertReason
    uint64_t FramesDropped;  // so far, on this interface
};
static_assert(sizeof(Alert) == 28, "alert");

#pragma pack(pop)

}  // namespace messages
}  // namespace quarnfd

#endif
