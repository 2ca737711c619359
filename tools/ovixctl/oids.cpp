#include "oids.h"

#include <cctype>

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

bool SameIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

uint32_t ParseOid(const std::string& text, const char* what) {
    for (const NamedNumber& entry : kOids) {
        if (SameIgnoringCase(text, entry.name)) return entry.number;
    }
    if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        throw UsageError(std::string(what) + " '" + text +
                         "' is not a known OID name; give its number instead");
    }
    return static_cast<uint32_t>(ParseUnsigned(text, UINT32_MAX, what));
}

const char* OidName(uint32_t oid) { return NameOf(kOids, oid); }

std::string FormatOid(uint32_t oid) {
    const std::string number = FormatHex(oid, 8);
    const char* name = OidName(oid);
    return name ? std::string(name) + " (" + number + ")" : number;
}

}  // namespace ovixctl
