#include "capture_reader.h"

#include <cerrno>
#include <cstring>

#include "pcap_numbers.h"

namespace ovixctl {
namespace {

using namespace pcap;
// Far above any block ovixctl or a capture tool writes; a larger length means damage.
constexpr uint32_t kMaxBlockLength = 16u << 20;

}  // namespace

bool CaptureReader::ReadExactly(std::vector<uint8_t>& bytes, size_t length) {
    bytes.resize(length);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return static_cast<size_t>(file.gcount()) == length;
}

uint32_t CaptureReader::Get32(const uint8_t* at) const {
    return swapped ? uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3]
                   : uint32_t{at[3]} << 24 | uint32_t{at[2]} << 16 | uint32_t{at[1]} << 8 | at[0];
}

uint16_t CaptureReader::Get16(const uint8_t* at) const {
    return static_cast<uint16_t>(swapped ? at[0] << 8 | at[1] : at[1] << 8 | at[0]);
}

bool CaptureReader::Damaged(std::string& error, const std::string& what) const {
    error = "'" + path + "' is damaged: " + what;
    return false;
}

bool CaptureReader::Open(const std::string& filePath, std::string& error) {
    path = filePath;
    file.open(path, std::ios::binary);
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> start;
    if (!ReadExactly(start, 4)) {
        error = "'" + path + "' is empty or too short to be a capture file";
        return false;
    }
    const uint32_t magic = Get32(start.data());
    if (magic == kSectionHeaderBlock) {
        file.seekg(0);
        return true;  // the section header is read as the first block
    }
    pcapng = false;
    for (const bool swap : {false, true}) {
        swapped = swap;
        const uint32_t value = Get32(start.data());
        if (value != kMicrosecondMagic && value != kNanosecondMagic) continue;
        nanoseconds = value == kNanosecondMagic;
        std::vector<uint8_t> header;
        if (!ReadExactly(header, 20)) return Damaged(error, "the file header is cut short");
        Interface single;
        single.linkType = static_cast<uint16_t>(Get32(header.data() + 16));
        single.unitsPerSecond = nanoseconds ? 1000000000 : 1000000;
        interfaces.push_back(single);
        return true;
    }
    error = "'" + path + "' is neither pcapng nor pcap";
    return false;
}

bool CaptureReader::ReadPcapngBlock(uint32_t& type, std::vector<uint8_t>& body,
                                    std::string& error) {
    std::vector<uint8_t> head;
    if (!ReadExactly(head, 8)) {
        if (file.gcount() == 0) return false;  // the end, between blocks
        return Damaged(error, "a block is cut short");
    }
    if (Get32(head.data()) == kSectionHeaderBlock) {
        // The byte order of the section follows from its magic, after the length.
        std::vector<uint8_t> magic;
        if (!ReadExactly(magic, 4)) return Damaged(error, "a section header is cut short");
        swapped = false;
        if (Get32(magic.data()) != kByteOrderMagic) swapped = true;  // try the other order
        if (Get32(magic.data()) != kByteOrderMagic) {
            return Damaged(error, "a section's byte order is unknown");
        }
        file.seekg(-4, std::ios::cur);
        interfaces.clear();  // interface IDs start again in each section
    }
    type = Get32(head.data());
    const uint32_t total = Get32(head.data() + 4);
    if (total < 12 || total % 4 != 0 || total > kMaxBlockLength) {
        return Damaged(error, "a block length of " + std::to_string(total));
    }
    if (!ReadExactly(body, total - 8)) return Damaged(error, "a block is cut short");
    body.resize(total - 12);  // without the trailing length
    return true;
}

void CaptureReader::ReadInterface(const std::vector<uint8_t>& body) {
    Interface entry;
    if (body.size() < 8) return;
    entry.linkType = Get16(body.data());
    for (size_t at = 8; at + 4 <= body.size();) {
        const uint16_t code = Get16(body.data() + at);
        const uint16_t length = Get16(body.data() + at + 2);
        if (code == 0 || at + 4 + length > body.size()) break;
        const char* value = reinterpret_cast<const char*>(body.data() + at + 4);
        if (code == 2) entry.name.assign(value, length);
        if (code == 3) entry.description.assign(value, length);
        if (code == 9 && length >= 1) {
            const uint8_t resolution = body[at + 4];
            uint64_t units = 1;
            for (int i = 0; i < (resolution & 0x7F) && units < UINT64_MAX / 10; ++i) {
                units *= (resolution & 0x80) ? 2 : 10;
            }
            entry.unitsPerSecond = units;
        }
        at += 4 + ((length + 3u) & ~3u);
    }
    interfaces.push_back(entry);
}

std::chrono::system_clock::time_point CaptureReader::TimeOf(size_t interfaceId,
                                                            uint64_t units) const {
    const uint64_t perSecond = interfaces[interfaceId].unitsPerSecond;
    const uint64_t micros =
        units / perSecond * 1000000 + (units % perSecond) * 1000000 / perSecond;
    return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

bool CaptureReader::Next(Record& record, std::string& error) {
    if (!pcapng) {
        std::vector<uint8_t> head;
        if (!ReadExactly(head, 16)) {
            if (file.gcount() == 0) return false;
            return Damaged(error, "a record header is cut short");
        }
        const uint32_t captured = Get32(head.data() + 8);
        if (captured > kMaxBlockLength) return Damaged(error, "a record of " + std::to_string(captured) + " bytes");
        if (!ReadExactly(record.bytes, captured)) return Damaged(error, "a record is cut short");
        record.interfaceId = 0;
        const uint64_t seconds = Get32(head.data());
        const uint64_t fraction = Get32(head.data() + 4);
        record.time = TimeOf(0, seconds * interfaces[0].unitsPerSecond + fraction);
        return true;
    }
    uint32_t type = 0;
    std::vector<uint8_t> body;
    while (ReadPcapngBlock(type, body, error)) {
        if (type == kInterfaceDescriptionBlock) {
            ReadInterface(body);
        } else if (type == kEnhancedPacketBlock || type == kSimplePacketBlock) {
            const bool enhanced = type == kEnhancedPacketBlock;
            const size_t fixed = enhanced ? 20 : 4;
            if (body.size() < fixed) return Damaged(error, "a packet block is cut short");
            record.interfaceId = enhanced ? Get32(body.data()) : 0;
            if (record.interfaceId >= interfaces.size()) {
                return Damaged(error, "a packet on interface " + std::to_string(record.interfaceId) +
                                          ", which is not described");
            }
            const uint32_t captured = enhanced ? Get32(body.data() + 12) : Get32(body.data());
            const size_t length = enhanced ? captured : std::min<size_t>(captured, body.size() - fixed);
            if (fixed + length > body.size()) return Damaged(error, "a packet is longer than its block");
            record.bytes.assign(body.begin() + fixed, body.begin() + fixed + length);
            const uint64_t units = enhanced ? uint64_t{Get32(body.data() + 4)} << 32 | Get32(body.data() + 8) : 0;
            record.time = TimeOf(record.interfaceId, units);
            return true;
        }
    }
    return false;
}

}  // namespace ovixctl
