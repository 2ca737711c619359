#include "extcap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "interfaces.h"
#include "messages.h"
#include "protocols.h"
#include "report.h"
#include "sim/quarnfd/message_formats.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

namespace formats = quarnfd::messages;

constexpr const char* kPrefix = "quarnfd-";
constexpr const char* kMessagesInterface = "quarnfd-messages";
constexpr const char* kDefaultClasses = "statistics,link,alert,capture";

// "quarnfd-4F564958-0000-4000-8000-000000000001": stable across sessions, unlike an index.
std::string InterfaceValue(const InterfaceEntry& entry) {
    const std::string guid = FormatGuid(entry.guid);
    return kPrefix + guid.substr(1, guid.size() - 2);
}

// The words of a filter or class list: blanks, commas and "or" separate them.
std::vector<std::string> ListWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty() && !SameIgnoringCase(word, "or")) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

std::vector<uint32_t> ParseClasses(const std::string& text, const char* what) {
    std::vector<uint32_t> classes;
    for (const std::string& word : ListWords(text)) classes.push_back(ParseMessageClass(word, what));
    return classes;
}

// What a capture filter means on an interface; UsageError with the explanation otherwise.
struct CaptureFilter {
    std::vector<uint32_t> classes;     // messages interface
    std::vector<uint16_t> etherTypes;  // a frames interface
};

CaptureFilter ParseCaptureFilter(const std::string& interface, const std::string& text) {
    CaptureFilter filter;
    try {
        if (interface == kMessagesInterface) {
            filter.classes = ParseClasses(text, "capture filter");
        } else {
            for (const std::string& word : ListWords(text)) {
                filter.etherTypes.push_back(ParseEtherType(word, "capture filter"));
            }
        }
    } catch (const UsageError& error) {
        const std::string expected =
            interface == kMessagesInterface
                ? "a list of message classes (statistics, link, capture, alert or numbers), "
                  "e.g. \"alert or link\""
                : "a list of EtherTypes (names such as ipv4, arp, ipv6, or numbers), e.g. "
                  "\"ipv4 or arp\"";
        throw UsageError(std::string(error.what()) + "; a quarnfd capture filter is " + expected);
    }
    return filter;
}

int PrintInterfaces(const std::vector<InterfaceEntry>& entries) {
    std::cout << "extcap {version=" << OVIXCTL_VERSION
              << "}{display=quarnfd driver, through ovixctl}\n";
    for (const InterfaceEntry& entry : entries) {
        std::cout << "interface {value=" << InterfaceValue(entry) << "}{display=quarnfd "
                  << EscapeControl(entry.name) << " (frames)}\n";
    }
    std::cout << "interface {value=" << kMessagesInterface
              << "}{display=quarnfd driver messages}\n";
    return kExitSuccess;
}

int PrintConfig(bool messages) {
    if (messages) {
        std::cout << "arg {number=0}{call=--capture-on}{display=Switch capture on every "
                     "interface}{type=boolflag}{default=false}{tooltip=Let the driver capture "
                     "frames on every interface while this runs}\n"
                  << "arg {number=1}{call=--classes}{display=Message classes}{type=string}"
                     "{default=" << kDefaultClasses
                  << "}{validation=^[A-Za-z0-9, ]*$}{tooltip=statistics, link, capture, alert "
                     "or class numbers, comma-separated}\n";
    } else {
        std::cout << "arg {number=0}{call=--capture-on}{display=Switch capture on}"
                     "{type=boolflag}{default=true}{tooltip=Let the driver capture this "
                     "interface's frames while this runs}\n";
    }
    return kExitSuccess;
}

}  // namespace

bool IsExtcapInvocation(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--extcap-", 9) == 0 || std::strcmp(argv[i], "--capture") == 0) {
            return true;
        }
    }
    return false;
}

ExtcapRequest ParseExtcap(int argc, char** argv) {
    ExtcapRequest request;
    bool interfaces = false, dlts = false, config = false, capture = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        auto takeValue = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError(word + " needs a value");
            return argv[++i];
        };
        if (word == "--extcap-interfaces") {
            interfaces = true;
        } else if (word == "--extcap-version") {
            if (hasValue) continue;  // Wireshark's own version; any will do
        } else if (word == "--extcap-dlts") {
            dlts = true;
        } else if (word == "--extcap-config") {
            config = true;
        } else if (word == "--capture") {
            capture = true;
        } else if (word == "--extcap-interface") {
            request.interface = takeValue();
        } else if (word == "--fifo") {
            request.fifo = takeValue();
        } else if (word == "--extcap-capture-filter") {
            request.hasFilter = true;
            request.filter = takeValue();
        } else if (word == "--extcap-control-in" || word == "--extcap-control-out") {
            takeValue();  // no controls: nothing is sent on them
        } else if (word == "--capture-on") {
            request.captureOn = !hasValue || !(value == "false" || value == "0");
        } else if (word == "--classes") {
            request.hasClasses = true;
            request.classes = takeValue();
        } else {
            throw UsageError("'" + EscapeControl(word) + "' is no extcap option ovixctl knows");
        }
    }
    if (interfaces) return request;
    if (request.interface.empty()) throw UsageError("--extcap-interface is missing");
    if (dlts) {
        request.call = ExtcapRequest::Call::Dlts;
    } else if (config) {
        request.call = ExtcapRequest::Call::Config;
    } else if (capture) {
        if (request.fifo.empty()) throw UsageError("--capture needs --fifo");
        request.call = ExtcapRequest::Call::Capture;
    } else if (request.hasFilter) {
        request.call = ExtcapRequest::Call::CheckFilter;
    } else {
        throw UsageError("no extcap call: --extcap-interfaces, --extcap-dlts, --extcap-config, "
                         "--capture or --extcap-capture-filter");
    }
    return request;
}

namespace {

// Wireshark waits on the FIFO until the capture opens it. A capture that fails before it writes
// opens and closes it, so that the reader sees the end at once and shows why, instead of waiting
// for ever. Appending to what is there changes nothing, and a path with nothing there is left so.
void ReleaseFifo(const ExtcapRequest& request) {
    if (request.call != ExtcapRequest::Call::Capture) return;
    std::error_code ignored;
    if (!std::filesystem::exists(request.fifo, ignored)) return;
    if (FILE* fifo = std::fopen(request.fifo.c_str(), "ab")) std::fclose(fifo);
}

int RunExtcapCapture(Context& context, const ExtcapRequest& request,
                     const std::vector<InterfaceEntry>& entries, const InterfaceEntry* entry) {
    const bool messages = entry == nullptr;
    WatchOptions options;
    options.silent = true;
    options.writePath = request.fifo;
    options.messagesFirst = messages;
    const CaptureFilter filter = ParseCaptureFilter(request.interface, request.filter);
    options.etherTypes = filter.etherTypes;
    if (messages) {
        options.classes = ParseClasses(request.hasClasses ? request.classes : kDefaultClasses, "--classes");
        // Both narrow the classes: the configuration's and the filter's.
        if (!filter.classes.empty()) {
            std::vector<uint32_t> both;
            for (uint32_t messageClass : filter.classes) {
                for (uint32_t configured : options.classes) {
                    if (configured == messageClass) both.push_back(messageClass);
                }
            }
            if (both.empty()) throw UsageError("the capture filter keeps none of the configured classes");
            options.classes = both;
        }
    } else {
        options.classes = {formats::kCapture};
        auto target = MakeInterfaceTarget(FormatGuid(entry->guid));
        ResolveInterfaceTargets(entries, {target});
        options.interfaces.push_back(target);
    }
    Context quiet = context;
    quiet.output.quiet = true;
    quiet.output.json = false;
    // Capture switched on here is switched off again at the end, as it was.
    std::shared_ptr<InterfaceTarget> switched = options.interfaces.empty() ? nullptr : options.interfaces[0];
    bool wasCapturing = false;
    for (const InterfaceEntry& candidate : entries) {
        if (!entry || &candidate == entry) wasCapturing |= candidate.flags & OVIX_INTERFACE_CAPTURING;
    }
    const bool switchOn = request.captureOn && !wasCapturing;
    if (switchOn) {
        const int exitCode = RunCapture(quiet, true, switched.get(), 0);
        if (exitCode != kExitSuccess) {
            ReleaseFifo(request);
            return exitCode;
        }
    }
    const int exitCode = RunWatch(quiet, options);
    if (switchOn) RunCapture(quiet, false, switched.get(), 0);
    return exitCode;
}

}  // namespace

int RunExtcap(Context& context, const ExtcapRequest& request) {
    std::vector<InterfaceEntry> entries;
    std::string failedCall;
    // Without a driver there are no frames interfaces; the messages interface stays listed so
    // that a capture on it says what is wrong.
    const DWORD listStatus = ListInterfaces(context, entries, failedCall);
    if (request.call == ExtcapRequest::Call::Interfaces) return PrintInterfaces(entries);

    const bool messages = request.interface == kMessagesInterface;
    const InterfaceEntry* entry = nullptr;
    for (const InterfaceEntry& candidate : entries) {
        if (InterfaceValue(candidate) == request.interface) entry = &candidate;
    }
    if (!messages && !entry) {
        std::cerr << "ovixctl: no quarnfd interface '" << EscapeControl(request.interface) << "'"
                  << (listStatus != 0 ? ": " + failedCall + " failed: " + FormatStatus(listStatus)
                                      : std::string())
                  << '\n';
        ReleaseFifo(request);
        return listStatus != 0 ? ExitCodeForStatus(listStatus) : kExitUsage;
    }
    switch (request.call) {
        case ExtcapRequest::Call::Dlts:
            std::cout << (messages ? "dlt {number=147}{name=USER0}{display=quarnfd driver messages}\n"
                                   : "dlt {number=1}{name=EN10MB}{display=Ethernet}\n");
            return kExitSuccess;
        case ExtcapRequest::Call::Config:
            return PrintConfig(messages);
        case ExtcapRequest::Call::CheckFilter:
            // Wireshark takes any output as the reason the filter is refused.
            try {
                ParseCaptureFilter(request.interface, request.filter);
            } catch (const UsageError& error) {
                std::cout << error.what() << '\n';
                return kExitUsage;
            }
            return kExitSuccess;
        default:
            break;
    }

    try {
        return RunExtcapCapture(context, request, entries, entry);
    } catch (const UsageError&) {
        ReleaseFifo(request);
        throw;
    }
}

}  // namespace ovixctl
