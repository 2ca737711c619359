// The numbers of the pcap and pcapng formats that ovixctl writes and reads back.
#ifndef OVIXCTL_PCAP_NUMBERS_H
#define OVIXCTL_PCAP_NUMBERS_H

#include <cstdint>

namespace ovixctl {
namespace pcap {

constexpr uint16_t kLinkTypeEthernet = 1;
constexpr uint16_t kLinkTypeUser0 = 147;  // the driver's messages

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescriptionBlock = 1;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kInterfaceStatisticsBlock = 5;
constexpr uint32_t kEnhancedPacketBlock = 6;

constexpr uint32_t kMicrosecondMagic = 0xA1B2C3D4;  // classic pcap
constexpr uint32_t kNanosecondMagic = 0xA1B23C4D;

}  // namespace pcap
}  // namespace ovixctl

#endif
