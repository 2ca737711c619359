// The demo driver's notification messages as people read them: the class by name, the
// interface by name, and the body decoded, a captured frame summarized.
#ifndef OVIXCTL_MESSAGES_H
#define OVIXCTL_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces.h"
#include "report.h"

namespace ovixctl {

// "statistics", "link", "capture", "alert"; null for another class.
const char* MessageClassName(uint32_t messageClass);
// A class name or number, for --class; UsageError otherwise.
uint32_t ParseMessageClass(const std::string& text, const char* what);

// The class in the header of `message`, which holds at least the header.
uint32_t MessageClassOf(const std::vector<uint8_t>& message);

struct DecodedMessage {
    uint32_t messageClass = 0;
    uint32_t sequence = 0;
    uint32_t milliseconds = 0;  // the driver's time since notifications started
    std::string text;           // the body in one line: "Wi-Fi link down"
    Json fields = Json::object();
    bool known = false;         // a class and body of the formats ovixctl knows
    std::vector<GUID> interfaces;  // the interfaces the message speaks of, in its order
    // The driver's counts of an interface that the message carries.
    struct Counts {
        GUID interfaceGuid{};
        bool hasReceived = false;
        uint64_t received = 0;
        bool hasDropped = false;
        uint64_t dropped = 0;
    };
    std::vector<Counts> counts;
    // A captured frame: where it lies in the message, and its interface.
    bool isCapture = false;
    GUID frameInterface{};
    size_t frameOffset = 0;
    size_t frameLength = 0;
};

// `message` holds at least the 32-byte header. Interfaces missing from `interfaces` are shown
// by their GUID.
DecodedMessage DecodeMessage(const std::vector<uint8_t>& message,
                             const std::vector<InterfaceEntry>& interfaces);

}  // namespace ovixctl

#endif
