#include "capture_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "console.h"
#include "pcap_numbers.h"
#include "values.h"

namespace ovixctl {
namespace {

using namespace pcap;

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
// pcapng timestamps and counters: the high 32 bits first, each half in the section's order.
void PutSplit64(std::vector<uint8_t>& bytes, uint64_t value) {
    Put32(bytes, static_cast<uint32_t>(value >> 32));
    Put32(bytes, static_cast<uint32_t>(value));
}
void PadTo4(std::vector<uint8_t>& bytes) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// A pcapng option: code, length, the value padded to 32 bits.
void PutOption(std::vector<uint8_t>& bytes, uint16_t code, const void* value, size_t length) {
    Put16(bytes, code);
    Put16(bytes, static_cast<uint16_t>(length));
    const uint8_t* raw = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), raw, raw + length);
    PadTo4(bytes);
}
void PutTextOption(std::vector<uint8_t>& bytes, uint16_t code, const std::string& text) {
    PutOption(bytes, code, text.data(), std::min<size_t>(text.size(), 0xFFFC));
}
void PutNumberOption(std::vector<uint8_t>& bytes, uint16_t code, uint64_t value) {
    uint8_t raw[8];
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(value >> (8 * i));
    PutOption(bytes, code, raw, sizeof raw);
}
void PutTimeOption(std::vector<uint8_t>& bytes, uint16_t code, uint64_t micros) {
    std::vector<uint8_t> value;
    PutSplit64(value, micros);
    PutOption(bytes, code, value.data(), value.size());
}
void EndOptions(std::vector<uint8_t>& bytes) { PutOption(bytes, 0, nullptr, 0); }

uint64_t Micros(std::chrono::system_clock::time_point time) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

bool EndsWith(const std::string& path, const std::string& suffix) {
    if (path.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[path.size() - suffix.size() + i])) !=
            suffix[i]) {
            return false;
        }
    }
    return true;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void CheckCaptureFileName(const std::string& path, const char* what) {
    for (const char* suffix : {".gz", ".zst", ".lz4", ".xz", ".bz2", ".zip"}) {
        if (!EndsWith(path, suffix)) continue;
        throw UsageError(std::string(what) + " '" + EscapeControl(path) +
                         "': ovixctl writes no compressed files; write '" +
                         EscapeControl(path.substr(0, path.size() - std::strlen(suffix))) +
                         "', or compress standard output: -w - | gzip > FILE");
    }
}

CaptureFile::~CaptureFile() {
    // A destructor cannot report failure; a caller who needs to know that the last bytes were
    // written must call Close.
    std::string ignored;
    Close(ignored);
}

bool CaptureFile::WriteBytes(const std::vector<uint8_t>& bytes, std::string& error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
        std::fflush(file) == 0) {
        return true;
    }
    failed = true;
    readerGone = errno == EPIPE;
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
}

// A pcapng block: type, total length, body, total length again.
bool CaptureFile::WriteBlock(uint32_t type, const std::vector<uint8_t>& body, std::string& error) {
    std::vector<uint8_t> block;
    const uint32_t total = static_cast<uint32_t>(12 + body.size());
    Put32(block, type);
    Put32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    Put32(block, total);
    return WriteBytes(block, error);
}

bool CaptureFile::Open(const std::string& filePath,
                       const std::vector<InterfaceEntry>& frameInterfaces,
                       const std::vector<InterfaceEntry>& interfaceNames, bool messagesFirst,
                       std::string& error) {
    path = filePath == kStandardOutputPath ? "standard output" : filePath;
    names = &interfaceNames;
    pcapng = !EndsWith(filePath, ".pcap");
    openedAt = std::chrono::system_clock::now();
    if (filePath == kStandardOutputPath) {
        file = TakeStandardOutputForCapture();
        if (!file) {
            error = std::string("cannot take standard output: ") + std::strerror(errno);
            return false;
        }
    } else {
        file = std::fopen(filePath.c_str(), "wb");
        ownsFile = true;
        if (!file) {
            error = "cannot create '" + path + "': " + std::strerror(errno);
            return false;
        }
    }
    std::vector<uint8_t> header;
    if (!pcapng) {
        Put32(header, kMicrosecondMagic);
        Put16(header, 2);
        Put16(header, 4);
        Put32(header, 0);  // GMT offset
        Put32(header, 0);  // timestamp accuracy
        Put32(header, kSnapLength);
        Put32(header, kLinkTypeEthernet);
        return WriteBytes(header, error);
    }
    Put32(header, kByteOrderMagic);
    Put16(header, 1);
    Put16(header, 0);
    Put32(header, 0xFFFFFFFF);  // section length not given
    Put32(header, 0xFFFFFFFF);
    PutTextOption(header, 4, std::string("ovixctl ") + OVIXCTL_VERSION);  // shb_userappl
    EndOptions(header);
    if (!WriteBlock(kSectionHeaderBlock, header, error)) return false;
    if (messagesFirst && !Describe(GUID{}, true, error)) return false;
    for (const InterfaceEntry& entry : frameInterfaces) {
        if (!Describe(entry.guid, false, error)) return false;
    }
    return true;
}

bool CaptureFile::Describe(const GUID& guid, bool isMessages, std::string& error) {
    std::vector<uint8_t> body;
    Put16(body, isMessages ? kLinkTypeUser0 : kLinkTypeEthernet);
    Put16(body, 0);
    Put32(body, kSnapLength);
    if (isMessages) {
        PutTextOption(body, 2, kMessagesInterfaceName);  // if_name
        PutTextOption(body, 3, "the quarnfd driver's notifications, whole");  // if_description
    } else {
        const InterfaceEntry* entry = FindInterface(*names, guid);
        PutTextOption(body, 2, entry ? entry->name : FormatGuid(guid));
        PutTextOption(body, 3, FormatGuid(guid));
    }
    const uint8_t microseconds = 6;
    PutOption(body, 9, &microseconds, 1);  // if_tsresol
    EndOptions(body);
    if (isMessages) messagesId = static_cast<long>(described.size());
    Described entry;
    entry.guid = guid;
    entry.isMessages = isMessages;
    described.push_back(entry);
    return WriteBlock(kInterfaceDescriptionBlock, body, error);
}

CaptureFile::Described* CaptureFile::Find(const GUID& guid) {
    for (Described& entry : described) {
        if (!entry.isMessages && SameGuid(entry.guid, guid)) return &entry;
    }
    return nullptr;
}

long CaptureFile::FrameInterfaceId(const GUID& guid, std::string& error) {
    if (const Described* entry = Find(guid)) return static_cast<long>(entry - described.data());
    if (!Describe(guid, false, error)) return -1;
    return static_cast<long>(described.size() - 1);
}

bool CaptureFile::WriteFrame(const GUID& interfaceGuid, std::chrono::system_clock::time_point time,
                             const uint8_t* frame, size_t length, std::string& error) {
    const uint64_t micros = Micros(time);
    const uint32_t captured = static_cast<uint32_t>(std::min<size_t>(length, kSnapLength));
    std::vector<uint8_t> record;
    if (!pcapng) {
        Put32(record, static_cast<uint32_t>(micros / 1000000));
        Put32(record, static_cast<uint32_t>(micros % 1000000));
        Put32(record, captured);
        Put32(record, static_cast<uint32_t>(length));
        record.insert(record.end(), frame, frame + captured);
        if (!WriteBytes(record, error)) return false;
        ++frames;
        return true;
    }
    const long id = FrameInterfaceId(interfaceGuid, error);
    if (id < 0) return false;
    Put32(record, static_cast<uint32_t>(id));
    PutSplit64(record, micros);
    Put32(record, captured);
    Put32(record, static_cast<uint32_t>(length));
    record.insert(record.end(), frame, frame + captured);
    PadTo4(record);
    EndOptions(record);
    if (!WriteBlock(kEnhancedPacketBlock, record, error)) return false;
    ++frames;
    return true;
}

bool CaptureFile::WriteMessage(std::chrono::system_clock::time_point time,
                               const std::vector<uint8_t>& message, const std::string& comment,
                               std::string& error) {
    if (messagesId < 0 && !Describe(GUID{}, true, error)) return false;
    const uint32_t length = static_cast<uint32_t>(message.size());
    std::vector<uint8_t> record;
    Put32(record, static_cast<uint32_t>(messagesId));
    PutSplit64(record, Micros(time));
    Put32(record, length);
    Put32(record, length);
    record.insert(record.end(), message.begin(), message.end());
    PadTo4(record);
    if (!comment.empty()) PutTextOption(record, 1, comment);  // opt_comment
    EndOptions(record);
    if (!WriteBlock(kEnhancedPacketBlock, record, error)) return false;
    ++messages;
    return true;
}

void CaptureFile::NoteReceived(const GUID& interfaceGuid, uint64_t count) {
    if (Described* entry = Find(interfaceGuid)) {
        entry->hasReceived = true;
        entry->received = count;
    }
}

void CaptureFile::NoteDropped(const GUID& interfaceGuid, uint64_t count) {
    if (Described* entry = Find(interfaceGuid)) {
        entry->hasDropped = true;
        entry->dropped = count;
    }
}

// One statistics block per interface the driver gave counts for: the driver's own counters
// (since it loaded), over the time of this capture.
bool CaptureFile::WriteStatistics(std::string& error) {
    const uint64_t now = Micros(std::chrono::system_clock::now());
    for (size_t id = 0; id < described.size(); ++id) {
        const Described& entry = described[id];
        if (!entry.hasReceived && !entry.hasDropped) continue;
        std::vector<uint8_t> body;
        Put32(body, static_cast<uint32_t>(id));
        PutSplit64(body, now);
        PutTimeOption(body, 2, Micros(openedAt));  // isb_starttime
        PutTimeOption(body, 3, now);               // isb_endtime
        if (entry.hasReceived) PutNumberOption(body, 4, entry.received);  // isb_ifrecv
        if (entry.hasDropped) PutNumberOption(body, 5, entry.dropped);    // isb_ifdrop
        EndOptions(body);
        if (!WriteBlock(kInterfaceStatisticsBlock, body, error)) return false;
    }
    return true;
}

bool CaptureFile::Close(std::string& error) {
    if (!file) return true;
    bool written = true;
    if (pcapng && !failed) written = WriteStatistics(error);
    bool closed = true;
    if (ownsFile) {
        closed = std::fclose(file) == 0;
    } else {
        closed = std::fflush(file) == 0;
    }
    file = nullptr;
    if (written && !closed) {
        readerGone = errno == EPIPE;
        error = "cannot write '" + path + "': " + std::strerror(errno);
    }
    return written && closed;
}

}  // namespace ovixctl
