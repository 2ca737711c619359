// What a watch saves for Wireshark, tcpdump and tshark. pcapng: a section header, an Ethernet
// interface description per driver interface (named as `interfaces` names it), an enhanced
// packet block per captured frame on its interface, every other driver message whole on one
// more interface of link type USER0 (which the Lua dissector decodes), and at the end interface
// statistics from the driver's own counts. The classic pcap format, when the name ends in
// ".pcap", holds frames only: it has a single link type.
//
// Every block is flushed as it is written, so a pipe or FIFO gets it at once and a watch that is
// killed loses at most the block it was writing.
#ifndef OVIXCTL_CAPTURE_FILE_H
#define OVIXCTL_CAPTURE_FILE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interfaces.h"

namespace ovixctl {

// "-" is standard output.
constexpr const char* kStandardOutputPath = "-";
// The name the messages interface has in a pcapng file.
constexpr const char* kMessagesInterfaceName = "quarnfd messages";

// Throws UsageError for a name that says compressed (".gz", ".zst", ...): ovixctl does not
// compress, and a plain file under such a name would mislead every reader.
void CheckCaptureFileName(const std::string& path, const char* what);

class CaptureFile {
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates the file (or takes standard output), with an interface description for each of
    // `frameInterfaces`, then the messages interface when `messagesFirst` (else it is described
    // before the first message). `names`, kept by reference until Close, names the interfaces
    // that frames arrive on later.
    bool Open(const std::string& path, const std::vector<InterfaceEntry>& frameInterfaces,
              const std::vector<InterfaceEntry>& names, bool messagesFirst, std::string& error);
    // A frame not on an interface described so far gets its description first.
    bool WriteFrame(const GUID& interfaceGuid, std::chrono::system_clock::time_point time,
                    const uint8_t* frame, size_t length, std::string& error);
    // A whole driver message on the messages interface, with `comment` (the interfaces it
    // speaks of) as the packet's comment. pcapng only: HoldsMessages() says.
    bool WriteMessage(std::chrono::system_clock::time_point time,
                      const std::vector<uint8_t>& message, const std::string& comment,
                      std::string& error);
    // The driver's latest counts for an interface, written as its statistics at the end.
    void NoteReceived(const GUID& interfaceGuid, uint64_t frames);
    void NoteDropped(const GUID& interfaceGuid, uint64_t frames);
    // Writes the statistics (pcapng) and closes; standard output is flushed, not closed.
    bool Close(std::string& error);

    bool IsPcapng() const { return pcapng; }
    bool HoldsMessages() const { return pcapng; }
    uint64_t Frames() const { return frames; }
    uint64_t Messages() const { return messages; }
    // The last write failed because the reading end of a pipe or FIFO was closed: the reader
    // has what it wanted, which is an end, not a failure.
    bool ReaderGone() const { return readerGone; }

private:
    struct Described {
        GUID guid{};
        bool isMessages = false;
        bool hasReceived = false;
        bool hasDropped = false;
        uint64_t received = 0;
        uint64_t dropped = 0;
    };

    bool WriteBlock(uint32_t type, const std::vector<uint8_t>& body, std::string& error);
    bool WriteBytes(const std::vector<uint8_t>& bytes, std::string& error);
    bool Describe(const GUID& guid, bool isMessages, std::string& error);
    Described* Find(const GUID& guid);
    bool WriteStatistics(std::string& error);
    // The interface ID of a frame's interface, described first when new; -1 after an error.
    long FrameInterfaceId(const GUID& guid, std::string& error);

    FILE* file = nullptr;
    bool ownsFile = false;
    std::string path;
    bool pcapng = true;
    const std::vector<InterfaceEntry>* names = nullptr;
    std::vector<Described> described;  // pcapng interface IDs are the indices
    long messagesId = -1;
    uint64_t frames = 0;
    uint64_t messages = 0;
    bool failed = false;
    bool readerGone = false;
    std::chrono::system_clock::time_point openedAt;
};

}  // namespace ovixctl

#endif
