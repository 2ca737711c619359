#include "demo_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/driver_contract.h"
#include "sim/quarnfd/contract_rules.h"

namespace ovixctl {
namespace {

using namespace quarnfd;

constexpr DWORD kVersion[3] = {2, 6, 1420};
constexpr size_t kMaxQueuedMessages = 256;
constexpr DWORD kEthernetHeader = 14;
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

template <class T>
void Append(std::vector<BYTE>& bytes, const T& value) {
    const BYTE* raw = reinterpret_cast<const BYTE*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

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

GUID DemoGuid(BYTE last) {
    return GUID{0x4F564958, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, last}};
}

// A 60-byte frame of the kind a capture shows: the EtherType at bytes 12-13 and the start of a
// plausible payload. `icmp` makes an IPv4 frame carry ICMP instead of UDP.
std::vector<BYTE> SampleFrame(const BYTE* mac, USHORT etherType, bool icmp, uint64_t tick) {
    std::vector<BYTE> frame(60, 0);
    const bool broadcast = etherType == kEtherTypeArp;
    for (int i = 0; i < 6; ++i) frame[i] = broadcast ? 0xFF : mac[i];
    const BYTE source[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, static_cast<BYTE>(tick)};
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = static_cast<BYTE>(etherType >> 8);
    frame[13] = static_cast<BYTE>(etherType);
    BYTE* payload = frame.data() + kEthernetHeader;
    if (etherType == kEtherTypeIpv4) {
        const BYTE header[] = {0x45, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x40, 0x00, 0x40,
                               static_cast<BYTE>(icmp ? 1 : 17)};
        std::memcpy(payload, header, sizeof header);
    } else if (etherType == kEtherTypeIpv6) {
        const BYTE header[] = {0x60, 0x00, 0x00, 0x00, 0x00, 0x06, 0x11, 0x40};
        std::memcpy(payload, header, sizeof header);
    } else {
        const BYTE header[] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
        std::memcpy(payload, header, sizeof header);
    }
    return frame;
}

}  // namespace

DemoDriver::Interface::Interface(const GUID& guid, const char* name, const BYTE (&address)[6],
                                 DWORD mtu, ULONG linkSpeed)
    : guid(guid), name(name), mtu(mtu), linkSpeed(linkSpeed) {
    std::memcpy(mac, address, sizeof mac);
}

DemoDriver::DemoDriver() {
    interfaces.emplace_back(DemoGuid(1), "Ethernet", kMacs[0], 1500, 10000000);      // 1 Gbit/s
    interfaces.emplace_back(DemoGuid(2), "Wi-Fi", kMacs[1], 1500, 3000000);          // 300 Mbit/s
    interfaces.emplace_back(DemoGuid(3), "vEthernet (Lab)", kMacs[2], 9000, 100000000);  // 10 Gbit/s
    timer = std::thread(&DemoDriver::TimerLoop, this);
}

DemoDriver::~DemoDriver() {
    {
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
                if (!notifying) {
                    notifying = true;
                    ++starts;
                    ticks = 0;
                    startedAt = std::chrono::steady_clock::now();
                    timerWake.notify_all();
                }
                break;
            case IOCTL_OVIX_STOP_NOTIFICATIONS:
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
    if (request->ControlCode() != IOCTL_OVIX_READ_NOTIFICATION) {
        done.push_back({request, status, bytes});
    }
    CompleteAll(done);
}

void DemoDriver::Cancel(const std::shared_ptr<sim::IoRequest>& request) {
    {
        std::lock_guard<std::mutex> hold(lock);
        reads.erase(std::remove(reads.begin(), reads.end(), request), reads.end());
    }
    request->Complete(ERROR_OPERATION_ABORTED, 0);
}

void DemoDriver::CompleteAll(std::vector<Completion>& done) {
    for (Completion& completion : done) {
        completion.request->Complete(completion.status, completion.bytes);
    }
    done.clear();
}

DemoDriver::Interface* DemoDriver::Find(const GUID& guid) {
    for (Interface& device : interfaces) {
        if (SameGuid(device.guid, guid)) return &device;
    }
    return nullptr;
}

DWORD DemoDriver::EnumInterfaces(sim::IoRequest& request, DWORD& bytes) {
    const DWORD needed = static_cast<DWORD>(offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces) +
                                            interfaces.size() * sizeof(OVIX_INTERFACE_INFO));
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
        std::strncpy(info.FriendlyName, device.name, sizeof info.FriendlyName - 1);
        Write(out, offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces) + i * sizeof info, info);
    }
    bytes = needed;
    return ERROR_SUCCESS;
}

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
    device->icmpFilter = record.IcmpFilterValue;
    return ERROR_SUCCESS;
}

DWORD DemoDriver::SetEtherTypeFilter(sim::IoRequest& request) {
    const auto record = Read<OVIX_ETHERTYPE_FILTER_REQUEST>(request.Input(), 0);
    if (record.FilterType != OVIX_FILTER_TYPE_ALLOW && record.FilterType != OVIX_FILTER_TYPE_BLOCK) {
        return ERROR_INVALID_PARAMETER;
    }
    Interface* device = Find(record.InterfaceGuid);
    if (!device) return ERROR_NOT_FOUND;
    device->etherTypeFilter = record.FilterType;
    device->etherTypes.resize(record.EtherTypeCount);
    for (USHORT i = 0; i < record.EtherTypeCount; ++i) {
        device->etherTypes[i] = Read<USHORT>(request.Input(), sizeof record + 2u * i);
    }
    return ERROR_SUCCESS;
}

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
    if (device->flags & OVIX_INTERFACE_BLOCKED) return kErrorNetworkAccessDenied;
    if (record.PacketLength < kEthernetHeader || record.PacketLength > device->mtu + kEthernetHeader) {
        return ERROR_INVALID_PARAMETER;
    }
    ++device->framesSent;
    const BYTE* frame = request.Input() + sizeof record;
    const USHORT etherType = static_cast<USHORT>(frame[12] << 8 | frame[13]);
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
        if (size > room) return answer(0, size, ERROR_MORE_DATA);
        std::copy(value.begin(), value.end(), data);
        return answer(size, 0, ERROR_SUCCESS);
    }
    switch (header.Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (room < sizeof(DWORD)) return answer(0, sizeof(DWORD), ERROR_MORE_DATA);
            device->packetFilter = Read<DWORD>(data, 0);
            return answer(sizeof(DWORD), 0, ERROR_SUCCESS);
        case OID_802_3_MULTICAST_LIST:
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
    const DWORD room = std::max(header.InputBufferLength, header.OutputBufferLength);
    if (room != length - kMethodOidRequestOverhead) return ERROR_INVALID_PARAMETER;
    if (!Find(header.InterfaceGuid)) return ERROR_NOT_FOUND;
    if (header.Oid != kDemoOidTransform || (header.MethodId != 1 && header.MethodId != 2)) {
        return ERROR_NOT_SUPPORTED;
    }
    BYTE* data = record + sizeof header;
    const DWORD size = header.InputBufferLength;
    Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesRead), size);
    bytes = length;
    if (size > header.OutputBufferLength) {
        Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesNeeded), size);
        return ERROR_MORE_DATA;
    }
    if (header.MethodId == 2) std::reverse(data, data + size);
    Write<DWORD>(record, offsetof(OVIX_METHOD_OID_REQUEST, BytesWritten), size);
    return ERROR_SUCCESS;
}

void DemoDriver::Post(DWORD messageClass, const std::vector<BYTE>& body) {
    std::vector<BYTE> message;
    const DWORD elapsedMs = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - startedAt)
                                                   .count());
    Append<DWORD>(message, static_cast<DWORD>(kMessageHeaderSize + body.size()));
    Append<DWORD>(message, messageClass);
    Append<DWORD>(message, ++sequence);
    Append<DWORD>(message, elapsedMs);
    message.resize(kMessageHeaderSize, 0);
    message.insert(message.end(), body.begin(), body.end());
    // Nobody reading: keep the newest.
    if (messages.size() == kMaxQueuedMessages) messages.pop_front();
    messages.push_back(std::move(message));
}

void DemoDriver::PostCapture(const Interface& device, const BYTE* frame, DWORD length) {
    std::vector<BYTE> body;
    Append(body, device.guid);
    Append(body, length);
    body.insert(body.end(), frame, frame + length);
    Post(3, body);
}

void DemoDriver::Deliver(std::vector<Completion>& done) {
    while (!reads.empty() && !messages.empty()) {
        std::shared_ptr<sim::IoRequest> read = reads.front();
        reads.pop_front();
        const std::vector<BYTE>& message = messages.front();
        if (message.size() > read->OutputLength()) {
            // Too big for this read: the reader comes back with a larger buffer.
            done.push_back({read, ERROR_INVALID_USER_BUFFER, 0});
            continue;
        }
        std::memcpy(read->SystemBuffer(), message.data(), message.size());
        done.push_back({read, ERROR_SUCCESS, static_cast<DWORD>(message.size())});
        messages.pop_front();
    }
}

void DemoDriver::Tick(std::vector<Completion>& done) {
    ++ticks;
    std::vector<BYTE> statistics;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        Interface& device = interfaces[i];
        const ULONGLONG frames = device.linkUp ? 3 + i : 0;
        if (device.flags & OVIX_INTERFACE_BLOCKED) {
            device.framesDropped += frames;
        } else {
            device.framesReceived += frames;
        }
        Append(statistics, device.guid);
        Append(statistics, device.framesReceived);
        Append(statistics, device.framesSent);
    }
    Post(1, statistics);

    if (ticks % 4 == 0) {
        Interface& wifi = interfaces[1];
        wifi.linkUp = !wifi.linkUp;
        std::vector<BYTE> link;
        Append(link, wifi.guid);
        Append<DWORD>(link, wifi.linkUp ? 1 : 0);
        Append<DWORD>(link, wifi.linkUp ? wifi.linkSpeed : 0);
        Post(2, link);
    }

    static const USHORT kSampleTypes[] = {kEtherTypeIpv4, kEtherTypeIpv6, kEtherTypeArp,
                                          kEtherTypeIpv4};
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const Interface& device = interfaces[i];
        if (!(device.flags & OVIX_INTERFACE_CAPTURING)) continue;
        const size_t sample = (ticks + i) % 4;
        const USHORT etherType = kSampleTypes[sample];
        const bool icmp = sample == 3;
        if (!Passes(device, etherType) || (icmp && device.icmpFilter != 0)) continue;
        const std::vector<BYTE> frame = SampleFrame(device.mac, etherType, icmp, ticks);
        PostCapture(device, frame.data(), static_cast<DWORD>(frame.size()));
    }

    if (ticks % 2 == 0) {
        for (const Interface& device : interfaces) {
            const bool blocked = device.flags & OVIX_INTERFACE_BLOCKED;
            if (!blocked && !(device.flags & OVIX_INTERFACE_COUNTERMEASURES)) continue;
            std::vector<BYTE> alert;
            Append(alert, device.guid);
            Append<DWORD>(alert, blocked ? 1 : 2);
            Append(alert, device.framesDropped);
            Post(4, alert);
        }
    }
    Deliver(done);
}

void DemoDriver::TimerLoop() {
    std::unique_lock<std::mutex> hold(lock);
    while (!closing) {
        if (!notifying) {
            timerWake.wait(hold, [this] { return closing || notifying; });
            continue;
        }
        const uint64_t start = starts;
        auto next = std::chrono::steady_clock::now() + kTick;
        auto interrupted = [this, start] { return closing || !notifying || starts != start; };
        while (!timerWake.wait_until(hold, next, interrupted)) {
            next += kTick;
            std::vector<Completion> done;
            Tick(done);
            hold.unlock();
            CompleteAll(done);
            hold.lock();
        }
    }
}

}  // namespace ovixctl
