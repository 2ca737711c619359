// Captured frames saved for Wireshark, tcpdump and tshark: pcapng (a section header, one
// interface description per interface with its name, an enhanced packet block per frame), or
// the classic pcap format when the file name ends in ".pcap". Ethernet link type, microsecond
// timestamps.
#ifndef OVIXCTL_CAPTURE_FILE_H
#define OVIXCTL_CAPTURE_FILE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interfaces.h"

namespace ovixctl {

class CaptureFile {
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates the file, with an interface description for each of `interfaces`. False with
    // `error` set when it cannot be written.
    bool Open(const std::string& path, const std::vector<InterfaceEntry>& interfaces,
              std::string& error);
    // A frame not on an interface of the list gets an interface description of its own first.
    bool Write(const GUID& interfaceGuid, std::chrono::system_clock::time_point time,
               const uint8_t* frame, size_t length, std::string& error);
    bool Close(std::string& error);

    bool IsPcapng() const { return pcapng; }
    uint64_t Frames() const { return frames; }

private:
    bool WriteBytes(const std::vector<uint8_t>& bytes, std::string& error);
    bool DescribeInterface(const GUID& guid, const std::string& name, std::string& error);

    FILE* file = nullptr;
    std::string path;
    bool pcapng = true;
    std::vector<GUID> described;  // pcapng interface IDs are the indices
    uint64_t frames = 0;
};

}  // namespace ovixctl

#endif
