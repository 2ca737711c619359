/*
 * Writes captured Ethernet frames to a file as classic pcap or as pcapng, chosen by the file name.
 * Open writes the headers, Write appends one record per frame, and Close ends the file. Each piece
 * is built in a byte vector and handed to WriteBytes in one go. For pcapng, the interfaces
 * described so far are kept in file order, because frame records refer to them by index.
 */
#include "capture_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "values.h"

namespace ovixctl {
namespace {

constexpr uint16_t kLinkTypeEthernet = 1;
constexpr uint32_t kSnapLength = 262144;

// Both formats are written little-endian; readers learn it from the magic numbers.
void Put16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& bytes, uint32_t value) {
    Put16(bytes, static_cast<uint16_t>(value));
    Put16(bytes, static_cast<uint16_t>(value >> 16));
}
// Counts from the start of the vector. That works for block bodies because the 8 bytes Block puts
// before them keep the alignment.
void PadTo4(std::vector<uint8_t>& bytes) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// A pcapng option: code, length, the value padded to 32 bits.
void PutOption(std::vector<uint8_t>& bytes, uint16_t code, const void* value, size_t length) {
    Put16(bytes, code);
    // Holds the length without padding: a 1-byte value is written as length 1 but takes 4 + 1 + 3
    // = 8 bytes.
    Put16(bytes, static_cast<uint16_t>(length));
    const uint8_t* raw = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), raw, raw + length);
    PadTo4(bytes);
}
void PutTextOption(std::vector<uint8_t>& bytes, uint16_t code, const std::string& text) {
    // 0xFFFC is the largest multiple of four that fits the 16-bit length; longer text is cut.
    PutOption(bytes, code, text.data(), std::min<size_t>(text.size(), 0xFFFC));
}

// A pcapng block: type, total length, body, total length again.
std::vector<uint8_t> Block(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> block;
    // The 12 bytes are the type and the two copies of the length.
    const uint32_t total = static_cast<uint32_t>(12 + body.size());
    Put32(block, type);
    Put32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    Put32(block, total);
    return block;
}

bool EndsWithPcap(const std::string& path) {
    static const char kSuffix[] = ".pcap";
    const size_t length = sizeof kSuffix - 1;
    if (path.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        // Ignores case, so "A.PCAP" matches too. The cast is needed because tolower is undefined
        // for negative char values.
        if (std::tolower(static_cast<unsigned char>(path[path.size() - length + i])) != kSuffix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

CaptureFile::~CaptureFile() {
    // A destructor cannot report failure; a caller who needs to know that the last bytes were
    // written must call Close.
    std::string ignored;
    Close(ignored);
}

bool CaptureFile::WriteBytes(const std::vector<uint8_t>& bytes, std::string& error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return true;
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
}

bool CaptureFile::Open(const std::string& filePath, const std::vector<InterfaceEntry>& interfaces,
                       std::string& error) {
    path = filePath;
    pcapng = !EndsWithPcap(path);
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> header;
    if (!pcapng) {
        Put32(header, 0xA1B2C3D4);  // microsecond timestamps
        Put16(header, 2);
        Put16(header, 4);
        Put32(header, 0);  // GMT offset
        Put32(header, 0);  // timestamp accuracy
        Put32(header, kSnapLength);
        Put32(header, kLinkTypeEthernet);
        return WriteBytes(header, error);
    }
    Put32(header, 0x1A2B3C4D);  // byte-order magic
    Put16(header, 1);
    Put16(header, 0);
    Put32(header, 0xFFFFFFFF);  // section length not given
    Put32(header, 0xFFFFFFFF);
    PutTextOption(header, 4, std::string("ovixctl ") + OVIXCTL_VERSION);  // shb_userappl
    // Code 0 with length 0 ends the option list.
    PutOption(header, 0, nullptr, 0);
    if (!WriteBytes(Block(0x0A0D0D0A, header), error)) return false;
    for (const InterfaceEntry& entry : interfaces) {
        if (!DescribeInterface(entry.guid, entry.name, error)) return false;
    }
    return true;
}

bool CaptureFile::DescribeInterface(const GUID& guid, const std::string& name, std::string& error) {
    std::vector<uint8_t> body;
    Put16(body, kLinkTypeEthernet);
    Put16(body, 0);
    Put32(body, kSnapLength);
    PutTextOption(body, 2, name.empty() ? FormatGuid(guid) : name);  // if_name
    PutTextOption(body, 3, FormatGuid(guid));                       // if_description
    // A power of ten: units of 10^-6 seconds, matching the timestamps Write stores.
    const uint8_t microseconds = 6;
    PutOption(body, 9, &microseconds, 1);  // if_tsresol
    PutOption(body, 0, nullptr, 0);
    // Added in the order of the blocks, so a position in this list is the interface's index in the
    // file.
    described.push_back(guid);
    return WriteBytes(Block(1, body), error);
}

bool CaptureFile::Write(const GUID& interfaceGuid, std::chrono::system_clock::time_point time,
                        const uint8_t* frame, size_t length, std::string& error) {
    const uint64_t micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
    // A frame of 300000 bytes is stored as its first 262144, while the record still gives 300000
    // as the original length.
    const uint32_t captured = static_cast<uint32_t>(std::min<size_t>(length, kSnapLength));
    std::vector<uint8_t> record;
    if (!pcapng) {
        // Seconds and the remainder: 1500000 microseconds become 1 and 500000.
        Put32(record, static_cast<uint32_t>(micros / 1000000));
        Put32(record, static_cast<uint32_t>(micros % 1000000));
        Put32(record, captured);
        Put32(record, static_cast<uint32_t>(length));
        record.insert(record.end(), frame, frame + captured);
        if (!WriteBytes(record, error)) return false;
        ++frames;
        return true;
    }
    size_t id = 0;
    while (id < described.size() &&
           std::memcmp(&described[id], &interfaceGuid, sizeof interfaceGuid) != 0) {
        ++id;
    }
    // An interface not seen before is described just ahead of its first frame. The index stays
    // right, since the old list size is the new entry's position.
    if (id == described.size() && !DescribeInterface(interfaceGuid, "", error)) return false;
    Put32(record, static_cast<uint32_t>(id));
    // The high half of the 64-bit time goes first, although each half is little-endian.
    Put32(record, static_cast<uint32_t>(micros >> 32));
    Put32(record, static_cast<uint32_t>(micros));
    Put32(record, captured);
    Put32(record, static_cast<uint32_t>(length));
    record.insert(record.end(), frame, frame + captured);
    PadTo4(record);
    if (!WriteBytes(Block(6, record), error)) return false;
    ++frames;
    return true;
}

bool CaptureFile::Close(std::string& error) {
    if (!file) return true;
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    const bool closed = std::fclose(file) == 0;
    // Cleared even after a failure, because the stream is gone either way; a second Close then
    // does nothing and returns true.
    file = nullptr;
    if (!closed) error = "cannot write '" + path + "': " + std::strerror(errno);
    return closed;
}

}  // namespace ovixctl
