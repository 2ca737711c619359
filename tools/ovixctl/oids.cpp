/*
 * Names NDIS OIDs and turns their raw answers into text. The name lookups in both directions go
 * through kOids, while DescribeOidValue switches on the same numbers written as literals, so a new
 * OID needs a table row to get a name and a case there to get its value decoded. Fixed-size
 * answers are checked for their length before a byte is read, and numbers are taken as
 * little-endian; an empty string means there is no description.
 */
#include "oids.h"

#include <cstdio>
#include <cstring>

#include "named_numbers.h"
#include "values.h"

namespace ovixctl {
namespace {

constexpr NamedNumber kOids[] = {
    {0x00010101, "OID_GEN_SUPPORTED_LIST"},
    {0x00010102, "OID_GEN_HARDWARE_STATUS"},
    {0x00010103, "OID_GEN_MEDIA_SUPPORTED"},
    {0x00010104, "OID_GEN_MEDIA_IN_USE"},
    {0x00010105, "OID_GEN_MAXIMUM_LOOKAHEAD"},
    {0x00010106, "OID_GEN_MAXIMUM_FRAME_SIZE"},
    {0x00010107, "OID_GEN_LINK_SPEED"},
    {0x0001010C, "OID_GEN_VENDOR_ID"},
    {0x0001010D, "OID_GEN_VENDOR_DESCRIPTION"},
    {0x0001010E, "OID_GEN_CURRENT_PACKET_FILTER"},
    {0x00010111, "OID_GEN_MAXIMUM_TOTAL_SIZE"},
    {0x00010114, "OID_GEN_MEDIA_CONNECT_STATUS"},
    {0x00020101, "OID_GEN_XMIT_OK"},
    {0x00020102, "OID_GEN_RCV_OK"},
    {0x00020103, "OID_GEN_XMIT_ERROR"},
    {0x00020104, "OID_GEN_RCV_ERROR"},
    {0x01010101, "OID_802_3_PERMANENT_ADDRESS"},
    {0x01010102, "OID_802_3_CURRENT_ADDRESS"},
    {0x01010103, "OID_802_3_MULTICAST_LIST"},
    {0x01010104, "OID_802_3_MAXIMUM_LIST_SIZE"},
};

// Works from the last byte down to the first, so neither alignment nor the host's byte order
// matters: 80 96 98 00 gives 0x00989680, or 10,000,000. The result holds 8 bytes; a longer input
// would lose its highest ones.
uint64_t LittleEndian(const uint8_t* data, size_t length) {
    uint64_t value = 0;
    for (size_t i = length; i > 0; --i) value = value << 8 | data[i - 1];
    return value;
}

}  // namespace

std::string FormatLinkSpeed(uint64_t hundreds) {
    const uint64_t bits = hundreds * 100;
    static const struct {
        uint64_t unit;
        const char* name;
    } kUnits[] = {{1000000000, "Gbit/s"}, {1000000, "Mbit/s"}, {1000, "kbit/s"}, {1, "bit/s"}};
    // The largest unit that divides the speed evenly wins, so nothing is rounded: 10,000,000
    // hundreds are "1 Gbit/s", while 15,000 hundreds, or 1,500,000 bit/s, become "1500 kbit/s".
    for (const auto& unit : kUnits) {
        if (bits >= unit.unit && bits % unit.unit == 0) {
            return std::to_string(bits / unit.unit) + " " + unit.name;
        }
    }
    // Zero is below even the 1 bit/s unit and ends up here, as "0.0 Mbit/s".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Mbit/s", static_cast<double>(bits) / 1e6);
    return text;
}

namespace {

std::string PacketFilter(uint32_t filter) {
    static const NamedNumber kBits[] = {{0x01, "directed"},  {0x02, "multicast"},
                                        {0x04, "all-multicast"}, {0x08, "broadcast"},
                                        {0x10, "source-routing"}, {0x20, "promiscuous"}};
    std::string names;
    for (const NamedNumber& bit : kBits) {
        if (filter & bit.number) names += (names.empty() ? "" : ",") + std::string(bit.name);
    }
    // Bits without a name still show in the hex number: 0x09 gives "0x00000009
    // (directed,broadcast)", and 0 gives the number alone.
    return FormatHex(filter, 8) + (names.empty() ? "" : " (" + names + ")");
}

}  // namespace

std::vector<OidEntry> KnownOids() { return {std::begin(kOids), std::end(kOids)}; }

std::string DescribeOidValue(uint32_t oid, const uint8_t* data, size_t length) {
    const bool word = length == 4;
    const bool counter = length == 4 || length == 8;
    switch (oid) {
        case 0x00010105:  // OID_GEN_MAXIMUM_LOOKAHEAD
        case 0x00010106:  // OID_GEN_MAXIMUM_FRAME_SIZE
        case 0x00010111:  // OID_GEN_MAXIMUM_TOTAL_SIZE
            return word ? Counted(LittleEndian(data, 4), "byte", "bytes") : "";
        case 0x00010107:  // OID_GEN_LINK_SPEED
            return word ? FormatLinkSpeed(LittleEndian(data, 4)) : "";
        case 0x0001010D: {  // OID_GEN_VENDOR_DESCRIPTION
            // The text ends at the first NUL or at `length`, so an answer without a terminator is
            // not read past its end.
            const size_t text = strnlen(reinterpret_cast<const char*>(data), length);
            return "\"" + EscapeControl(std::string(reinterpret_cast<const char*>(data), text)) +
                   "\"";
        }
        case 0x0001010E:  // OID_GEN_CURRENT_PACKET_FILTER
            return word ? PacketFilter(static_cast<uint32_t>(LittleEndian(data, 4))) : "";
        case 0x00010114:  // OID_GEN_MEDIA_CONNECT_STATUS
            if (!word) return "";
            return LittleEndian(data, 4) == 0 ? "connected" : "disconnected";
        case 0x00020101:  // OID_GEN_XMIT_OK
        case 0x00020102:  // OID_GEN_RCV_OK
        case 0x00020103:  // OID_GEN_XMIT_ERROR
        case 0x00020104:  // OID_GEN_RCV_ERROR
            return counter ? Counted(LittleEndian(data, length), "frame", "frames") : "";
        case 0x01010101:  // OID_802_3_PERMANENT_ADDRESS
        case 0x01010102:  // OID_802_3_CURRENT_ADDRESS
            return length == 6 ? FormatMac(data) : "";
        case 0x01010103: {  // OID_802_3_MULTICAST_LIST
            if (length % 6 != 0) return "";
            // Zero passes the test for whole 6-byte addresses, and an empty string would read as
            // an answer of the wrong size, so an empty list gets words of its own.
            if (length == 0) return "no addresses";
            std::string list;
            for (size_t i = 0; i < length; i += 6) list += (list.empty() ? "" : " ") + FormatMac(data + i);
            return list;
        }
        case 0x01010104:  // OID_802_3_MAXIMUM_LIST_SIZE
            return word ? Counted(LittleEndian(data, 4), "address", "addresses") : "";
        // Also reached by OIDs that have a name but no decoding, OID_GEN_SUPPORTED_LIST for one.
        default:
            return "";
    }
}

uint32_t ParseOid(const std::string& text, const char* what) {
    // The full 32-bit range is allowed, so an OID outside the table can still be given by its
    // number.
    return ParseNameOrNumber(kOids, text, UINT32_MAX, what,
                             "is not a known OID name; give its number instead");
}

const char* OidName(uint32_t oid) { return NameOf(kOids, oid); }

std::string FormatOid(uint32_t oid) {
    const std::string number = FormatHex(oid, 8);
    const char* name = OidName(oid);
    return name ? std::string(name) + " (" + number + ")" : number;
}

}  // namespace ovixctl
