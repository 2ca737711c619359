// Reads a capture file back for `watch -r`: pcapng (little- or big-endian sections; interface
// descriptions, enhanced and simple packet blocks; other blocks skipped) or classic pcap.
#ifndef OVIXCTL_CAPTURE_READER_H
#define OVIXCTL_CAPTURE_READER_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ovixctl {

class CaptureReader {
public:
    struct Interface {
        uint16_t linkType = 0;
        std::string name;         // if_name, may be empty
        std::string description;  // if_description, may be empty
        uint64_t unitsPerSecond = 1000000;
    };
    struct Record {
        size_t interfaceId = 0;
        std::chrono::system_clock::time_point time;
        std::vector<uint8_t> bytes;
    };

    // False with `error` set when the file cannot be read or is neither format.
    bool Open(const std::string& path, std::string& error);
    // The next packet; false at the end, with `error` set when the file is damaged.
    bool Next(Record& record, std::string& error);
    // The interfaces described so far (pcap: the one link type of the file).
    const std::vector<Interface>& Interfaces() const { return interfaces; }

private:
    bool ReadExactly(std::vector<uint8_t>& bytes, size_t length);
    uint32_t Get32(const uint8_t* at) const;
    uint16_t Get16(const uint8_t* at) const;
    bool ReadPcapngBlock(uint32_t& type, std::vector<uint8_t>& body, std::string& error);
    void ReadInterface(const std::vector<uint8_t>& body);
    std::chrono::system_clock::time_point TimeOf(size_t interfaceId, uint64_t units) const;
    bool Damaged(std::string& error, const std::string& what) const;

    std::ifstream file;
    std::string path;
    bool pcapng = true;
    bool swapped = false;  // the file's byte order is not little-endian
    bool nanoseconds = false;
    std::vector<Interface> interfaces;
};

}  // namespace ovixctl

#endif
