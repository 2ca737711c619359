#include "messages.h"

#include <cstring>

#include "named_numbers.h"
#include "oids.h"
#include "protocols.h"
#include "sim/quarnfd/message_formats.h"
#include "values.h"

namespace ovixctl {
namespace {

namespace formats = quarnfd::messages;

// Used in both directions: MessageClassName goes from number to name, ParseMessageClass from name
// to number.
constexpr NamedNumber kClasses[] = {{formats::kStatistics, "statistics"},
                                    {formats::kLinkChange, "link"},
                                    {formats::kCapture, "capture"},
                                    {formats::kAlert, "alert"}};

// Copies with memcpy because a record can start at any byte of the message, where a cast pointer
// could be misaligned. When too few bytes are left it returns false and leaves `record` untouched,
// which callers with a zeroed record rely on.
template <class Record>
bool ReadRecord(const std::vector<uint8_t>& message, size_t offset, Record& record) {
    if (message.size() < offset + sizeof record) return false;
    std::memcpy(&record, message.data() + offset, sizeof record);
    return true;
}

// A body that is exactly one record.
template <class Body>
bool ReadWholeBody(const std::vector<uint8_t>& message, Body& body) {
    // An exact match: trailing bytes are refused just as a short body is.
    return message.size() == sizeof(formats::Header) + sizeof body &&
           ReadRecord(message, sizeof(formats::Header), body);
}

GUID GuidOf(const uint8_t (&bytes)[16]) {
    GUID guid;
    static_assert(sizeof guid == sizeof bytes, "GUID layout");
    std::memcpy(&guid, bytes, sizeof guid);
    return guid;
}

// Sets the interface fields and returns how the interface is shown.
std::string NameInterface(const uint8_t (&bytes)[16], const std::vector<InterfaceEntry>& interfaces,
                          DecodedMessage& decoded, Json& fields) {
    const GUID guid = GuidOf(bytes);
    decoded.interfaces.push_back(guid);
    const InterfaceEntry* entry = FindInterface(interfaces, guid);
    fields["interface"] = FormatGuid(guid);
    fields["interfaceName"] = entry ? Json(entry->name) : Json(nullptr);
    return entry ? EscapeControl(entry->name) : FormatGuid(guid);
}

bool DecodeStatistics(const std::vector<uint8_t>& message,
                      const std::vector<InterfaceEntry>& interfaces, DecodedMessage& decoded) {
    const size_t body = message.size() - sizeof(formats::Header);
    if (body % sizeof(formats::StatisticsEntry) != 0) return false;
    Json entries = Json::array();
    for (size_t offset = sizeof(formats::Header); offset < message.size();
         offset += sizeof(formats::StatisticsEntry)) {
        formats::StatisticsEntry entry;
        ReadRecord(message, offset, entry);
        Json fields = Json::object();
        const std::string name = NameInterface(entry.InterfaceGuid, interfaces, decoded, fields);
        const uint64_t received = entry.FramesReceived;
        const uint64_t sent = entry.FramesSent;
        fields["framesReceived"] = received;
        DecodedMessage::Counts counts;
        counts.interfaceGuid = GuidOf(entry.InterfaceGuid);
        counts.hasReceived = true;
        counts.received = received;
        decoded.counts.push_back(counts);
        fields["framesSent"] = sent;
        entries.push_back(fields);
        decoded.text += (decoded.text.empty() ? "" : "; ") + name + " rx " +
                        std::to_string(received) + " tx " + std::to_string(sent);
    }
    decoded.fields["interfaces"] = entries;
    return true;
}

bool DecodeLinkChange(const std::vector<uint8_t>& message,
                      const std::vector<InterfaceEntry>& interfaces, DecodedMessage& decoded) {
    formats::LinkChange link;
    if (!ReadWholeBody(message, link)) return false;
    const bool up = link.State == formats::kLinkUp;
    decoded.text = NameInterface(link.InterfaceGuid, interfaces, decoded, decoded.fields) +
                   (up ? " link up, " + FormatLinkSpeed(link.LinkSpeed) : " link down");
    decoded.fields["linkUp"] = up;
    decoded.fields["linkSpeedBitsPerSecond"] = uint64_t{link.LinkSpeed} * 100;
    return true;
}

bool DecodeCapture(const std::vector<uint8_t>& message,
                   const std::vector<InterfaceEntry>& interfaces, DecodedMessage& decoded) {
    formats::Capture capture;
    const size_t frameOffset = sizeof(formats::Header) + sizeof capture;
    if (!ReadRecord(message, sizeof(formats::Header), capture) ||
        capture.FrameLength != message.size() - frameOffset) {
        return false;
    }
    decoded.isCapture = true;
    decoded.frameInterface = GuidOf(capture.InterfaceGuid);
    decoded.frameOffset = frameOffset;
    decoded.frameLength = capture.FrameLength;
    const FrameSummary summary = SummarizeFrame(message.data() + frameOffset, capture.FrameLength);
    decoded.text = NameInterface(capture.InterfaceGuid, interfaces, decoded, decoded.fields) + " " +
                   Counted(capture.FrameLength, "byte", "bytes") + ": " + summary.text;
    const uint32_t frameLength = capture.FrameLength;
    decoded.fields["frameLength"] = frameLength;
    decoded.fields["frame"] = summary.fields;
    decoded.fields["summary"] = summary.text;
    return true;
}

bool DecodeAlert(const std::vector<uint8_t>& message,
                 const std::vector<InterfaceEntry>& interfaces, DecodedMessage& decoded) {
    formats::Alert alert;
    if (!ReadWholeBody(message, alert)) return false;
    static const NamedNumber kReasons[] = {{formats::kAlertBlocked, "blocked"},
                                           {formats::kAlertCountermeasures, "countermeasures"}};
    const char* reason = NameOf(kReasons, alert.Reason);
    const std::string reasonText = reason ? reason : "reason " + std::to_string(alert.Reason);
    decoded.text = NameInterface(alert.InterfaceGuid, interfaces, decoded, decoded.fields) + " " +
                   reasonText + ", " + Counted(alert.FramesDropped, "frame", "frames") +
                   " dropped";
    decoded.fields["reason"] = reasonText;
    // A copy: the packed field may sit at an address a reference cannot take.
    const uint64_t dropped = alert.FramesDropped;
    decoded.fields["framesDropped"] = dropped;
    DecodedMessage::Counts counts;
    counts.interfaceGuid = GuidOf(alert.InterfaceGuid);
    counts.hasDropped = true;
    counts.dropped = dropped;
    decoded.counts.push_back(counts);
    return true;
}

}  // namespace

// Null for a class that is not in the table, so callers need a fallback of their own.
const char* MessageClassName(uint32_t messageClass) { return NameOf(kClasses, messageClass); }

uint32_t ParseMessageClass(const std::string& text, const char* what) {
    return ParseNameOrNumber(kClasses, text, UINT32_MAX, what,
                             "is not a class: statistics, link, capture, alert or a number");
}

// Reads the class without decoding the body. A message shorter than the header gives 0, from the
// zeroed header.
uint32_t MessageClassOf(const std::vector<uint8_t>& message) {
    formats::Header header{};
    ReadRecord(message, 0, header);
    return header.MessageClass;
}

DecodedMessage DecodeMessage(const std::vector<uint8_t>& message,
                             const std::vector<InterfaceEntry>& interfaces) {
    DecodedMessage decoded;
    formats::Header header{};
    ReadRecord(message, 0, header);
    decoded.messageClass = header.MessageClass;
    decoded.sequence = header.Sequence;
    decoded.milliseconds = header.Milliseconds;
    using Decoder = bool (*)(const std::vector<uint8_t>&, const std::vector<InterfaceEntry>&,
                             DecodedMessage&);
    Decoder decoder = nullptr;
    switch (header.MessageClass) {
        case formats::kStatistics:
            decoder = DecodeStatistics;
            break;
        case formats::kLinkChange:
            decoder = DecodeLinkChange;
            break;
        case formats::kCapture:
            decoder = DecodeCapture;
            break;
        case formats::kAlert:
            decoder = DecodeAlert;
            break;
        default:
            break;
    }
    decoded.known = decoder && decoder(message, interfaces, decoded);
    if (!decoded.known) {
        decoded.isCapture = false;
        decoded.fields = Json::object();
        decoded.interfaces.clear();
        decoded.counts.clear();
        decoded.text = Counted(message.size() - sizeof header, "byte", "bytes") +
                       (decoder ? " of a body that is not this class's layout" : "");
    }
    return decoded;
}

}  // namespace ovixctl
