// The message decoder on its own, for what no driver here sends: classes it does not know and
// bodies that do not match their class's layout. Such messages are shown whole, in hex.
#include <cstring>

#include <gtest/gtest.h>

#include "messages.h"
#include "sim/quarnfd/message_formats.h"

namespace {

using namespace ovixctl;
namespace formats = quarnfd::messages;

// Lays out a message as header, body and then `extra` zero bytes, and counts all of them in
// MessageLength. The header therefore gives the true size even where the body does not fit its
// class. The body is copied byte for byte, so it must be a plain struct or number.
template <class Body>
std::vector<uint8_t> Message(uint32_t messageClass, const Body& body, size_t extra = 0) {
    std::vector<uint8_t> message(sizeof(formats::Header) + sizeof body + extra, 0);
    formats::Header header{};
    header.MessageLength = static_cast<uint32_t>(message.size());
    header.MessageClass = messageClass;
    header.Sequence = 7;
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, &body, sizeof body);
    return message;
}

// The decoder takes interface names from this list; a GUID that is not in it is shown in braces.
const std::vector<InterfaceEntry> kInterfaces = [] {
    InterfaceEntry ethernet;
    ethernet.guid = GUID{0x4F564958, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    ethernet.name = "Ethernet";
    return std::vector<InterfaceEntry>{ethernet};
}();

// Sets only the length a capture claims; the frame's bytes come from Message's `extra`. The two
// can thus disagree, as with 15 claimed and 14 present.
formats::Capture CaptureOf(uint32_t frameLength) {
    formats::Capture capture{};
    std::memcpy(capture.InterfaceGuid, &kInterfaces[0].guid, sizeof capture.InterfaceGuid);
    capture.FrameLength = frameLength;
    return capture;
}

TEST(Decoder, KnownLayoutsAreDecodedAndTheRestIsNot) {
    formats::LinkChange link{};
    std::memcpy(link.InterfaceGuid, &kInterfaces[0].guid, sizeof link.InterfaceGuid);
    link.State = formats::kLinkUp;
    // The speed counts units of 100 bit/s: 10,000,000 x 100 is the 1 Gbit/s expected below.
    link.LinkSpeed = 10000000;
    // InterfaceGuid stays all zero, which matches no entry of kInterfaces, so the text must show
    // the GUID itself.
    formats::Alert alert{};
    alert.Reason = 9;  // a reason this build does not know
    alert.FramesDropped = 1;
    // Destination, source, EtherType and no payload: the text puts the source first and ends in
    // length 0.
    const uint8_t frame[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x88, 0xB5};
    std::vector<uint8_t> capture = Message(formats::kCapture, CaptureOf(14), 14);
    std::memcpy(capture.data() + capture.size() - 14, frame, 14);
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        bool known;
        std::string text;
    };
    // The sizes in the refusals are those of the whole body: 24 + 1 = 25 for the link change, 20 +
    // 14 = 34 for the capture that claims 15, and 32 + 3 = 35 for statistics, where 3 bytes are
    // left over after a whole entry.
    const Case kCases[] = {
        {"a link change", Message(formats::kLinkChange, link), true, "Ethernet link up, 1 Gbit/s"},
        {"a link change with a byte too many", Message(formats::kLinkChange, link, 1), false,
         "25 bytes of a body that is not this class's layout"},
        {"an alert for an interface not in the list", Message(formats::kAlert, alert), true,
         "{00000000-0000-0000-0000-000000000000} reason 9, 1 frame dropped"},
        {"a capture", capture, true,
         "Ethernet 14 bytes: 07:08:09:0a:0b:0c > 01:02:03:04:05:06, ethertype 0x88b5, length 0"},
        {"a capture whose frame is longer than the message", Message(formats::kCapture, CaptureOf(15), 14),
         false, "34 bytes of a body that is not this class's layout"},
        {"a capture too short for its record", Message(formats::kCapture, uint32_t{0}), false,
         "4 bytes of a body that is not this class's layout"},
        {"statistics cut inside an entry", Message(formats::kStatistics, formats::StatisticsEntry{}, 3),
         false, "35 bytes of a body that is not this class's layout"},
        {"a class of its own", Message(99, uint64_t{0}), false, "8 bytes"},
    };
    for (const Case& test : kCases) {
        const DecodedMessage decoded = DecodeMessage(test.message, kInterfaces);
        EXPECT_EQ(decoded.known, test.known) << test.what;
        EXPECT_EQ(decoded.text, test.text) << test.what;
        // The sequence number comes from the header, so it must be right even when the body is not
        // decoded.
        EXPECT_EQ(decoded.sequence, 7u) << test.what;
        // Only a well-formed capture hands a frame to the capture file.
        EXPECT_EQ(decoded.isCapture, test.known && decoded.messageClass == formats::kCapture)
            << test.what;
    }
}

}  // namespace
