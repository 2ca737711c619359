#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "capture_file.h"
#include "messages.h"
#include "oids.h"
#include "protocols.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

using Runner = std::function<int(Context&)>;

// The largest packet or OID buffer ovixctl builds: far above any frame or OID answer, far below
// what would strain the process.
constexpr uint64_t kMaxBufferBytes = 1u << 20;
// Used when query has no --length and when method has no --output-length. A query whose --hex
// input is longer than this gets a buffer of the input's size instead.
constexpr uint64_t kDefaultOidLength = 256;

// Every leaf subcommand with what turns its parsed words into a runner. The words live in
// shared slots that the maker keeps alive.
class Definitions {
public:
    // Only stores the maker. It must not be called before CLI11 has parsed, because the slots it
    // reads are still empty until then. Only leaves are added, so a group such as oid is never
    // returned by Parsed.
    void Add(CLI::App* app, std::function<Runner()> make) {
        makers.push_back({app, std::move(make)});
    }
    // The subcommand that was parsed, or null.
    CLI::App* Parsed() const {
        // The command objects belong to the CLI::App tree; the pointers kept here are valid only
        // as long as that tree.
        for (const auto& [app, make] : makers) {
            if (app->parsed()) return app;
        }
        return nullptr;
    }
    Runner MakeParsed() const {
        for (const auto& [app, make] : makers) {
            if (app->parsed()) return make();
        }
        // Parser::Parse already refuses words that stop short of a leaf, except for --version,
        // which returns before a command is made. This throw guards a caller that skips that
        // check.
        throw UsageError("no command given");
    }
    // An interface argument, recorded so that it is looked up before anything runs.
    std::shared_ptr<InterfaceTarget> Target(const std::string& text) {
        // The runner and the list share one target object, so what the later lookup stores in it
        // is what the runner sees. Makers call this after checking their other values, so a
        // command with a bad value records no target.
        auto target = MakeInterfaceTarget(text);
        targets.push_back(target);
        return target;
    }

    InterfaceTargets targets;
    bool capturesToStandardOutput = false;
    bool needsDriver = true;

private:
    // Kept in definition order and searched linearly; the first entry whose app was parsed wins.
    std::vector<std::pair<CLI::App*, std::function<Runner()>>> makers;
};

// The value CLI11 writes into for one option or argument. It has to be on the heap and shared,
// since the Define functions return before parsing starts, while both CLI11 and the maker still
// refer to it.
template <class T = std::string>
std::shared_ptr<T> Slot() {
    // Value-initialised: strings and lists start empty and a bool starts false. The makers rely on
    // this, reading an empty string as an option that was not given.
    return std::make_shared<T>();
}

constexpr const char* kInterfaceHelp =
    "a name (Ethernet), an index from 'interfaces' (1), a GUID or its unique start (4F564958-...1)";

// CLI11 fills positional arguments in the order they were added, so where this call stands among a
// command's add_option calls decides where INTERFACE goes on the command line. Moving it changes
// the syntax users type.
std::shared_ptr<std::string> AddInterfaceArgument(CLI::App* command) {
    auto text = Slot();
    command->add_option("INTERFACE", *text, kInterfaceHelp)->required()->type_name("");
    return text;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    // Quotes are not restored: the words "a b" and "c" become "a b c". The result suits messages
    // and the echo text, but splitting it again need not give the same words.
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a char above 0x7f can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One of `choices`, in any case; its index.
size_t ParseKeyword(const std::string& text, const std::vector<const char*>& choices,
                    const char* what) {
    // The returned index follows the order of the list, so callers that compare with 0 depend on
    // which keyword they put first.
    for (size_t i = 0; i < choices.size(); ++i) {
        if (SameIgnoringCase(text, choices[i])) return i;
    }
    std::string list;
    // Builds the list for the message: two choices give "'on' or 'off'", three give "'a', 'b' or
    // 'c'".
    for (size_t i = 0; i < choices.size(); ++i) {
        list += std::string(i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + "'" +
                choices[i] + "'";
    }
    throw UsageError(std::string(what) + " '" + text + "' must be " + list);
}

bool ParseOnOff(const std::string& text, const char* what) {
    // "on" stands at index 0, so swapping the two words would invert every switch that uses this.
    return ParseKeyword(text, {"on", "off"}, what) == 0;
}

// 0 is a valid value for none of the options that take this.
uint64_t ParsePositive(const std::string& text, uint64_t max, const char* what) {
    // Zero is checked apart from the upper bound because ParseUnsigned takes only a maximum. The
    // message names both ends, so --count 0 reports the range 1..4294967295.
    const uint64_t value = ParseUnsigned(text, max, what);
    if (value == 0) {
        throw UsageError(std::string(what) + " '" + text + "' is out of range (1.." +
                         std::to_string(max) + ")");
    }
    return value;
}

std::vector<uint8_t> ReadPacketFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("--file '" + path + "' cannot be read: " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    char chunk[4096];
    // A short last read sets the fail bit but still delivers bytes, hence the gcount test. A file
    // of 5000 bytes gives 4096, then 904 with the stream failed, then 0, which ends the loop. An
    // empty file gives an empty vector.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        // Checked after each chunk rather than at the end, so a huge or endless file is given up
        // at most 4096 bytes past the limit instead of filling memory.
        if (bytes.size() > kMaxBufferBytes) {
            throw UsageError("--file '" + path + "' is larger than " +
                             std::to_string(kMaxBufferBytes) + " bytes");
        }
    }
    // The loop ends the same way at end of file and on a read error; only the bad bit tells them
    // apart, and without this test a partly read file would pass as a whole one.
    if (file.bad()) throw UsageError("--file '" + path + "' cannot be read: " + std::strerror(errno));
    return bytes;
}

// The hex counterpart of ReadPacketFile, with the same limit. The OID makers also call it when
// --hex was not given, and then pass it an empty string.
std::vector<uint8_t> ParseBuffer(const std::string& text, const char* what) {
    std::vector<uint8_t> bytes = ParseHexBytes(text, what);
    if (bytes.size() > kMaxBufferBytes) {
        throw UsageError(std::string(what) + " holds more than " +
                         std::to_string(kMaxBufferBytes) + " bytes");
    }
    return bytes;
}

CLI::App* AddCommand(CLI::App& parent, const char* name, const char* help, const char* example) {
    CLI::App* command = parent.add_subcommand(name, help);
    // A footer of its own for each command, so that its help ends in its example and not in the
    // long text of the top level.
    command->footer(std::string("Example:\n  ") + example);
    return command;
}

void DefineInformation(CLI::App& app, Definitions& definitions) {
    definitions.Add(AddCommand(app, "version", "Print the driver's version", "ovixctl version"),
                    [] { return Runner([](Context& context) { return RunVersion(context); }); });
    definitions.Add(
        AddCommand(app, "interfaces",
                   "List the driver's interfaces: index, GUID, name, MAC, MTU and flags "
                   "(blocked, countermeasures, capturing)",
                   "ovixctl interfaces"),
        [] { return Runner([](Context& context) { return RunInterfaces(context); }); });

    CLI::App* echo =
        AddCommand(app, "echo", "Send a test text to the driver", "ovixctl echo hello driver");
    // A vector slot takes any number of words, so `echo hello driver` needs no quotes. The maker
    // joins them to one text before the runner is made.
    auto words = Slot<std::vector<std::string>>();
    echo->add_option("TEXT", *words, "the text; several words are joined by blanks")
        ->required()
        ->type_name("");
    definitions.Add(echo, [words] {
        const std::string text = Joined(*words);
        return Runner([text](Context& context) { return RunEcho(context, text); });
    });
}

void DefineInterfaceControl(CLI::App& app, Definitions& definitions) {
    struct Simple {
        const char* name;
        const char* help;
        const char* example;
        InterfaceSwitch which;
    };
    static const Simple kSimple[] = {
        {"block", "Block an interface: the driver drops its traffic", "ovixctl block Ethernet",
         InterfaceSwitch::Block},
        {"unblock", "Let an interface's traffic pass again", "ovixctl unblock Ethernet",
         InterfaceSwitch::Unblock},
    };
    // block and unblock differ only in texts and switch value, so a table drives both. The switch
    // is copied into a local for the maker to capture by value, since the maker runs long after
    // the loop has ended.
    for (const Simple& simple : kSimple) {
        CLI::App* command = AddCommand(app, simple.name, simple.help, simple.example);
        auto text = AddInterfaceArgument(command);
        const InterfaceSwitch which = simple.which;
        // The maker holds `definitions` by reference and so may run only while its Parser lives.
        // The Runner it returns must not: ParseRunCommand destroys the Parser on return while the
        // Command lives on, so runners capture values and shared targets only.
        definitions.Add(command, [&definitions, text, which] {
            auto target = definitions.Target(*text);
            return Runner([which, target](Context& context) {
                return RunInterfaceSwitch(context, which, *target);
            });
        });
    }

    CLI::App* countermeasures =
        AddCommand(app, "countermeasures", "Switch an interface's countermeasures on or off",
                   "ovixctl countermeasures on Wi-Fi");
    auto state = Slot();
    countermeasures->add_option("STATE", *state, "on or off")->required()->type_name("");
    // Added after STATE, which makes the syntax `countermeasures on Wi-Fi`, the reverse of the
    // filter commands, where the interface comes first.
    auto text = AddInterfaceArgument(countermeasures);
    definitions.Add(countermeasures, [&definitions, state, text] {
        const InterfaceSwitch which = ParseOnOff(*state, "STATE")
                                          ? InterfaceSwitch::CountermeasuresOn
                                          : InterfaceSwitch::CountermeasuresOff;
        auto target = definitions.Target(*text);
        return Runner([which, target](Context& context) {
            return RunInterfaceSwitch(context, which, *target);
        });
    });

    CLI::App* capture =
        AddCommand(app, "capture",
                   "Switch packet capture on or off, on one interface or on all (--all)",
                   "ovixctl capture on Ethernet");
    auto captureState = Slot();
    auto captureText = Slot();
    auto all = Slot<bool>();
    auto option = Slot();
    capture->add_option("STATE", *captureState, "on or off")->required()->type_name("");
    // Not required here, unlike the interface of other commands, because --all may take its place.
    // CLI11 is not told of that choice; the maker checks it.
    capture->add_option("INTERFACE", *captureText, kInterfaceHelp)->type_name("");
    capture->add_flag("--all", *all, "every interface instead of one");
    capture->add_option("--option", *option, "capture option (on only; 0..4294967295, 0)")
        ->type_name("N");
    definitions.Add(capture, [&definitions, captureState, captureText, all, option] {
        const bool on = ParseOnOff(*captureState, "STATE");
        // True when both or neither were given. With no interface and no --all the test is true ==
        // true; with both it is false == false. Exactly one of them makes the sides differ and
        // passes.
        if (captureText->empty() == !*all) {
            throw UsageError("needs either an interface or --all");
        }
        // Tested on the text rather than the number, so even `capture off --option 0` is refused.
        if (!on && !option->empty()) throw UsageError("--option goes only with 'capture on'");
        const DWORD value = option->empty()
                                ? 0
                                : static_cast<DWORD>(ParseUnsigned(*option, UINT32_MAX, "--option"));
        // No target is recorded for --all, so there is no interface to look up; the null pointer
        // is how RunCapture learns that all interfaces are meant.
        if (*all) {
            return Runner(
                [on, value](Context& context) { return RunCapture(context, on, nullptr, value); });
        }
        auto target = definitions.Target(*captureText);
        return Runner([on, target, value](Context& context) {
            return RunCapture(context, on, target.get(), value);
        });
    });

    CLI::App* icmp = AddCommand(app, "icmp-filter", "Set an interface's ICMP filter value",
                                "ovixctl icmp-filter Ethernet 0x0f");
    auto icmpValue = Slot();
    auto icmpText = AddInterfaceArgument(icmp);
    icmp->add_option("VALUE", *icmpValue, "the filter value, 0..4294967295")
        ->required()
        ->type_name("");
    definitions.Add(icmp, [&definitions, icmpText, icmpValue] {
        // The maximum passed to ParseUnsigned matches the width of the cast's type. The two have
        // to change together, or larger values would lose their high bits silently.
        const DWORD value = static_cast<DWORD>(ParseUnsigned(*icmpValue, UINT32_MAX, "VALUE"));
        auto target = definitions.Target(*icmpText);
        return Runner(
            [target, value](Context& context) { return RunIcmpFilter(context, *target, value); });
    });

    CLI::App* etherType =
        AddCommand(app, "ethertype-filter",
                   "Pass only (allow) or drop (block) the listed EtherTypes",
                   "ovixctl ethertype-filter Ethernet allow ipv4 0x86dd");
    auto etherKind = Slot();
    auto etherValues = Slot<std::vector<std::string>>();
    auto etherText = AddInterfaceArgument(etherType);
    etherType->add_option("TYPE", *etherKind, "allow or block")->required()->type_name("");
    etherType
        ->add_option("ETHERTYPE", *etherValues,
                     "0..0xffff, or a name: " + EtherTypeNames() + " (none: an empty list)")
        ->type_name("");
    definitions.Add(etherType, [&definitions, etherText, etherKind, etherValues] {
        // Every value is checked while the maker runs, so a mistyped EtherType is reported before
        // the filter of any interface is touched. No ETHERTYPE at all is accepted and hands the
        // runner an empty list.
        const OVIX_FILTER_TYPE type = ParseKeyword(*etherKind, {"allow", "block"}, "TYPE") == 0
                                          ? OVIX_FILTER_TYPE_ALLOW
                                          : OVIX_FILTER_TYPE_BLOCK;
        if (etherValues->size() > UINT16_MAX) throw UsageError("more than 65535 EtherTypes");
        std::vector<USHORT> values;
        for (const std::string& value : *etherValues) {
            values.push_back(ParseEtherType(value, "ETHERTYPE"));
        }
        auto target = definitions.Target(*etherText);
        return Runner([target, type, values](Context& context) {
            return RunEtherTypeFilter(context, *target, type, values);
        });
    });

    CLI::App* send = AddCommand(app, "send", "Hand the driver a raw Ethernet frame to send",
                                "ovixctl send Ethernet --file frame.bin");
    auto hex = Slot();
    auto file = Slot();
    auto sendContext = Slot();
    auto sendText = AddInterfaceArgument(send);
    // Kept in a variable because --file names it in excludes, which makes CLI11 refuse the two
    // together.
    CLI::Option* hexOption =
        send->add_option("--hex", *hex, "the frame as hex bytes ('00 1a ff', 001aff, 00:1a:ff)")
            ->type_name("BYTES");
    send->add_option("--file", *file, "the frame as the bytes of a file (at most 1 MiB)")
        ->excludes(hexOption)
        ->type_name("PATH");
    send->add_option("--context", *sendContext, "the send context, a pointer-sized number (0)")
        ->type_name("N");
    definitions.Add(send, [&definitions, sendText, hex, file, sendContext] {
        // Neither option given leaves both slots empty, which excludes cannot detect. An empty
        // --hex '' counts as not given, so it ends here too.
        if (hex->empty() == file->empty()) throw UsageError("needs either --hex or --file");
        const uintptr_t contextValue =
            sendContext->empty()
                ? 0
                : static_cast<uintptr_t>(ParseUnsigned(*sendContext, UINTPTR_MAX, "--context"));
        // The file is read while parsing and its bytes are copied into the runner. In a run, a
        // missing file therefore stops everything before the first command, and a file that an
        // earlier command in the same run writes is not seen.
        std::vector<uint8_t> packet = hex->empty() ? ReadPacketFile(*file) : ParseBuffer(*hex, "--hex");
        auto target = definitions.Target(*sendText);
        return Runner([target, packet, contextValue](Context& context) {
            return RunSend(context, *target, packet, contextValue);
        });
    });
}

void DefineOid(CLI::App& app, Definitions& definitions) {
    // The group itself gets no maker. Plain `ovixctl oid` is caught in Parser::Parse, which lists
    // the requests it needs.
    CLI::App* oid = AddCommand(app, "oid", "Pass an NDIS OID request to an interface's adapter",
                               "ovixctl oid query Ethernet OID_GEN_LINK_SPEED");
    const char* oidHelp = "a number, or a name from 'ovixctl oid list' (any case)";

    CLI::App* query = AddCommand(*oid, "query", "Query an OID and show the answer",
                                 "ovixctl oid query Ethernet OID_GEN_LINK_SPEED");
    auto queryOid = Slot();
    auto queryLength = Slot();
    auto queryHex = Slot();
    auto queryText = AddInterfaceArgument(query);
    query->add_option("OID", *queryOid, oidHelp)->required()->type_name("");
    query->add_option("--length", *queryLength, "the answer buffer in bytes (0..1048576, 256)")
        ->type_name("N");
    query->add_option("--hex", *queryHex, "bytes to put at the start of the buffer")
        ->type_name("BYTES");
    definitions.Add(query, [&definitions, queryText, queryOid, queryLength, queryHex] {
        const DWORD oidValue = ParseOid(*queryOid, "OID");
        const std::vector<uint8_t> input = ParseBuffer(*queryHex, "--hex");
        // Without --length the buffer is the larger of 256 and the input: 8 bytes of --hex give
        // 256, 300 bytes give 300. The input thus always fits.
        uint64_t length = std::max<uint64_t>(kDefaultOidLength, input.size());
        if (!queryLength->empty()) {
            // An explicit length is taken as it is, even 0, and is never raised to fit. `--length
            // 4` with 8 bytes of --hex is an error rather than a cut-off input.
            length = ParseUnsigned(*queryLength, kMaxBufferBytes, "--length");
            if (input.size() > length) throw UsageError("--hex holds more bytes than --length");
        }
        const DWORD bufferLength = static_cast<DWORD>(length);
        auto target = definitions.Target(*queryText);
        return Runner([target, oidValue, bufferLength, input](Context& context) {
            return RunOidQuery(context, *target, oidValue, bufferLength, input);
        });
    });

    CLI::App* set = AddCommand(*oid, "set", "Set an OID to the given bytes",
                               "ovixctl oid set Ethernet OID_GEN_CURRENT_PACKET_FILTER --hex 0b000000");
    auto setOid = Slot();
    auto setHex = Slot();
    auto setText = AddInterfaceArgument(set);
    set->add_option("OID", *setOid, oidHelp)->required()->type_name("");
    set->add_option("--hex", *setHex, "the value as hex bytes (none: an empty value)")
        ->type_name("BYTES");
    definitions.Add(set, [&definitions, setText, setOid, setHex] {
        const DWORD oidValue = ParseOid(*setOid, "OID");
        // A missing --hex gives an empty string here, so `oid set` without it goes on with no data
        // instead of being refused.
        std::vector<uint8_t> data = ParseBuffer(*setHex, "--hex");
        auto target = definitions.Target(*setText);
        return Runner([target, oidValue, data](Context& context) {
            return RunOidSet(context, *target, oidValue, data);
        });
    });

    CLI::App* method = AddCommand(*oid, "method", "Invoke an OID method and show its output",
                                  "ovixctl oid method 3 0xFF4F0002 2 --hex 01020304");
    auto methodOid = Slot();
    auto methodId = Slot();
    auto methodHex = Slot();
    auto outputLength = Slot();
    auto methodText = AddInterfaceArgument(method);
    method->add_option("OID", *methodOid, oidHelp)->required()->type_name("");
    method->add_option("METHOD", *methodId, "the method identifier, 0..4294967295")
        ->required()
        ->type_name("");
    method->add_option("--hex", *methodHex, "the input as hex bytes")->type_name("BYTES");
    method->add_option("--output-length", *outputLength,
                       "the output's room in bytes (0..1048576, 256)")
        ->type_name("N");
    definitions.Add(method, [&definitions, methodText, methodOid, methodId, methodHex,
                             outputLength] {
        const DWORD oidValue = ParseOid(*methodOid, "OID");
        const DWORD id = static_cast<DWORD>(ParseUnsigned(*methodId, UINT32_MAX, "METHOD"));
        const std::vector<uint8_t> input = ParseBuffer(*methodHex, "--hex");
        // Input and output have separate sizes here, so unlike query a long --hex does not enlarge
        // the output room; it stays at 256 unless --output-length says otherwise.
        const DWORD output = static_cast<DWORD>(
            outputLength->empty() ? kDefaultOidLength
                                  : ParseUnsigned(*outputLength, kMaxBufferBytes, "--output-length"));
        auto target = definitions.Target(*methodText);
        return Runner([target, oidValue, id, input, output](Context& context) {
            return RunOidMethod(context, *target, oidValue, id, input, output);
        });
    });

    definitions.Add(AddCommand(*oid, "list", "List the OID names ovixctl knows", "ovixctl oid list"),
                    [] { return Runner([](Context& context) { return RunOidList(context); }); });
}

// Declared ahead because the calls form a circle: the watch maker parses its --during lines with
// this function, which builds a Parser, whose constructor calls DefineWatch.
bool ParseRunCommand(const std::string& line, std::vector<Command>& commands, bool inWatch);

void DefineWatch(CLI::App& app, Definitions& definitions) {
    CLI::App* watch = AddCommand(
        app, "watch",
        "Show the driver's notifications as they arrive, one line each (time, class, interface, "
        "the decoded body), then a summary on stderr. Runs until --count or --seconds is "
        "reached, or Ctrl-C. -r reads a capture file back instead",
        "ovixctl run \"capture on Ethernet\" \"watch -c 10 -w capture.pcapng\"\n"
        "  ovixctl run \"capture on 1\" \"watch --class capture --during 'send 1 --file f.bin'\"\n"
        "  ovixctl watch -r capture.pcapng -tttt");
    auto count = Slot();
    auto seconds = Slot();
    auto mask = Slot();
    auto classes = Slot<std::vector<std::string>>();
    auto interfaces = Slot<std::vector<std::string>>();
    auto hexDump = Slot<bool>();
    auto frameHex = Slot<int>();
    auto timeStamps = Slot<int>();
    auto numeric = Slot<bool>();
    auto write = Slot();
    auto read = Slot();
    auto during = Slot<std::vector<std::string>>();
    watch->add_option("-c,--count", *count, "stop after N messages shown (1..4294967295)")
        ->type_name("N");
    watch->add_option("--seconds", *seconds, "stop after S seconds (fractions allowed, at most 86400)")
        ->type_name("S");
    watch->add_option("--class", *classes,
                      "show only these classes: statistics, link, capture, alert or numbers, "
                      "comma-separated; chosen here, not by the driver")
        ->type_name("LIST")
        ->delimiter(',');
    watch->add_option("-i,--interface", *interfaces,
                      "show only the messages about this interface (repeatable, or "
                      "comma-separated)")
        ->type_name("INTERFACE")
        ->delimiter(',');
    watch->add_option("--mask", *mask,
                      "the registration mask, 1..0xffffffff (all bits); the driver sends every "
                      "class whatever the mask: it is not a filter, --class is")
        ->type_name("N");
    watch->add_flag("-x", *frameHex,
                    "add each captured frame in hex, without its Ethernet header; -xx with it");
    watch->add_flag("--hex-dump", *hexDump, "add each message's bytes in hex, header and all");
    watch->add_flag("-t", *timeStamps,
                    "-t no time, -tt seconds since 1970, -ttt since the previous line, -tttt "
                    "date and time of day, -ttttt since the first line");
    watch->add_flag("-n", *numeric, "addresses as numbers (ovixctl never resolves them)");
    watch->add_option("-w,--write", *write,
                      "save every message: pcapng (frames on their interfaces, the rest on a "
                      "USER0 interface), or pcap (frames only) when FILE ends in .pcap; - for "
                      "standard output")
        ->type_name("FILE");
    watch->add_option("-r,--read", *read,
                      "print the messages of a capture file (pcapng or pcap) instead of the "
                      "driver's; needs no driver")
        ->type_name("FILE");
    watch->add_option("--during", *during,
                      "run COMMAND while watching (repeatable, in order); without --count or "
                      "--seconds the watch ends 0.5 s after the last")
        ->type_name("COMMAND");
    definitions.Add(watch, [&definitions, count, seconds, mask, classes, interfaces, hexDump,
                            frameHex, timeStamps, numeric, write, read, during] {
        (void)numeric;  // kept alive for the parser: -n changes nothing, ovixctl never resolves
        WatchOptions options;
        if (!count->empty()) options.count = ParsePositive(*count, UINT32_MAX, "--count");
        if (!seconds->empty()) options.seconds = ParseSeconds(*seconds, "--seconds");
        if (!mask->empty()) {
            options.mask = static_cast<DWORD>(ParsePositive(*mask, UINT32_MAX, "--mask"));
        }
        for (const std::string& text : *classes) {
            options.classes.push_back(ParseMessageClass(text, "--class"));
        }
        if (*frameHex > 2) throw UsageError("-x goes at most twice (-xx)");
        if (*timeStamps > 5) throw UsageError("-t goes at most five times (-ttttt)");
        options.frameHex = *frameHex;
        options.timeStamps = static_cast<TimeStamps>(*timeStamps);
        options.hexDump = *hexDump;
        if (!write->empty()) CheckCaptureFileName(*write, "-w");
        options.writePath = *write;
        definitions.capturesToStandardOutput = *write == kStandardOutputPath;
        options.readPath = *read;
        definitions.needsDriver = read->empty();
        if (!read->empty() && (!interfaces->empty() || !during->empty() || !seconds->empty())) {
            throw UsageError("-r reads a file: -i, --during and --seconds go with the driver");
        }
        for (const std::string& text : *interfaces) {
            options.interfaces.push_back(definitions.Target(text));
        }
        for (const std::string& line : *during) {
            ParseRunCommand(line, options.during, true);
            for (const auto& target : options.during.back().targets) {
                definitions.targets.push_back(target);
            }
        }
        return Runner([options](Context& context) { return RunWatch(context, options); });
    });
}

void DefineMaintenance(CLI::App& app, Definitions& definitions) {
    definitions.Add(
        AddCommand(app, "repair",
                   "Reinstall the driver with its installer (uninstall first when the service "
                   "exists); each run may take up to 90 s",
                   "ovixctl repair"),
        [] { return Runner([](Context& context) { return RunRepair(context); }); });
    definitions.Add(
        AddCommand(app, "bindctl",
                   "Check that the bind-control library is in the system directory, and install "
                   "a verified copy when it is missing",
                   "ovixctl bindctl"),
        [] { return Runner([](Context& context) { return RunBindControl(context); }); });
}

std::string Footer() {
    return std::string("\n") + DriverEnvironmentDescription() +
           "\n\nINTERFACE is a name, an index from 'ovixctl interfaces', a GUID "
           "({xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, braces optional) or its unique start. "
           "Numbers are decimal or 0x hexadecimal; keywords take any case.\n"
           "With --json every command prints one JSON object per line (watch: one per "
           "message, then a summary).\n'ovixctl COMMAND --help' shows a command's options and "
           "an example.\nA link to ovixctl in Wireshark's extcap folder lists the driver's interfaces "
           "there (--extcap-interfaces and the other extcap calls); ovixctl(1) says more.\n\n"
           "Exit codes:\n" +
           ExitCodeTable();
}

// How far apart two words are: insertions, deletions, substitutions.
size_t EditDistance(const std::string& a, const std::string& b) {
    // One row of the Levenshtein table is enough. After step i, row[j] is the distance between the
    // first i letters of a and the first j of b. The start row is 0, 1, 2, ..., the cost of
    // building b's beginning from nothing.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] has to be saved before it is overwritten: it is the diagonal
            // neighbour for the next j. For "ab" and "ac" the row goes 0 1 2, then 1 0 1, then 2 1
            // 1, so the distance is 1.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean 'interfaces'?)" for a word close to one of `names`, else "".
std::string Suggestion(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // Starting at 3 means that only names at most two edits away are offered, unless the word is
    // the beginning of a name.
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        const size_t distance = EditDistance(Lower(word), name);
        const bool prefix = word.size() >= 2 && name.compare(0, word.size(), Lower(word)) == 0;
        // A beginning of two letters or more counts as distance 1, so "inter" finds "interfaces"
        // although five letters are missing. It beats an earlier name two edits away but not one
        // that is already at 1, and of two such names the first wins. Only the word is lowered, so
        // the names must be lower case.
        if (distance < bestDistance || (prefix && bestDistance > 1)) {
            best = name;
            bestDistance = prefix ? 1 : distance;
        }
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The empty filter makes CLI11 return all subcommands; called without an argument it would
    // return only the parsed ones.
    for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
    return names;
}

std::string CommandPath(const CLI::App* app) {
    std::string path;
    // The loop stops at the app without a parent, so "ovixctl" is left out: query gives "oid
    // query", and the top level gives an empty string. Callers use that emptiness to tell the top
    // level apart.
    for (; app && app->get_parent(); app = app->get_parent()) {
        path = app->get_name() + (path.empty() ? "" : " " + path);
    }
    return path;
}

// The subcommand furthest down that the words reached.
CLI::App* DeepestParsed(CLI::App& app) {
    // Goes down one level for each parsed subcommand and ends at the app itself when none was
    // parsed, so the result is never null. Error messages use it to pick the usage line that fits
    // how far the words got.
    for (CLI::App* command : app.get_subcommands({})) {
        if (command->parsed()) return DeepestParsed(*command);
    }
    return &app;
}

// "ovixctl oid query [OPTIONS] INTERFACE OID", from the help CLI11 writes.
std::string UsageLine(const CLI::App* app) {
    const std::string help = app->help();
    const size_t start = help.find("Usage: ");
    if (start == std::string::npos) return "";
    const size_t end = help.find('\n', start);
    // The 7 is the length of "Usage: ". For query the text is then "query [OPTIONS] ..."; the name
    // is cut off below and "ovixctl oid query" put in its place. If the name is not found, the
    // whole text is kept after the path.
    std::string usage = help.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
    // CLI11 names a nested command alone; give the whole path.
    const size_t name = usage.find(app->get_name());
    if (name != std::string::npos) usage = usage.substr(name + app->get_name().size());
    const std::string path = CommandPath(app);
    return "ovixctl" + (path.empty() ? "" : " " + path) + usage;
}

// For errors found while parsing, where the command is known. MakeCommand adds the same two fields
// to errors thrown by a maker.
[[noreturn]] void ThrowInContext(const std::string& message, CLI::App* app) {
    UsageError error(message);
    error.command = CommandPath(app);
    error.usage = UsageLine(app);
    throw error;
}

// The words of one line of a run, split as a shell would: blanks separate, '...' and "..."
// quote (a backslash escapes a quote inside "..."). An unclosed quote is an error.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from `word` because a word can be empty: '' sets it without adding a letter and
    // so yields an empty argument, while several blanks in a row yield nothing.
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        // A quote does not end the word, so a"b c"d is the single word ab cd. Outside quotes and
        // inside '...' a backslash is an ordinary character, which keeps Windows paths whole.
        if (c != '\'' && c != '"') {
            word += c;
            continue;
        }
        size_t j = i + 1;
        for (; j < line.size() && line[j] != c; ++j) {
            // Steps over the backslash so that the next line adds the quote, and the loop's own
            // ++j then passes it without seeing an end: "a\"b" gives a"b. Before any other
            // character the backslash stays.
            if (c == '"' && line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '"') ++j;
            word += line[j];
        }
        if (j == line.size()) {
            throw UsageError(std::string("unclosed ") + c + " quote in '" + EscapeControl(line) + "'");
        }
        // Leaves i on the closing quote, which the outer loop's ++i then skips.
        i = j;
    }
    // The last word has no blank after it to push it.
    if (inWord) words.push_back(word);
    return words;
}

// A fresh parser for one command line; `top` is false inside a run.
struct Parser {
    explicit Parser(bool top) {
        app.description("ovixctl: drive the quarnfd network filter driver through quarnfdapi.");
        // Zero subcommands are let through so that --version can stand alone and so that Parse can
        // report a missing command with its own list of names.
        app.require_subcommand(0, 1);
        app.add_flag("--json", output.json, "machine-readable output, one JSON object per line");
        app.add_flag("-q,--quiet", output.quiet,
                     "results only: no confirmations of what was done, no '> COMMAND' lines");
        app.add_flag("-v,--verbose", output.verbose,
                     "announce every command; show each message's sequence and driver time");
        // Left out inside a run, where `version` then stays false and a line without a command is
        // refused.
        if (top) app.add_flag("--version", version, "print the versions of ovixctl and the library");
        DefineInformation(app, definitions);
        DefineInterfaceControl(app, definitions);
        DefineOid(app, definitions);
        DefineWatch(app, definitions);
        DefineMaintenance(app, definitions);
        if (top) {
            run = AddCommand(
                app, "run",
                "Run several commands in one invocation, in order, stopping at the first that "
                "fails; '-' reads them from standard input, one per line (# starts a comment)",
                "ovixctl run \"block Ethernet\" interfaces \"watch --count 5\"");
            // For the help only: Parse takes the words after run before CLI11 sees them.
            run->add_option("COMMAND", runWords,
                            "one quoted command line each, or '-' to read them from standard "
                            "input; --json, -q and -v may come among them")
                ->type_name("");
        }
        // Set last: subcommands made before it would repeat it in their own help.
        app.footer(Footer());
        // Walks the tree as it stands, so it has to come after every command has been added.
        AllowGlobalOptionsAfter(app);
    }

    // The global flags may also come after a subcommand, at any depth.
    static void AllowGlobalOptionsAfter(CLI::App& parent) {
        for (CLI::App* command : parent.get_subcommands({})) {
            command->fallthrough();
            AllowGlobalOptionsAfter(*command);
        }
    }

    // Parses the words of one command line; false when they only asked for help (printed).
    // Every word after `run` is a command line of its own, even one that starts with '-'.
    bool Parse(std::vector<std::string> words) {
        // Null inside a run, where the words need no such split. At the top level this keeps CLI11
        // from reading the options of the inner command lines as its own.
        if (run) {
            const auto first = std::find_if(words.begin(), words.end(), [](const std::string& word) {
                return word.size() < 2 || word[0] != '-';
            });
            // The first word that is not an option must be run itself, so `echo run` is left
            // alone. From `--json run a b` the words a and b move to runWords, and CLI11 gets
            // `--json run`.
            if (first != words.end() && *first == "run") {
                runWords.assign(first + 1, words.end());
                // Help is for run only when it is the sole word after it, and then stays for CLI11
                // to answer. Among other words it is a command line like the rest.
                const bool help = runWords.size() == 1 && (runWords[0] == "--help" || runWords[0] == "-h");
                words.erase(help ? first + 2 : first + 1, words.end());
            }
        }
        const bool help = std::find(words.begin(), words.end(), "--help") != words.end() ||
                          std::find(words.begin(), words.end(), "-h") != words.end();
        // Skipped when help is asked for, so that CLI11 can answer `oid --help` or `--help`
        // without a complete command.
        if (!help) CheckCommandNames(words);
        try {
            std::reverse(words.begin(), words.end());  // CLI11 takes them last first
            app.parse(words);
        } catch (const CLI::CallForHelp& request) {
            // CallForHelp and ExtrasError are both kinds of ParseError, so their handlers must
            // stand before the general one or they would never be reached.
            app.exit(request, std::cout, std::cerr);
            return false;
        } catch (const CLI::ExtrasError&) {
            CLI::App* where = DeepestParsed(app);
            // In the order given, with a hint for a mistyped option. Extras fall through to
            // the top.
            const std::vector<std::string> extras = app.remaining(true);
            std::string message = "not expected: " + Joined(extras);
            for (const std::string& extra : extras) {
                // Only the first unexpected word that looks like an option gets a hint. The names
                // come from the command and from the top level, since global flags are accepted in
                // both places; `watch --cuont 5` is two edits from --count and suggests it.
                if (extra.size() < 2 || extra[0] != '-') continue;
                std::vector<std::string> names;
                for (const CLI::App* level : {where, static_cast<CLI::App*>(&app)}) {
                    for (const CLI::Option* option : level->get_options()) {
                        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
                    }
                }
                message += Suggestion(extra, names);
                break;
            }
            ThrowInContext(message, where);
        } catch (const CLI::ParseError& error) {
            std::string message = error.what();
            // Keeps the message on one line.
            std::replace(message.begin(), message.end(), '\n', ' ');
            ThrowInContext(message, DeepestParsed(app));
        }
        // Words that end at a level which still has subcommands are incomplete: `oid` alone gives
        // "oid needs one of: query set method list". --version is exempt, as it needs no command.
        if (!version && !DeepestParsed(app)->get_subcommands({}).empty() &&
            !(run && run->parsed())) {
            CLI::App* where = DeepestParsed(app);
            ThrowInContext((where == &app ? std::string("a command is required: ")
                                          : CommandPath(where) + " needs one of: ") +
                               Joined(SubcommandNames(*where)),
                           where);
        }
        return true;
    }

    // Each word where a command is expected must name one, at every level.
    void CheckCommandNames(const std::vector<std::string>& words) {
        CLI::App* level = &app;
        for (const std::string& word : words) {
            // Options are passed over without looking for a value, which works because the levels
            // that have subcommands declare only flags. An option with a value at such a level
            // would have its value taken for a command name.
            if (word.size() > 1 && word[0] == '-') continue;
            // A leaf has been reached; what follows are its arguments, which CLI11 checks.
            if (level->get_subcommands({}).empty()) return;
            CLI::App* found = nullptr;
            for (CLI::App* command : level->get_subcommands({})) {
                // The comparison is exact, so "Repair" is unknown, but the hint lowers the word
                // and offers 'repair'.
                if (command->get_name() == word) found = command;
            }
            if (!found) {
                const std::string what = level == &app ? "command" : CommandPath(level) + " request";
                ThrowInContext("unknown " + what + " '" + EscapeControl(word) + "'" +
                                   Suggestion(word, SubcommandNames(*level)),
                               level);
            }
            // The words of run have already been moved to runWords and are checked later, each by
            // a Parser of its own.
            if (found == run) return;
            level = found;
        }
    }

    // The parsed command, with the subcommand's usage on errors of its own values.
    Command MakeCommand(const std::string& text) {
        CLI::App* where = definitions.Parsed();
        try {
            Runner runner = definitions.MakeParsed();
            Command command{text, CommandPath(where), output.json, runner, definitions.targets};
            command.quiet = output.quiet;
            command.capturesToStandardOutput = definitions.capturesToStandardOutput;
            command.needsDriver = definitions.needsDriver;
            return command;
        } catch (UsageError& error) {
            if (error.command.empty()) {
                error.command = CommandPath(where);
                error.usage = UsageLine(where);
            }
            throw;
        }
    }

    // CLI11 holds references to the members below, and the makers hold one to `definitions`, so a
    // Parser has to stay where it was built until its command has been made.
    CLI::App app{"", "ovixctl"};
    Definitions definitions;
    Output output;
    bool version = false;
    CLI::App* run = nullptr;
    std::vector<std::string> runWords;
};

// Parses one command of a run or of a watch's --during. Returns false when it only asked for
// help (printed).
bool ParseRunCommand(const std::string& line, std::vector<Command>& commands, bool inWatch) {
    // A local copy is split first, so an unclosed quote is reported before a Parser is built.
    std::vector<std::string> words = SplitCommandLine(line);
    if (words.empty()) throw UsageError("an empty command");
    // Catches the plain case with a clear message. After a global flag, as in `--json run x`, the
    // check of command names refuses it, because this Parser does not define run.
    if (words.front() == "run") throw UsageError("run cannot contain another run");
    Parser parser(false);
    if (!parser.Parse(words)) return false;
    // The parsed command, not the first word: global flags may come before it. A watch inside a
    // watch would withdraw the outer one's registration.
    if (inWatch && parser.definitions.Parsed()->get_name() == "watch") {
        throw UsageError("--during cannot run a watch");
    }
    // Comes after the watch check so that the maker of a nested watch never runs and its own
    // --during lines are not parsed. The list grows only on success; a throw or a help request
    // leaves it as it was.
    commands.push_back(parser.MakeCommand(line));
    return true;
}

// The commands of `run -`, with their line numbers.
std::vector<std::pair<size_t, std::string>> ReadScript(std::istream& script) {
    std::vector<std::pair<size_t, std::string>> lines;
    std::string line;
    // Every line is counted, also the blank and comment lines that are skipped, so the number in
    // an error message matches the one an editor shows.
    for (size_t number = 1; std::getline(script, line); ++number) {
        // getline removes only the line feed, so a script with CRLF line ends would otherwise
        // leave a carriage return in the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        // Only a # that comes first on the line makes a comment; later ones belong to the command,
        // as in `echo a #b`.
        if (start == std::string::npos || line[start] == '#') continue;
        lines.push_back({number, line.substr(start)});
    }
    return lines;
}

}  // namespace

// Expects argv[0] to be the program name, so argc must be at least 1. When help was printed, the
// result has no commands and `version` is false, which tells the caller that nothing is left to
// do. `script` is read only for `run -`.
Invocation ParseInvocation(int argc, char** argv, std::istream& script) {
    Parser parser(true);
    const std::vector<std::string> words(argv + 1, argv + argc);
    Invocation invocation;
    if (!parser.Parse(words)) return invocation;
    invocation.output = parser.output;
    if (parser.version) {
        invocation.version = true;
        return invocation;
    }
    if (!parser.run->parsed()) {
        // A single command takes the same path as a line of a run, but its text is the joined
        // words, since the shell has already removed the quotes.
        invocation.commands.push_back(parser.MakeCommand(Joined(words)));
        return invocation;
    }
    // run takes every word after it as a command; the global flags may still come among them.
    std::vector<std::pair<size_t, std::string>> lines;
    bool fromScript = false;
    for (const std::string& word : parser.runWords) {
        // Flags found here add to those given before run and hold for the whole invocation,
        // wherever they stand among the commands.
        if (word == "--json") {
            invocation.output.json = true;
        } else if (word == "-q" || word == "--quiet") {
            invocation.output.quiet = true;
        } else if (word == "-v" || word == "--verbose") {
            invocation.output.verbose = true;
        } else if (word == "-" && lines.empty() && !fromScript) {
            fromScript = true;
        } else {
            // Line number 0 marks a command from the command line. A "-" after another command or
            // a second "-" also lands here: `run - -` then fails below as a mix, and `run version
            // -` fails as an unknown command.
            lines.push_back({0, word});
        }
    }
    if (fromScript) {
        if (!lines.empty()) throw UsageError("run - reads every command from standard input");
        // The script is read to its end before any line is parsed, so commands typed at a terminal
        // do nothing until the input is closed.
        lines = ReadScript(script);
    }
    // Also reached when a script holds only blank lines and comments, so an empty script is an
    // error and not a silent success.
    if (lines.empty()) ThrowInContext("needs at least one COMMAND, or '-' to read them", parser.run);
    for (const auto& [number, line] : lines) {
        try {
            if (!ParseRunCommand(line, invocation.commands, false)) {
                // One line that asks for help cancels the whole run: the commands parsed before it
                // are dropped, so none of them is carried out.
                invocation.commands.clear();
                return invocation;
            }
        } catch (UsageError& error) {
            if (number != 0) {
                // Builds a new error because the line number has to go into the text, and carries
                // over the command and usage, which the constructor does not set. Errors from the
                // command line are passed on unchanged.
                UsageError located("line " + std::to_string(number) + ": " + error.what());
                located.command = error.command;
                located.usage = error.usage;
                throw located;
            }
            throw;
        }
    }
    return invocation;
}

}  // namespace ovixctl
