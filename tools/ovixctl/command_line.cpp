#include "command_line.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "oids.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

using Runner = std::function<int(Context&)>;

// The largest packet or OID buffer ovixctl builds: far above any frame or OID answer, far below
// what would strain the process.
constexpr uint64_t kMaxBufferBytes = 1u << 20;
constexpr uint64_t kDefaultOidLength = 256;

// Every leaf subcommand with what turns its parsed words into a runner. The words live in
// shared slots that the maker keeps alive.
class Definitions {
public:
    void Add(CLI::App* app, std::function<Runner()> make) {
        makers.push_back({app, std::move(make)});
    }
    // The runner of the subcommand that was parsed.
    Runner MakeParsed() const {
        for (const auto& [app, make] : makers) {
            if (app->parsed()) return make();
        }
        throw UsageError("no command given");
    }

private:
    std::vector<std::pair<CLI::App*, std::function<Runner()>>> makers;
};

template <class T = std::string>
std::shared_ptr<T> Slot() {
    return std::make_shared<T>();
}

constexpr const char* kGuidHelp = "interface GUID, braces optional";

// The interface GUID that most commands take, as a required argument.
std::shared_ptr<std::string> AddGuidArgument(CLI::App* command) {
    auto guid = Slot();
    command->add_option("GUID", *guid, kGuidHelp)->required();
    return guid;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

bool ParseOnOff(const std::string& text, const char* what) {
    if (text == "on") return true;
    if (text == "off") return false;
    throw UsageError(std::string(what) + " '" + text + "' must be 'on' or 'off'");
}

// 0 is a valid value for none of the options that take this.
uint64_t ParsePositive(const std::string& text, uint64_t max, const char* what) {
    const uint64_t value = ParseUnsigned(text, max, what);
    if (value == 0) {
        throw UsageError(std::string(what) + " '" + text + "' is out of range (1.." +
                         std::to_string(max) + ")");
    }
    return value;
}

std::vector<uint8_t> ReadPacketFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("--file '" + path + "' cannot be read");
    std::vector<uint8_t> bytes;
    char chunk[4096];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > kMaxBufferBytes) {
            throw UsageError("--file '" + path + "' is larger than " +
                             std::to_string(kMaxBufferBytes) + " bytes");
        }
    }
    if (file.bad()) throw UsageError("--file '" + path + "' cannot be read");
    return bytes;
}

std::vector<uint8_t> ParseBuffer(const std::string& text, const char* what) {
    std::vector<uint8_t> bytes = ParseHexBytes(text, what);
    if (bytes.size() > kMaxBufferBytes) {
        throw UsageError(std::string(what) + " holds more than " +
                         std::to_string(kMaxBufferBytes) + " bytes");
    }
    return bytes;
}

void DefineInformation(CLI::App& app, Definitions& definitions) {
    definitions.Add(app.add_subcommand("version", "Print the driver's version"), [] {
        return Runner([](Context& context) { return RunVersion(context); });
    });
    definitions.Add(
        app.add_subcommand("interfaces",
                           "List the driver's interfaces: GUID, name, MAC, MTU and flags "
                           "(blocked, countermeasures, capturing)"),
        [] { return Runner([](Context& context) { return RunInterfaces(context); }); });

    CLI::App* echo = app.add_subcommand("echo", "Send a test text to the driver");
    auto words = Slot<std::vector<std::string>>();
    echo->add_option("TEXT", *words, "the text; several words are joined by blanks")
        ->required();
    definitions.Add(echo, [words] {
        const std::string text = Joined(*words);
        return Runner([text](Context& context) { return RunEcho(context, text); });
    });
}

void DefineInterfaceControl(CLI::App& app, Definitions& definitions) {
    struct Simple {
        const char* name;
        const char* help;
        InterfaceSwitch which;
    };
    static const Simple kSimple[] = {
        {"block", "Block an interface: the driver drops its traffic", InterfaceSwitch::Block},
        {"unblock", "Let an interface's traffic pass again", InterfaceSwitch::Unblock},
    };
    for (const Simple& simple : kSimple) {
        CLI::App* command = app.add_subcommand(simple.name, simple.help);
        auto guid = AddGuidArgument(command);
        const InterfaceSwitch which = simple.which;
        definitions.Add(command, [guid, which] {
            const GUID parsed = ParseGuid(*guid, "GUID");
            return Runner([which, parsed](Context& context) {
                return RunInterfaceSwitch(context, which, parsed);
            });
        });
    }

    CLI::App* countermeasures =
        app.add_subcommand("countermeasures", "Switch an interface's countermeasures on or off");
    auto state = Slot();
    countermeasures->add_option("STATE", *state, "on or off")->required();
    auto guid = AddGuidArgument(countermeasures);
    definitions.Add(countermeasures, [state, guid] {
        const InterfaceSwitch which = ParseOnOff(*state, "STATE")
                                          ? InterfaceSwitch::CountermeasuresOn
                                          : InterfaceSwitch::CountermeasuresOff;
        const GUID parsed = ParseGuid(*guid, "GUID");
        return Runner([which, parsed](Context& context) {
            return RunInterfaceSwitch(context, which, parsed);
        });
    });

    CLI::App* capture = app.add_subcommand(
        "capture", "Switch packet capture on or off, on one interface or on all (--all)");
    auto captureState = Slot();
    auto captureGuid = Slot();
    auto all = Slot<bool>();
    auto option = Slot();
    capture->add_option("STATE", *captureState, "on or off")->required();
    capture->add_option("GUID", *captureGuid, kGuidHelp);
    capture->add_flag("--all", *all, "every interface instead of one GUID");
    capture->add_option("--option", *option, "capture option, a 32-bit number (on only; 0)");
    definitions.Add(capture, [captureState, captureGuid, all, option] {
        const bool on = ParseOnOff(*captureState, "STATE");
        if (captureGuid->empty() == !*all) {
            throw UsageError("capture needs either an interface GUID or --all");
        }
        if (!on && !option->empty()) throw UsageError("--option goes only with 'capture on'");
        const DWORD value = option->empty()
                                ? 0
                                : static_cast<DWORD>(ParseUnsigned(*option, UINT32_MAX, "--option"));
        if (*all) {
            return Runner(
                [on, value](Context& context) { return RunCapture(context, on, nullptr, value); });
        }
        const GUID parsed = ParseGuid(*captureGuid, "GUID");
        return Runner(
            [on, parsed, value](Context& context) { return RunCapture(context, on, &parsed, value); });
    });

    CLI::App* icmp = app.add_subcommand("icmp-filter", "Set an interface's ICMP filter value");
    auto icmpValue = Slot();
    auto icmpGuid = AddGuidArgument(icmp);
    icmp->add_option("VALUE", *icmpValue, "the filter value, a 32-bit number")->required();
    definitions.Add(icmp, [icmpGuid, icmpValue] {
        const GUID parsed = ParseGuid(*icmpGuid, "GUID");
        const DWORD value = static_cast<DWORD>(ParseUnsigned(*icmpValue, UINT32_MAX, "VALUE"));
        return Runner(
            [parsed, value](Context& context) { return RunIcmpFilter(context, parsed, value); });
    });

    CLI::App* etherType = app.add_subcommand(
        "ethertype-filter", "Pass only (allow) or drop (block) the listed EtherTypes");
    auto etherKind = Slot();
    auto etherValues = Slot<std::vector<std::string>>();
    auto etherGuid = AddGuidArgument(etherType);
    etherType->add_option("TYPE", *etherKind, "allow or block")->required();
    etherType->add_option("ETHERTYPE", *etherValues,
                          "16-bit EtherTypes such as 0x0800 (none: an empty list)");
    definitions.Add(etherType, [etherGuid, etherKind, etherValues] {
        const GUID parsed = ParseGuid(*etherGuid, "GUID");
        OVIX_FILTER_TYPE type;
        if (*etherKind == "allow") {
            type = OVIX_FILTER_TYPE_ALLOW;
        } else if (*etherKind == "block") {
            type = OVIX_FILTER_TYPE_BLOCK;
        } else {
            throw UsageError("TYPE '" + *etherKind + "' must be 'allow' or 'block'");
        }
        if (etherValues->size() > UINT16_MAX) throw UsageError("more than 65535 EtherTypes");
        std::vector<USHORT> values;
        for (const std::string& text : *etherValues) {
            values.push_back(static_cast<USHORT>(ParseUnsigned(text, UINT16_MAX, "ETHERTYPE")));
        }
        return Runner([parsed, type, values](Context& context) {
            return RunEtherTypeFilter(context, parsed, type, values);
        });
    });

    CLI::App* send = app.add_subcommand("send", "Hand the driver a raw packet to send");
    auto hex = Slot();
    auto file = Slot();
    auto sendContext = Slot();
    auto sendGuid = AddGuidArgument(send);
    CLI::Option* hexOption = send->add_option("--hex", *hex, "the packet as hex bytes");
    send->add_option("--file", *file, "the packet as the bytes of a file")->excludes(hexOption);
    send->add_option("--context", *sendContext, "the send context, a pointer-sized number (0)");
    definitions.Add(send, [sendGuid, hex, file, sendContext] {
        const GUID parsed = ParseGuid(*sendGuid, "GUID");
        if (hex->empty() == file->empty()) throw UsageError("send needs either --hex or --file");
        const uintptr_t contextValue =
            sendContext->empty()
                ? 0
                : static_cast<uintptr_t>(ParseUnsigned(*sendContext, UINTPTR_MAX, "--context"));
        std::vector<uint8_t> packet = hex->empty() ? ReadPacketFile(*file) : ParseBuffer(*hex, "--hex");
        return Runner([parsed, packet, contextValue](Context& context) {
            return RunSend(context, parsed, packet, contextValue);
        });
    });
}

void DefineOid(CLI::App& app, Definitions& definitions) {
    CLI::App* oid = app.add_subcommand("oid", "Pass an NDIS OID request to an interface's adapter");
    oid->require_subcommand(1);
    const char* oidHelp = "the OID, a number or a name such as OID_GEN_LINK_SPEED";

    CLI::App* query = oid->add_subcommand("query", "Query an OID and dump the answer");
    auto queryOid = Slot();
    auto queryLength = Slot();
    auto queryHex = Slot();
    auto queryGuid = AddGuidArgument(query);
    query->add_option("OID", *queryOid, oidHelp)->required();
    query->add_option("--length", *queryLength, "the answer buffer's length in bytes (256)");
    query->add_option("--hex", *queryHex, "bytes to put at the start of the buffer");
    definitions.Add(query, [queryGuid, queryOid, queryLength, queryHex] {
        const GUID parsed = ParseGuid(*queryGuid, "GUID");
        const DWORD oidValue = ParseOid(*queryOid, "OID");
        const std::vector<uint8_t> input = ParseBuffer(*queryHex, "--hex");
        uint64_t length = std::max<uint64_t>(kDefaultOidLength, input.size());
        if (!queryLength->empty()) {
            length = ParseUnsigned(*queryLength, kMaxBufferBytes, "--length");
            if (input.size() > length) throw UsageError("--hex holds more bytes than --length");
        }
        const DWORD bufferLength = static_cast<DWORD>(length);
        return Runner([parsed, oidValue, bufferLength, input](Context& context) {
            return RunOidQuery(context, parsed, oidValue, bufferLength, input);
        });
    });

    CLI::App* set = oid->add_subcommand("set", "Set an OID to the given bytes");
    auto setOid = Slot();
    auto setHex = Slot();
    auto setGuid = AddGuidArgument(set);
    set->add_option("OID", *setOid, oidHelp)->required();
    set->add_option("--hex", *setHex, "the value as hex bytes (none: an empty value)");
    definitions.Add(set, [setGuid, setOid, setHex] {
        const GUID parsed = ParseGuid(*setGuid, "GUID");
        const DWORD oidValue = ParseOid(*setOid, "OID");
        std::vector<uint8_t> data = ParseBuffer(*setHex, "--hex");
        return Runner([parsed, oidValue, data](Context& context) {
            return RunOidSet(context, parsed, oidValue, data);
        });
    });

    CLI::App* method = oid->add_subcommand("method", "Invoke an OID method and dump its output");
    auto methodOid = Slot();
    auto methodId = Slot();
    auto methodHex = Slot();
    auto outputLength = Slot();
    auto methodGuid = AddGuidArgument(method);
    method->add_option("OID", *methodOid, oidHelp)->required();
    method->add_option("METHOD", *methodId, "the method identifier, a 32-bit number")->required();
    method->add_option("--hex", *methodHex, "the input as hex bytes");
    method->add_option("--output-length", *outputLength, "the output's length in bytes (256)");
    definitions.Add(method, [methodGuid, methodOid, methodId, methodHex, outputLength] {
        const GUID parsed = ParseGuid(*methodGuid, "GUID");
        const DWORD oidValue = ParseOid(*methodOid, "OID");
        const DWORD id = static_cast<DWORD>(ParseUnsigned(*methodId, UINT32_MAX, "METHOD"));
        const std::vector<uint8_t> input = ParseBuffer(*methodHex, "--hex");
        const DWORD output = static_cast<DWORD>(
            outputLength->empty() ? kDefaultOidLength
                                  : ParseUnsigned(*outputLength, kMaxBufferBytes, "--output-length"));
        return Runner([parsed, oidValue, id, input, output](Context& context) {
            return RunOidMethod(context, parsed, oidValue, id, input, output);
        });
    });
}

void DefineWatch(CLI::App& app, Definitions& definitions) {
    CLI::App* watch = app.add_subcommand(
        "watch",
        "Print the driver's notifications as they arrive (class, length, hex dump), then a "
        "count and rate summary. Runs until --count or --seconds is reached, or Ctrl-C");
    auto count = Slot();
    auto seconds = Slot();
    auto mask = Slot();
    watch->add_option("--count", *count, "stop after this many messages");
    watch->add_option("--seconds", *seconds, "stop after this long (fractions allowed)");
    watch->add_option("--mask", *mask, "the registration mask, a non-zero 32-bit number (all bits)");
    definitions.Add(watch, [count, seconds, mask] {
        WatchLimits limits;
        if (!count->empty()) limits.count = ParsePositive(*count, UINT32_MAX, "--count");
        if (!seconds->empty()) limits.seconds = ParseSeconds(*seconds, "--seconds");
        if (!mask->empty()) limits.mask = static_cast<DWORD>(ParsePositive(*mask, UINT32_MAX, "--mask"));
        return Runner([limits](Context& context) { return RunWatch(context, limits); });
    });
}

void DefineMaintenance(CLI::App& app, Definitions& definitions) {
    definitions.Add(
        app.add_subcommand("repair",
                           "Reinstall the driver with its installer (uninstall first when the "
                           "service exists); each run may take up to 90 s"),
        [] { return Runner([](Context& context) { return RunRepair(context); }); });
    definitions.Add(
        app.add_subcommand("bindctl",
                           "Check that the bind-control library is in the system directory, and "
                           "install a verified copy when it is missing"),
        [] { return Runner([](Context& context) { return RunBindControl(context); }); });
}

std::string Footer() {
    return std::string("\n") + DriverEnvironmentDescription() +
           "\n\nGUIDs are written {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, braces optional. "
           "Numbers are decimal or 0x hexadecimal.\n"
           "With --json every command prints one JSON object per line (watch: one per "
           "message, then a summary).\n\nExit codes:\n" +
           ExitCodeTable();
}

// CLI11's messages, as one line.
[[noreturn]] void ThrowParseError(const CLI::ParseError& error) {
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    throw UsageError(message);
}

// A fresh parser for one command line; `allowRun` is false inside a run.
struct Parser {
    explicit Parser(bool allowRun) {
        app.description(
            "ovixctl: drive the quarnfd network filter driver through quarnfdapi.");
        app.footer(Footer());
        app.require_subcommand(1);
        app.add_flag("--json", json, "machine-readable output, one JSON object per line");
        DefineInformation(app, definitions);
        DefineInterfaceControl(app, definitions);
        DefineOid(app, definitions);
        DefineWatch(app, definitions);
        DefineMaintenance(app, definitions);
        if (allowRun) {
            run = app.add_subcommand(
                "run",
                "Run several commands in one invocation, in order, stopping at the first that "
                "fails; '-' reads them from standard input, one per line (# starts a comment)");
            run->add_option("COMMAND", runCommands, "one quoted command line each")->required();
        }
        AllowGlobalOptionsAfter(app);
    }

    // --json may also come after a subcommand, at any depth.
    static void AllowGlobalOptionsAfter(CLI::App& parent) {
        for (CLI::App* command : parent.get_subcommands({})) {
            command->fallthrough();
            AllowGlobalOptionsAfter(*command);
        }
    }

    // Parses the words of one command line; false when they only asked for help (printed).
    bool Parse(std::vector<std::string> words) {
        const bool help = std::find(words.begin(), words.end(), "--help") != words.end() ||
                          std::find(words.begin(), words.end(), "-h") != words.end();
        if (!help) CheckSubcommandName(words);
        try {
            std::reverse(words.begin(), words.end());  // CLI11 takes them last first
            app.parse(words);
        } catch (const CLI::CallForHelp& request) {
            app.exit(request, std::cout, std::cerr);
            return false;
        } catch (const CLI::ParseError& error) {
            ThrowParseError(error);
        }
        return true;
    }

    // The first word that is not an option must name a subcommand.
    void CheckSubcommandName(const std::vector<std::string>& words) const {
        for (const std::string& word : words) {
            if (word.size() > 1 && word[0] == '-') continue;
            for (const CLI::App* command : app.get_subcommands({})) {
                if (command->get_name() == word) return;
            }
            throw UsageError("unknown command '" + word + "'");
        }
    }

    CLI::App app{"", "ovixctl"};
    Definitions definitions;
    bool json = false;
    CLI::App* run = nullptr;
    std::vector<std::string> runCommands;
};

// Parses one command of a run. Returns false when it only asked for help (printed).
bool ParseRunCommand(const std::string& line, std::vector<Command>& commands) {
    Parser parser(false);
    std::vector<std::string> words = CLI::detail::split_up(line);
    if (words.empty()) throw UsageError("an empty command in run");
    if (words.front() == "run") throw UsageError("run cannot contain another run");
    if (!parser.Parse(words)) return false;
    commands.push_back({line, parser.json, parser.definitions.MakeParsed()});
    return true;
}

std::vector<std::string> ReadScript(std::istream& script) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(script, line)) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        lines.push_back(line.substr(start));
    }
    return lines;
}

}  // namespace

Invocation ParseInvocation(int argc, char** argv, std::istream& script) {
    Parser parser(true);
    const std::vector<std::string> words(argv + 1, argv + argc);
    Invocation invocation;
    if (!parser.Parse(words)) return invocation;
    invocation.json = parser.json;
    if (!parser.run->parsed()) {
        invocation.commands.push_back(
            {Joined(words), parser.json, parser.definitions.MakeParsed()});
        return invocation;
    }
    std::vector<std::string> lines = parser.runCommands;
    if (lines.size() == 1 && lines.front() == "-") lines = ReadScript(script);
    if (lines.empty()) throw UsageError("run got no commands");
    for (const std::string& line : lines) {
        if (!ParseRunCommand(line, invocation.commands)) {
            invocation.commands.clear();
            return invocation;
        }
    }
    return invocation;
}

}  // namespace ovixctl
