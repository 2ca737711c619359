#include "demo_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/driver_contract.h"
#include "sim/quarnfd/contract_rules.h"
#include "sim/quarnfd/message_formats.h"

namespace ovixctl {
namespace {

using namespace quarnfd;

constexpr DWORD kVersion[3] = {2, 6, 1420};
// The bound on what Post keeps while no read is waiting.
constexpr size_t kMaxQueuedMessages = 256;
constexpr DWORD kEthernetHeader = 14;
// At 6 bytes an address, a multicast list takes at most 192 bytes.
constexpr size_t kMaxMulticastAddresses = 32;
constexpr DWORD kErrorNetworkAccessDenied = 65;  // ERROR_NETWORK_ACCESS_DENIED

// The NDIS OIDs the demo answers.
constexpr DWORD OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr DWORD OID_GEN_LINK_SPEED = 0x00010107;
constexpr DWORD OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr DWORD OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr DWORD OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
constexpr DWORD OID_GEN_XMIT_OK = 0x00020101;
constexpr DWORD OID_GEN_RCV_OK = 0x00020102;
constexpr DWORD OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr DWORD OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr DWORD OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr DWORD OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;

constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeArp = 0x0806;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;

// Adds the value's bytes as they lie in memory, padding included, so T has to be trivially
// copyable and its layout is what the reader sees.
template <class T>
void Append(std::vector<BYTE>& bytes, const T& value) {
    const BYTE* raw = reinterpret_cast<const BYTE*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// Copies instead of casting the pointer, since a record field or a trailing array element may lie
// at an offset that is not aligned for T. The caller vouches for the length.
template <class T>
T Read(const BYTE* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <class T>
void Write(BYTE* bytes, size_t offset, const T& value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Locally administered addresses.
constexpr BYTE kMacs[3][6] = {{0x02, 0x00, 0x5E, 0x4F, 0x10, 0x01},
                              {0x02, 0x00, 0x5E, 0x4F, 0x10, 0x02},
                              {0x02, 0x00, 0x5E, 0x4F, 0x10, 0x03}};

// The demo interfaces differ in the last byte alone, so their GUIDs stay the same from run to run.
GUID DemoGuid(BYTE last) {
    return GUID{0x4F564958, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, last}};
}

// `sum` plus the bytes as big-endian 16-bit words, an odd last byte padded with zero; unfolded.
uint32_t SumOfWords(const BYTE* data, size_t length, uint32_t sum = 0) {
    // High byte first, whatever the host's byte order: the bytes 01 02 03 give 0x0102 here and
    // 0x0300 below, 0x0402 in all.
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

// The Internet checksum: the ones' complement of the ones' complement sum of 16-bit words.
uint16_t Checksum(const BYTE* data, size_t length, uint32_t sum = 0) {
    // One fold can carry again, hence the loop: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, then 2, and
    // the result is 0xFFFD.
    sum = SumOfWords(data, length, sum);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Network byte order; bits above the low 16 are dropped.
void PutBig16(BYTE* at, uint32_t value) {
    at[0] = static_cast<BYTE>(value >> 8);
    at[1] = static_cast<BYTE>(value);
}

// The sum of a pseudo-header's fields that TCP and UDP checksums cover, besides the segment.
uint32_t PseudoHeaderSum(const BYTE* source, const BYTE* destination, size_t addressLength,
                         BYTE protocol, size_t segmentLength) {
    // The parts can be summed separately because addresses have an even length, so no word
    // straddles two of them. Protocol and length are added as plain numbers: UDP with 26 bytes
    // adds 17 + 26 = 43. Checksum does the folding later.
    return SumOfWords(destination, addressLength, SumOfWords(source, addressLength)) + protocol +
           static_cast<uint32_t>(segmentLength);
}

// Documentation addresses: the interface is 192.0.2.N and 2001:db8::N, its peer 198.51.100.7
// and 2001:db8::7, with MAC 02:00:5e:00:53:07.
constexpr BYTE kPeerMac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x07};
constexpr BYTE kPeerIpv4[4] = {198, 51, 100, 7};

// The peer's DNS server answering the query `id` for peer.example: its address.
std::vector<BYTE> DnsAnswer(BYTE id) {
    std::vector<BYTE> message = {0x4F, id,    0x81, 0x80,  // response, recursion desired and available
                                 0x00, 0x01, 0x00, 0x01,   // one question, one answer
                                 0x00, 0x00, 0x00, 0x00};  // no authority, no additional records
    const BYTE question[] = {4, 'p', 'e', 'e', 'r', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                             0x00, 0x01, 0x00, 0x01};  // A, IN
    const BYTE answer[] = {0xC0, 0x0C,              // the name of the question
                           0x00, 0x01, 0x00, 0x01,  // A, IN
                           0x00, 0x00, 0x01, 0x2C,  // 300 s
                           0x00, 0x04};
    message.insert(message.end(), question, question + sizeof question);
    message.insert(message.end(), answer, answer + sizeof answer);
    message.insert(message.end(), kPeerIpv4, kPeerIpv4 + 4);
    return message;
}

// A frame of the kind a capture shows, complete with checksums, from the interface's peer:
// a DNS answer (UDP from port 53), a TCP connection request over IPv6, an ARP request, an ICMP echo
// request. Short frames are padded to Ethernet's 60 bytes.
std::vector<BYTE> SampleFrame(const BYTE* mac, BYTE interfaceNumber, USHORT etherType, bool icmp,
                              uint64_t tick) {
    std::vector<BYTE> frame(kEthernetHeader, 0);
    const bool broadcast = etherType == kEtherTypeArp;
    for (int i = 0; i < 6; ++i) frame[i] = broadcast ? 0xFF : mac[i];
    std::memcpy(frame.data() + 6, kPeerMac, 6);
    PutBig16(frame.data() + 12, etherType);
    const BYTE ownIpv4[4] = {192, 0, 2, interfaceNumber};
    const BYTE sequence = static_cast<BYTE>(tick);
    if (etherType == kEtherTypeIpv4) {
        // ICMP: an 8-byte header and 18 bytes of data; UDP: an 8-byte header and the answer.
        const std::vector<BYTE> answer = DnsAnswer(sequence);
        const size_t l4Length = icmp ? 26 : 8 + answer.size();
        std::vector<BYTE> packet(20 + l4Length, 0);
        packet[0] = 0x45;
        PutBig16(&packet[2], static_cast<uint32_t>(packet.size()));
        packet[5] = sequence;
        packet[6] = 0x40;  // don't fragment
        packet[8] = 64;
        packet[9] = static_cast<BYTE>(icmp ? 1 : 17);
        std::memcpy(&packet[12], kPeerIpv4, 4);
        std::memcpy(&packet[16], ownIpv4, 4);
        PutBig16(&packet[10], Checksum(packet.data(), 20));
        BYTE* l4 = packet.data() + 20;
        if (icmp) {
            l4[0] = 8;  // echo request
            PutBig16(l4 + 4, 0x4F56);
            PutBig16(l4 + 6, sequence);
            for (int i = 8; i < 26; ++i) l4[i] = static_cast<BYTE>('a' + i - 8);
            PutBig16(l4 + 2, Checksum(l4, 26));
        } else {
            PutBig16(l4, 53);
            PutBig16(l4 + 2, 40000 + sequence);
            PutBig16(l4 + 4, static_cast<uint32_t>(l4Length));
            std::copy(answer.begin(), answer.end(), l4 + 8);
            PutBig16(l4 + 6, Checksum(l4, l4Length, PseudoHeaderSum(kPeerIpv4, ownIpv4, 4, 17, l4Length)));
        }
        frame.insert(frame.end(), packet.begin(), packet.end());
    } else if (etherType == kEtherTypeIpv6) {
        BYTE packet[60] = {0x60, 0x00, 0x00, 0x00, 0x00, 20, 6, 64};
        BYTE* source = packet + 8;
        BYTE* destination = packet + 24;
        source[0] = destination[0] = 0x20;
        source[1] = destination[1] = 0x01;
        source[2] = destination[2] = 0x0D;
        source[3] = destination[3] = 0xB8;
        source[15] = 7;
        destination[15] = interfaceNumber;
        BYTE* tcp = packet + 40;
        PutBig16(tcp, 50000 + sequence);
        PutBig16(tcp + 2, 443);
        tcp[7] = sequence;    // sequence number
        tcp[12] = 5 << 4;     // a 20-byte header
        tcp[13] = 0x02;       // SYN
        PutBig16(tcp + 14, 64240);
        PutBig16(tcp + 16, Checksum(tcp, 20, PseudoHeaderSum(source, destination, 16, 6, 20)));
        frame.insert(frame.end(), packet, packet + sizeof packet);
    } else {
        BYTE packet[28] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        std::memcpy(packet + 8, kPeerMac, 6);
        std::memcpy(packet + 14, kPeerIpv4, 4);
        std::memcpy(packet + 24, ownIpv4, 4);
        frame.insert(frame.end(), packet, packet + sizeof packet);
    }
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
}

}  // namespace

DemoDriver::Interface::Interface(const GUID& guid, const char* name, const BYTE (&address)[6],
                                 DWORD mtu, ULONG linkSpeed)
    : guid(guid), name(name), mtu(mtu), linkSpeed(linkSpeed) {
    std::memcpy(mac, address, sizeof mac);
}

DemoDriver::DemoDriver() {
    // Link speeds count in units of 100 bit/s: 10000000 times 100 is 1 Gbit/s. The order matters,
    // as Tick takes the second interface for the Wi-Fi one and the sample frames number their
    // addresses by position.
    interfaces.emplace_back(DemoGuid(1), "Ethernet", kMacs[0], 1500, 10000000);      // 1 Gbit/s
    interfaces.emplace_back(DemoGuid(2), "Wi-Fi", kMacs[1], 1500, 3000000);          // 300 Mbit/s
    interfaces.emplace_back(DemoGuid(3), "vEthernet (Lab)", kMacs[2], 9000, 100000000);  // 10 Gbit/s
    // Started last, once the interfaces are in place, because the new thread works on this
    // object's members.
    timer = std::thread(&DemoDriver::TimerLoop, this);
}

DemoDriver::~DemoDriver() {
    {
        // Set under the lock so that the timer thread cannot test its wait condition, miss the
        // change and then sleep through the notification. The lock has to be free again before the
        // join, since TimerLoop needs it to leave.
        std::lock_guard<std::mutex> hold(lock);
        closing = true;
    }
    timerWake.notify_all();
    timer.join();
}

void DemoDriver::Dispatch(const std::shared_ptr<sim::IoRequest>& request) {
    // A record of the wrong size is refused before any state is looked at, as the driver does.
    if (!contract_rules::RecordIsWellFormed(request->ControlCode(), request->Input(),
                                            request->InputLength())) {
        request->Complete(ERROR_INVALID_PARAMETER, 0);
        return;
    }
    // Requests finished under the lock, completed after it. The mutex is not recursive, so a
    // completion that led back into Dispatch or Cancel would deadlock if it ran inside.
    std::vector<Completion> done;
    DWORD status = ERROR_SUCCESS;
    DWORD bytes = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        switch (request->ControlCode()) {
            case IOCTL_OVIX_ENUM_INTERFACES:
                status = EnumInterfaces(*request, bytes);
                break;
            case IOCTL_OVIX_BLOCK_INTERFACE:
                status = SetInterfaceFlag(*request, OVIX_INTERFACE_BLOCKED, true);
                break;
            case IOCTL_OVIX_UNBLOCK_INTERFACE:
                status = SetInterfaceFlag(*request, OVIX_INTERFACE_BLOCKED, false);
                break;
            case IOCTL_OVIX_ENABLE_COUNTERMEASURES:
                status = SetInterfaceFlag(*request, OVIX_INTERFACE_COUNTERMEASURES, true);
                break;
            case IOCTL_OVIX_DISABLE_COUNTERMEASURES:
                status = SetInterfaceFlag(*request, OVIX_INTERFACE_COUNTERMEASURES, false);
                break;
            case IOCTL_OVIX_ENABLE_CAPTURE:
                status = SetCapture(*request, true);
                break;
            case IOCTL_OVIX_DISABLE_CAPTURE:
                status = SetCapture(*request, false);
                break;
            case IOCTL_OVIX_SET_ICMP_FILTER:
                status = SetIcmpFilter(*request);
                break;
            case IOCTL_OVIX_SET_ETHERTYPE_FILTER:
                status = SetEtherTypeFilter(*request);
                break;
            case IOCTL_OVIX_SEND_PACKET:
                status = SendPacket(*request);
                // The frame sent may just have been queued as a capture. A waiting read gets it
                // now instead of at the next tick, and is completed ahead of the send itself.
                Deliver(done);
                break;
            case IOCTL_OVIX_ECHO:  // a text that ends in its zero is all it takes
                break;
            case IOCTL_OVIX_GET_VERSION:
                if (request->OutputLength() < kVersionSize) {
                    status = ERROR_INSUFFICIENT_BUFFER;
                } else {
                    std::memcpy(request->SystemBuffer(), kVersion, kVersionSize);
                    bytes = kVersionSize;
                }
                break;
            case IOCTL_OVIX_QUERY_OID:
                status = QueryOrSetOid(*request, true, bytes);
                break;
            case IOCTL_OVIX_SET_OID:
                status = QueryOrSetOid(*request, false, bytes);
                break;
            case IOCTL_OVIX_METHOD_OID:
                status = MethodOid(*request, bytes);
                break;
            case IOCTL_OVIX_START_NOTIFICATIONS:
                // Starting twice changes nothing. A real start restarts the tick count and the
                // message clock, while sequence numbers and interface settings carry on. The new
                // value of starts tells TimerLoop to begin a fresh schedule.
                if (!notifying) {
                    notifying = true;
                    ++starts;
                    ticks = 0;
                    startedAt = std::chrono::steady_clock::now();
                    timerWake.notify_all();
                }
                break;
            case IOCTL_OVIX_STOP_NOTIFICATIONS:
                // Messages not yet read are lost; reads already held stay queued and can be served
                // after a later start.
                notifying = false;
                messages.clear();
                timerWake.notify_all();
                break;
            case IOCTL_OVIX_READ_NOTIFICATION:
                // Held until a message is there; Deliver completes it.
                request->MarkPending();
                reads.push_back(request);
                Deliver(done);
                break;
            default:
                status = ERROR_INVALID_FUNCTION;
                break;
        }
    }
    // A read is completed by Deliver, perhaps in this very call, or by Cancel; adding it here
    // would complete it twice.
    if (request->ControlCode() != IOCTL_OVIX_READ_NOTIFICATION) {
        done.push_back({request, status, bytes});
    }
    CompleteAll(done);
}

void DemoDriver::Cancel(const std::shared_ptr<sim::IoRequest>& request) {
    {
        std::lock_guard<std::mutex> hold(lock);
        // Once it is out of the queue, Deliver can no longer pick this read for a message.
        reads.erase(std::remove(reads.begin(), reads.end(), request), reads.end());
    }
    request->Complete(ERROR_OPERATION_ABORTED, 0);
}

// Callers release the lock first. Completion follows the order in which the requests were
// collected.
void DemoDriver::CompleteAll(std::vector<Completion>& done) {
    for (Completion& completion : done) {
        completion.request->Complete(completion.status, completion.bytes);
    }
    done.clear();
}

// Null for an unknown GUID, which the handlers turn into ERROR_NOT_FOUND. The pointer refers into
// interfaces and is meant for use while the lock is held.
DemoDriver::Interface* DemoDriver::Find(const GUID& guid) {
    for (Interface& device : interfaces) {
        if (SameGuid(device.guid, guid)) return &device;
    }
    return nullptr;
}

DWORD DemoDriver::EnumInterfaces(sim::IoRequest& request, DWORD& bytes) {
    const DWORD needed = static_cast<DWORD>(offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces) +
                                            interfaces.size() * sizeof(OVIX_INTERFACE_INFO));
    // All or nothing: a buffer too short for the full list gets no partial list, and the byte
    // count stays 0.
    if (request.OutputLength() < needed) return ERROR_INSUFFICIENT_BUFFER;
    BYTE* out = request.SystemBuffer();
    std::memset(out, 0, needed);
    Write<DWORD>(out, 0, static_cast<DWORD>(interfaces.size()));
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const Interface& device = interfaces[i];
        OVIX_INTERFACE_INFO info{};
        info.InterfaceGuid = device.guid;
        info.Flags = device.flags;
        info.Mtu = device.mtu;
        std::memcpy(info.MacAddress, device.mac, sizeof info.MacAddress);
        // Copies at most one byte less than the field holds; info starts out zeroed, so even a cut
        // name keeps its terminating zero.
        std::strncpy(info.FriendlyName, device.name, sizeof info.FriendlyName - 1);
        Write(out, offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces) + i * sizeof info, info);
    }
    bytes = needed;
    return ERROR_SUCCESS;
}

// The GUID is read from the start of the input. Setting a flag that is set, or clearing one that
// is clear, succeeds and changes nothing.
DWORD DemoDriver::SetInterfaceFlag(sim::IoRequest& request, DWORD flag, bool on) {
    Interface* device = Find(Read<GUID>(request.Input(), 0));
    if (!device) return ERROR_NOT_FOUND;
    device->flags = on ? device->flags | flag : device->flags & ~flag;
    return ERROR_SUCCESS;
}

DWORD DemoDriver::SetCapture(sim::IoRequest& request, bool on) {
    const auto record = Read<OVIX_CAPTURE_REQUEST>(request.Input(), 0);
    auto apply = [on](Interface& device) {
        device.flags = on ? device.flags | OVIX_INTERFACE_CAPTURING
                          : device.flags & ~OVIX_INTERFACE_CAPTURING;
    };
    // The record's GUID is not looked at in this case, so it need not name an interface.
    if (record.AllInterfaces) {
        for (Interface& device : interfaces) apply(device);
        return ERROR_SUCCESS;
    }
    Interface* device = Find(record.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    apply(*device);
    return ERROR_SUCCESS;
}

DWORD DemoDriver::SetIcmpFilter(sim::IoRequest& request) {
    const auto record = Read<OVIX_ICMP_FILTER_REQUEST>(request.Input(), 0);
    Interface* device = Find(record.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    // Tick holds back ICMP samples while this is not 0. SendPacket does not consult it.
    device->icmpFilter = record.IcmpFilterValue;
    return ERROR_SUCCESS;
}

DWORD DemoDriver::SetEtherTypeFilter(sim::IoRequest& request) {
    const auto record = Read<OVIX_ETHERTYPE_FILTER_REQUEST>(request.Input(), 0);
    // Tested before anything is stored, so a refused request leaves the earlier filter in force.
    if (record.FilterType != OVIX_FILTER_TYPE_ALLOW && record.FilterType != OVIX_FILTER_TYPE_BLOCK) {
        return ERROR_INVALID_PARAMETER;
    }
    Interface* device = Find(record.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    device->etherTypeFilter = record.FilterType;
    // The new list replaces the old one. The types follow the fixed record as 16-bit values: the
    // third is at sizeof record + 4.
    device->etherTypes.resize(record.EtherTypeCount);
    for (USHORT i = 0; i < record.EtherTypeCount; ++i) {
        device->etherTypes[i] = Read<USHORT>(request.Input(), sizeof record + 2u * i);
    }
    return ERROR_SUCCESS;
}

// Without a filter everything passes. With an empty list, allow passes nothing and block passes
// everything.
bool DemoDriver::Passes(const Interface& device, USHORT etherType) const {
    if (device.etherTypeFilter == 0) return true;
    const bool listed = std::find(device.etherTypes.begin(), device.etherTypes.end(), etherType) !=
                        device.etherTypes.end();
    return device.etherTypeFilter == OVIX_FILTER_TYPE_ALLOW ? listed : !listed;
}

DWORD DemoDriver::SendPacket(sim::IoRequest& request) {
    const auto record = Read<OVIX_SEND_PACKET_REQUEST>(request.Input(), 0);
    Interface* device = Find(record.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    // Refused before the length is checked, and counted neither as sent nor as dropped.
    if (device->flags & OVIX_INTERFACE_BLOCKED) return kErrorNetworkAccessDenied;
    // The lower bound guarantees the EtherType bytes read below. The upper one adds the Ethernet
    // header to the MTU: 1500 + 14 = 1514 bytes.
    if (record.PacketLength < kEthernetHeader || record.PacketLength > device->mtu + kEthernetHeader) {
        return ERROR_INVALID_PARAMETER;
    }
    ++device->framesSent;
    const BYTE* frame = request.Input() + sizeof record;
    const USHORT etherType = static_cast<USHORT>(frame[12] << 8 | frame[13]);
    // A capture is queued just while notifications run, and the filter decides what is captured,
    // not what is sent.
    if (notifying && (device->flags & OVIX_INTERFACE_CAPTURING) && Passes(*device, etherType)) {
        PostCapture(*device, frame, record.PacketLength);
    }
    return ERROR_SUCCESS;
}

// What a query of `oid` answers for one interface; false for an OID the demo does not know.
bool DemoDriver::QueryValue(const Interface& device, DWORD oid, std::vector<BYTE>& answer) {
    switch (oid) {
        case OID_GEN_MAXIMUM_FRAME_SIZE:
            Append<DWORD>(answer, device.mtu);
            return true;
        case OID_GEN_LINK_SPEED:
            Append<DWORD>(answer, device.linkSpeed);
            return true;
        case OID_GEN_VENDOR_DESCRIPTION: {
            const std::string text = std::string("Ovix demo adapter (") + device.name + ")";
            answer.assign(text.begin(), text.end());
            // The terminating zero is part of the answer and counts in its size.
            answer.push_back(0);
            return true;
        }
        case OID_GEN_CURRENT_PACKET_FILTER:
            Append<DWORD>(answer, device.packetFilter);
            return true;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            Append<DWORD>(answer, device.linkUp ? 0 : 1);  // connected, disconnected
            return true;
        case OID_GEN_XMIT_OK:
            Append<ULONGLONG>(answer, device.framesSent);
            return true;
        case OID_GEN_RCV_OK:
            Append<ULONGLONG>(answer, device.framesReceived);
            return true;
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS:
            answer.assign(device.mac, device.mac + 6);
            return true;
        case OID_802_3_MULTICAST_LIST:
            answer = device.multicastList;
            return true;
        case OID_802_3_MAXIMUM_LIST_SIZE:
            Append<DWORD>(answer, static_cast<DWORD>(kMaxMulticastAddresses));
            return true;
        case kDemoOidFilterState:
            // Three DWORDs, then one 16-bit value for each listed type: two types make 12 + 4 = 16
            // bytes.
            Append<DWORD>(answer, device.icmpFilter);
            Append<DWORD>(answer, device.etherTypeFilter);
            Append<DWORD>(answer, static_cast<DWORD>(device.etherTypes.size()));
            for (USHORT etherType : device.etherTypes) Append(answer, etherType);
            return true;
        default:
            return false;
    }
}

DWORD DemoDriver::QueryOrSetOid(sim::IoRequest& request, bool query, DWORD& bytes) {
    const DWORD length = request.InputLength();
    // One buffer carries the request in and the answer out, so both lengths have to agree. The
    // data length given in the record must then account for exactly what follows the overhead.
    if (length != request.OutputLength() || length < kOidRequestOverhead) {
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* record = request.SystemBuffer();
    const auto header = Read<OVIX_OID_REQUEST>(record, 0);
    if (header.InformationBufferLength != length - kOidRequestOverhead) {
        return ERROR_INVALID_PARAMETER;
    }
    Interface* device = Find(header.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    BYTE* data = record + sizeof header;
    const DWORD room = header.InformationBufferLength;
    // Counts travel back in the record: success, or the overflow warning that still copies.
    auto answer = [&](DWORD done, DWORD needed, DWORD status) {
        Write<DWORD>(record, offsetof(OVIX_OID_REQUEST, BytesWritten), done);
        Write<DWORD>(record, offsetof(OVIX_OID_REQUEST, BytesNeeded), needed);
        bytes = length;
        return status;
    };
    if (query) {
        std::vector<BYTE> value;
        if (!QueryValue(*device, header.Oid, value)) return ERROR_NOT_SUPPORTED;
        const DWORD size = static_cast<DWORD>(value.size());
        // Nothing is copied when the value does not fit: a 4-byte value with no room reports 0
        // written, 4 needed and ERROR_MORE_DATA, so the caller can retry with the right size.
        if (size > room) return answer(0, size, ERROR_MORE_DATA);
        std::copy(value.begin(), value.end(), data);
        return answer(size, 0, ERROR_SUCCESS);
    }
    switch (header.Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            // A longer buffer is accepted, but just its first 4 bytes are used and reported as
            // written.
            if (room < sizeof(DWORD)) return answer(0, sizeof(DWORD), ERROR_MORE_DATA);
            device->packetFilter = Read<DWORD>(data, 0);
            return answer(sizeof(DWORD), 0, ERROR_SUCCESS);
        case OID_802_3_MULTICAST_LIST:
            // Whole 6-byte addresses, 32 at most. A length of 0 passes and empties the list; 12
            // sets two addresses, 13 is refused.
            if (room % 6 != 0 || room > 6 * kMaxMulticastAddresses) {
                return answer(0, 0, ERROR_INVALID_PARAMETER);
            }
            device->multicastList.assign(data, data + room);
            return answer(room, 0, ERROR_SUCCESS);
        default:
            return ERROR_NOT_SUPPORTED;
    }
}

DWORD DemoDriver::MethodOid(sim::IoRequest& request, DWORD& bytes) {
    const DWORD length = request.InputLength();
    if (length != request.OutputLength() || length < kMethodOidRequestOverhead) {
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* record = request.SystemBuffer();
    const auto header = Read<OVIX_METHOD_OID_REQUEST>(record, 0);
    // Input and output share one data area, which must hold the larger of the two: 8 bytes in and
    // 32 out need 32.
    const DWORD room = std::max(header.InputBufferLength, header.OutputBufferLength);
    if (room != length - kMethodOidRequestOverhead) return ERROR_INVALID_PARAMETER;
    if (!Find(header.InterfaceGuid)) return ERROR_NOT_FOUND;
    if (header.Oid != kDemoOidTransform || (header.MethodId != 1 && header.MethodId != 2)) {
        return ERROR_NOT_SUPPORTED;
    }
    BYTE* data = record + sizeof header;
    const DWORD size = header.InputBufferLength;
    // Stored before the size test, so that the overflow answer also reports the input as read. The
    // byte count is set here for the same reason: the whole record goes back in both cases.
    Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesRead), size);
    bytes = length;
    if (size > header.OutputBufferLength) {
        Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesNeeded), size);
        return ERROR_MORE_DATA;
    }
    // Method 1 returns its input, which already lies where the output belongs; method 2 reverses
    // it in place, so 1 2 3 becomes 3 2 1.
    if (header.MethodId == 2) std::reverse(data, data + size);
    Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesWritten), size);
    return ERROR_SUCCESS;
}

void DemoDriver::Post(DWORD messageClass, const std::vector<BYTE>& body) {
    messages::Header header{};
    header.MessageLength = static_cast<uint32_t>(sizeof header + body.size());
    header.MessageClass = messageClass;
    // Counts messages as they are made, including those dropped from a full queue, so a reader can
    // see a loss as a gap in the numbers.
    header.Sequence = ++sequence;
    header.Milliseconds = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              startedAt)
            .count());
    std::vector<BYTE> message;
    Append(message, header);
    message.insert(message.end(), body.begin(), body.end());
    // Nobody reading: keep the newest.
    if (messages.size() == kMaxQueuedMessages) messages.pop_front();
    messages.push_back(std::move(message));
}

void DemoDriver::PostCapture(const Interface& device, const BYTE* frame, DWORD length) {
    messages::Capture capture{};
    std::memcpy(capture.InterfaceGuid, &device.guid, sizeof capture.InterfaceGuid);
    // Tells the reader how many bytes of frame follow this fixed part.
    capture.FrameLength = length;
    std::vector<BYTE> body;
    Append(body, capture);
    body.insert(body.end(), frame, frame + length);
    Post(messages::kCapture, body);
}

// Stops when either queue runs empty; what is left waits for the next call. Each request handed
// out goes into done with its status, for completion after the lock is released.
void DemoDriver::Deliver(std::vector<Completion>& done) {
    while (!reads.empty() && !messages.empty()) {
        std::shared_ptr<sim::IoRequest> read = reads.front();
        reads.pop_front();
        const std::vector<BYTE>& message = messages.front();
        // The read is used up but the message stays at the front. With a 100-byte message and
        // waiting reads of 64 and 256 bytes, the first fails and the second gets it.
        if (message.size() > read->OutputLength()) {
            // Too big for this read: the reader comes back with a larger buffer.
            done.push_back({read, ERROR_INVALID_USER_BUFFER, 0});
            continue;
        }
        std::memcpy(read->SystemBuffer(), message.data(), message.size());
        done.push_back({read, ERROR_SUCCESS, static_cast<DWORD>(message.size())});
        // Last, because message refers to this very element.
        messages.pop_front();
    }
}

void DemoDriver::Tick(std::vector<Completion>& done) {
    ++ticks;
    std::vector<BYTE> statistics;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        Interface& device = interfaces[i];
        // Invented traffic: 3, 4 and 5 frames per tick for the three interfaces, none while the
        // link is down. A blocked interface counts them as dropped instead of received.
        const ULONGLONG frames = device.linkUp ? 3 + i : 0;
        if (device.flags & OVIX_INTERFACE_BLOCKED) {
            device.framesDropped += frames;
        } else {
            device.framesReceived += frames;
        }
        messages::StatisticsEntry entry{};
        std::memcpy(entry.InterfaceGuid, &device.guid, sizeof entry.InterfaceGuid);
        entry.FramesReceived = device.framesReceived;
        entry.FramesSent = device.framesSent;
        Append(statistics, entry);
    }
    Post(messages::kStatistics, statistics);

    // The Wi-Fi link flips on every fourth tick. This comes after the counters, so the frames of
    // tick 4 still follow the old link state and those of ticks 5 to 8 the new one.
    if (ticks % 4 == 0) {
        Interface& wifi = interfaces[1];
        wifi.linkUp = !wifi.linkUp;
        messages::LinkChange link{};
        std::memcpy(link.InterfaceGuid, &wifi.guid, sizeof link.InterfaceGuid);
        link.State = wifi.linkUp ? messages::kLinkUp : messages::kLinkDown;
        link.LinkSpeed = wifi.linkUp ? wifi.linkSpeed : 0;
        std::vector<BYTE> body;
        Append(body, link);
        Post(messages::kLinkChange, body);
    }

    static const USHORT kSampleTypes[] = {kEtherTypeIpv4, kEtherTypeIpv6, kEtherTypeArp,
                                          kEtherTypeIpv4};
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const Interface& device = interfaces[i];
        if (!(device.flags & OVIX_INTERFACE_CAPTURING)) continue;
        // Shifts the sample by interface and tick: at tick 1 the first interface shows IPv6, the
        // second ARP and the third the ICMP echo. Index 3 is the second IPv4 entry and stands for
        // ICMP.
        const size_t sample = (ticks + i) % 4;
        const USHORT etherType = kSampleTypes[sample];
        const bool icmp = sample == 3;
        if (!Passes(device, etherType) || (icmp && device.icmpFilter != 0)) continue;
        const std::vector<BYTE> frame = SampleFrame(device.mac, static_cast<BYTE>(i + 1), etherType, icmp, ticks);
        PostCapture(device, frame.data(), static_cast<DWORD>(frame.size()));
    }

    // Alerts repeat on every second tick for as long as the state lasts. An interface that is
    // blocked and also has countermeasures on reports the block alone.
    if (ticks % 2 == 0) {
        for (const Interface& device : interfaces) {
            const bool blocked = device.flags & OVIX_INTERFACE_BLOCKED;
            if (!blocked && !(device.flags & OVIX_INTERFACE_COUNTERMEASURES)) continue;
            messages::Alert alert{};
            std::memcpy(alert.InterfaceGuid, &device.guid, sizeof alert.InterfaceGuid);
            alert.Reason = blocked ? messages::kAlertBlocked : messages::kAlertCountermeasures;
            // A running total, not the drops since the last alert: the first interface, newly
            // blocked, adds 3 a tick.
            alert.FramesDropped = device.framesDropped;
            std::vector<BYTE> body;
            Append(body, alert);
            Post(messages::kAlert, body);
        }
    }
    // One delivery at the end serves all messages of this tick, in the order posted.
    Deliver(done);
}

void DemoDriver::TimerLoop() {
    std::unique_lock<std::mutex> hold(lock);
    while (!closing) {
        if (!notifying) {
            // Sleeps without a deadline until a start or the destructor wakes it; the outer loop
            // then looks again at which it was.
            timerWake.wait(hold, [this] { return closing || notifying; });
            continue;
        }
        const uint64_t start = starts;
        auto next = std::chrono::steady_clock::now() + kTick;
        // Comparing starts catches a stop and a new start that both happen before this thread gets
        // the lock again; notifying alone would look unchanged.
        auto interrupted = [this, start] { return closing || !notifying || starts != start; };
        // False means the deadline passed with nothing changed, so a tick is due. True leaves for
        // the outer loop, which ends, sleeps or sets up a new schedule.
        while (!timerWake.wait_until(hold, next, interrupted)) {
            // Counted from the last deadline and not from now, so that the time a tick takes does
            // not add up. After a delay the overdue ticks follow at once.
            next += kTick;
            std::vector<Completion> done;
            Tick(done);
            // Completions run unlocked, so state may change meanwhile; the wait tests its
            // condition again before the next tick.
            hold.unlock();
            CompleteAll(done);
            hold.lock();
        }
    }
}

}  // namespace ovixctl
