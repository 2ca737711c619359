// What a captured Ethernet frame holds, as one tcpdump-style line: the link layer, ARP, IPv4 and
// IPv6, and ICMP, TCP and UDP on top; and the EtherTypes by name.
#ifndef OVIXCTL_PROTOCOLS_H
#define OVIXCTL_PROTOCOLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "report.h"

namespace ovixctl {

// An EtherType name from the table ("ipv4", any case) or a 16-bit number; UsageError otherwise.
uint16_t ParseEtherType(const std::string& text, const char* what);
// "0x0800 (ipv4)", or just the number.
std::string FormatEtherType(uint16_t etherType);
// The table's names, for the help.
std::string EtherTypeNames();

struct FrameSummary {
    std::string text;              // "02:00:5e:00:53:07 > ..., IPv4 198.51.100.7.53 > ...: UDP, length 18"
    Json fields = Json::object();  // the same, field by field
};
// Reads no byte past `length`; a frame cut short says where.
FrameSummary SummarizeFrame(const uint8_t* frame, size_t length);

}  // namespace ovixctl

#endif
