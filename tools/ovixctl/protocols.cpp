/*
 * Decodes an Ethernet frame from the outside in, each layer adding to one FrameSummary.
 * SummarizeFrame reads the link header and an optional VLAN tag, then hands the rest to the IPv4,
 * IPv6 or ARP routine, and both IP routines pass their payload on to SummarizeTransport. Each step
 * checks the remaining length before it reads and passes on a pointer with the length that belongs
 * to it; the small readers and address formatters check nothing themselves. When a layer is cut
 * short, the text and fields gathered so far stay in the summary.
 */
#include "protocols.h"

#include <algorithm>
#include <cstdio>

#include "named_numbers.h"
#include "values.h"

namespace ovixctl {
namespace {

// EtherTypeNames lists the names in this order, and they also appear in ParseEtherType's error
// message.
constexpr NamedNumber kEtherTypes[] = {
    {0x0800, "ipv4"},  {0x0806, "arp"},   {0x0842, "wol"},   {0x8035, "rarp"},
    {0x8100, "vlan"},  {0x86DD, "ipv6"},  {0x8847, "mpls"},  {0x8863, "pppoe-discovery"},
    {0x8864, "pppoe"}, {0x888E, "eapol"}, {0x88A8, "qinq"},  {0x88CC, "lldp"},
    {0x88F7, "ptp"},
};

constexpr uint16_t kIpv4 = 0x0800;
constexpr uint16_t kArp = 0x0806;
constexpr uint16_t kVlan = 0x8100;
constexpr uint16_t kIpv6 = 0x86DD;

uint16_t Big16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
// Each byte that moves up is widened first: as a plain int, a top byte of 0x80 or more shifted by
// 24 would not fit.
uint32_t Big32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

std::string Ipv4(const uint8_t* at) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", at[0], at[1], at[2], at[3]);
    return text;
}

// The shortest form: the longest run of two or more zero groups becomes "::".
std::string Ipv6(const uint8_t* at) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = Big16(at + 2 * i);
    int bestStart = -1;
    // Starting at 1 and asking for a strictly longer run leaves a lone zero group written as 0 and
    // lets the first of two equal runs win. Without such a run bestStart stays -1, which no index
    // matches.
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            // The loop's own ++i steps over the run's last group. For fe80::1 the run starts at 1
            // and is 6 long, so i goes to 6 and then to 7, the final group.
            i += bestLength - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make three.
        if (!text.empty() && text.back() != ':') text += ':';
        char group[8];
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}

// The transport layer: ports for TCP and UDP, type and code for ICMP.
void SummarizeTransport(uint8_t protocol, const uint8_t* data, size_t length,
                        const std::string& source, const std::string& destination,
                        FrameSummary& summary) {
    Json& fields = summary.fields;
    const bool icmp = protocol == 1 || protocol == 58;
    if (icmp) {
        fields["protocol"] = protocol == 1 ? "icmp" : "icmp6";
        summary.text += source + " > " + destination + ": " + (protocol == 1 ? "ICMP" : "ICMP6");
        if (length < 4) {
            summary.text += " [truncated]";
            return;
        }
        const uint8_t type = data[0];
        fields["icmpType"] = type;
        fields["icmpCode"] = data[1];
        const bool echoRequest = (protocol == 1 && type == 8) || (protocol == 58 && type == 128);
        const bool echoReply = (protocol == 1 && type == 0) || (protocol == 58 && type == 129);
        // The id and sequence number sit in bytes 4 to 7, so an echo cut to fewer than 8 bytes is
        // shown by its type and code instead.
        if ((echoRequest || echoReply) && length >= 8) {
            summary.text += std::string(" echo ") + (echoRequest ? "request" : "reply") + ", id " +
                            std::to_string(Big16(data + 4)) + ", seq " +
                            std::to_string(Big16(data + 6));
        } else {
            summary.text += " type " + std::to_string(type) + ", code " + std::to_string(data[1]);
        }
        summary.text += ", length " + std::to_string(length);
        return;
    }
    if (protocol != 6 && protocol != 17) {
        // A number here, whereas the protocols decoded by this function put a name in the same
        // field.
        fields["protocol"] = protocol;
        summary.text += source + " > " + destination + ": ip-proto-" + std::to_string(protocol) +
                        ", length " + std::to_string(length);
        return;
    }
    const bool tcp = protocol == 6;
    fields["protocol"] = tcp ? "tcp" : "udp";
    // The shortest header of each protocol. Past this check every fixed offset read below is in
    // range, and the UDP length cannot go below zero.
    if (length < (tcp ? 20u : 8u)) {
        summary.text += source + " > " + destination + ": " + (tcp ? "TCP" : "UDP") + " [truncated]";
        return;
    }
    const uint16_t sourcePort = Big16(data);
    const uint16_t destinationPort = Big16(data + 2);
    fields["sourcePort"] = sourcePort;
    fields["destinationPort"] = destinationPort;
    summary.text += source + "." + std::to_string(sourcePort) + " > " + destination + "." +
                    std::to_string(destinationPort) + ": ";
    if (!tcp) {
        summary.text += "UDP, length " + std::to_string(length - 8);
        return;
    }
    // The upper four bits count 32-bit words: 0x80 means 8 words, a 32-byte header with 12 bytes
    // of options.
    const size_t headerLength = static_cast<size_t>(data[12] >> 4) * 4;
    static const struct {
        uint8_t bit;
        char letter;
    } kFlags[] = {{0x02, 'S'}, {0x01, 'F'}, {0x04, 'R'}, {0x08, 'P'}, {0x10, '.'}, {0x20, 'U'}};
    // Letters follow the table's order, not that of the bits, so 0x12 reads "S." and 0x18 reads
    // "P.".
    std::string flags;
    for (const auto& flag : kFlags) {
        if (data[13] & flag.bit) flags += flag.letter;
    }
    fields["tcpFlags"] = flags;
    // The header length comes from the packet and may exceed what is there; the payload then
    // counts as 0 rather than wrapping around.
    summary.text += "TCP [" + (flags.empty() ? std::string("none") : flags) + "], seq " +
                    std::to_string(Big32(data + 4)) + ", win " + std::to_string(Big16(data + 14)) +
                    ", length " +
                    std::to_string(headerLength <= length ? length - headerLength : 0);
}

void SummarizeIpv4(const uint8_t* data, size_t length, FrameSummary& summary) {
    // The first byte holds the version and the header length in 32-bit words: 0x45 is version 4
    // with 5 words, the minimum of 20 bytes.
    if (length < 20 || (data[0] >> 4) != 4 || (data[0] & 0xF) < 5) {
        summary.text += "IPv4 [truncated or malformed]";
        return;
    }
    const size_t headerLength = static_cast<size_t>(data[0] & 0xF) * 4;
    const size_t totalLength = Big16(data + 2);
    const std::string source = Ipv4(data + 12);
    const std::string destination = Ipv4(data + 16);
    summary.fields["sourceAddress"] = source;
    summary.fields["destinationAddress"] = destination;
    summary.text += "IPv4 ";
    // Both tests are needed for the subtraction below: they keep `end` from falling short of the
    // header, whichever of the two lengths is smaller.
    if (headerLength > length || totalLength < headerLength) {
        summary.text += source + " > " + destination + ": [truncated]";
        return;
    }
    // The IP length bounds the payload; Ethernet padding is not part of it.
    const size_t end = std::min(totalLength, length);
    // With a total length of 29 in a padded payload of 46 bytes, a 20-byte header leaves 9 bytes
    // to the transport layer, which UDP reports as length 1.
    SummarizeTransport(data[9], data + headerLength, end - headerLength, source, destination,
                       summary);
}

void SummarizeIpv6(const uint8_t* data, size_t length, FrameSummary& summary) {
    if (length < 40 || (data[0] >> 4) != 6) {
        summary.text += "IPv6 [truncated or malformed]";
        return;
    }
    const std::string source = Ipv6(data + 8);
    const std::string destination = Ipv6(data + 24);
    summary.fields["sourceAddress"] = source;
    summary.fields["destinationAddress"] = destination;
    summary.text += "IPv6 ";
    // Unlike IPv4's total length, this field leaves out the 40-byte header, so it is compared with
    // what follows the header.
    const size_t payload = std::min<size_t>(Big16(data + 4), length - 40);
    // The next-header byte is passed on as it stands, so an extension header appears under its
    // number as "ip-proto-N".
    SummarizeTransport(data[6], data + 40, payload, source, destination, summary);
}

void SummarizeArp(const uint8_t* data, size_t length, FrameSummary& summary) {
    // Ethernet and IPv4 addresses only, as on every LAN.
    if (length < 28 || Big16(data) != 1 || Big16(data + 2) != kIpv4 || data[4] != 6 ||
        data[5] != 4) {
        summary.text += "ARP [truncated or not Ethernet/IPv4]";
        return;
    }
    // From here the layout is fixed: sender MAC at 8, sender IPv4 at 14, target MAC at 18 and
    // target IPv4 at 24, ending at 28.
    const uint16_t operation = Big16(data + 6);
    summary.fields["arpOperation"] = operation;
    if (operation == 1) {
        summary.text += "ARP, Request who-has " + Ipv4(data + 24) + " tell " + Ipv4(data + 14);
    } else if (operation == 2) {
        summary.text += "ARP, Reply " + Ipv4(data + 14) + " is-at " + FormatMac(data + 8);
    } else {
        summary.text += "ARP, operation " + std::to_string(operation);
    }
    // The size of the ARP packet itself; `length` may include Ethernet padding.
    summary.text += ", length 28";
}

}  // namespace

uint16_t ParseEtherType(const std::string& text, const char* what) {
    // The UINT16_MAX limit keeps the cast from dropping bits of a number that was typed in.
    return static_cast<uint16_t>(ParseNameOrNumber(
        kEtherTypes, text, UINT16_MAX, what, "is not a known EtherType name (" + EtherTypeNames() + ")"));
}

std::string FormatEtherType(uint16_t etherType) {
    const char* name = NameOf(kEtherTypes, etherType);
    return FormatHex(etherType, 4) + (name ? std::string(" (") + name + ")" : "");
}

std::string EtherTypeNames() {
    std::string names;
    for (const NamedNumber& entry : kEtherTypes) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    return names;
}

FrameSummary SummarizeFrame(const uint8_t* frame, size_t length) {
    FrameSummary summary;
    if (length < 14) {
        summary.text = "[shorter than an Ethernet header]";
        return summary;
    }
    // On the wire the destination comes first, at offset 0; the text puts the source first.
    const std::string source = FormatMac(frame + 6);
    const std::string destination = FormatMac(frame);
    summary.fields["sourceMac"] = source;
    summary.fields["destinationMac"] = destination;
    summary.text = source + " > " + destination + ", ";
    size_t offset = 12;
    uint16_t etherType = Big16(frame + offset);
    // A tag pushes the real EtherType from offset 12 to 16, which takes 18 bytes to read. A
    // shorter tagged frame, or a second tag inside the first, is reported by its EtherType in the
    // default case.
    if (etherType == kVlan && length >= 18) {
        // The low 12 bits are the VLAN id, the rest priority bits: 0x6064 is VLAN 100.
        const uint16_t vlan = Big16(frame + 14) & 0x0FFF;
        summary.fields["vlan"] = vlan;
        summary.text += "802.1Q vlan " + std::to_string(vlan) + ", ";
        offset += 4;
        etherType = Big16(frame + offset);
    }
    summary.fields["etherType"] = etherType;
    const uint8_t* payload = frame + offset + 2;
    // Offset is 12, or 16 after a tag checked for 18 bytes, so this cannot go below zero; it may
    // be 0, which the routines below handle as truncated.
    const size_t payloadLength = length - offset - 2;
    switch (etherType) {
        case kIpv4:
            SummarizeIpv4(payload, payloadLength, summary);
            break;
        case kIpv6:
            SummarizeIpv6(payload, payloadLength, summary);
            break;
        case kArp:
            SummarizeArp(payload, payloadLength, summary);
            break;
        default:
            summary.text += "ethertype " + FormatEtherType(etherType) + ", length " +
                            std::to_string(payloadLength);
            break;
    }
    return summary;
}

}  // namespace ovixctl
