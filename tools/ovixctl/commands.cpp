#include "commands.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "oids.h"
#include "protocols.h"
#include "report.h"
#include "values.h"

namespace ovixctl {
namespace {

// Common start of the reports about one interface. An interface without a name gets a JSON null
// rather than an empty string, so the field is present either way.
Report InterfaceReport(const char* command, const InterfaceTarget& target) {
    Report report;
    report.command = command;
    report.subject = target.Shown();
    report.fields["interface"] = FormatGuid(target.guid);
    report.fields["interfaceName"] = target.name.empty() ? Json(nullptr) : Json(target.name);
    return report;
}

// Why the demo driver and the real one refuse an interface request, where the status says it.
void ExplainRefusal(Report& report) {
    // A status other than these two, including 0, adds nothing, so callers run this after the
    // driver call without testing the status first.
    if (report.status == 1168) {
        report.details.push_back("no interface has this GUID; ovixctl interfaces lists them");
    } else if (report.status == 65) {
        report.details.push_back("the interface is blocked: unblock it first");
    }
}

// Joins the set flags with commas, so blocked plus capturing gives "blocked,capturing"; no flags
// at all gives "-", which keeps the table column filled.
std::string FormatFlags(DWORD flags) {
    std::string text;
    auto add = [&text](const char* word) { text += text.empty() ? word : std::string(",") + word; };
    if (flags & OVIX_INTERFACE_BLOCKED) add("blocked");
    if (flags & OVIX_INTERFACE_COUNTERMEASURES) add("countermeasures");
    if (flags & OVIX_INTERFACE_CAPTURING) add("capturing");
    const DWORD known =
        OVIX_INTERFACE_BLOCKED | OVIX_INTERFACE_COUNTERMEASURES | OVIX_INTERFACE_CAPTURING;
    // Bits without a word here are shown together as one hex number, so a flag this tool does not
    // know is still visible. A new flag needs both its own line above and its bit in `known`, or
    // it would be printed twice.
    if (flags & ~known) add(FormatHex(flags & ~known, 8).c_str());
    return text.empty() ? "-" : text;
}

void AddHexDump(Report& report, const uint8_t* data, size_t length) {
    for (std::string& line : HexDump(data, length)) report.lines.push_back("  " + line);
}

}  // namespace

// Writes the status into the report itself, so a caller only skips its driver call on false and
// goes on to Emit. The handle belongs to the session, and the commands here do not close it.
bool OpenHandle(Context& context, Report& report, void*& handle) {
    std::string failedCall;
    report.status = context.session.OpenHandle(handle, failedCall);
    if (report.status == 0) return true;
    report.details.push_back(failedCall + " failed: the driver cannot be reached");
    return false;
}

int RunCommand(const Context& context, const Command& command, bool announce) {
    Context own = context;
    own.output.json = context.output.json || command.json;
    own.output.quiet = context.output.quiet || command.quiet;
    if (announce && !own.output.json && !own.output.quiet) {
        std::lock_guard<std::recursive_mutex> hold(OutputLock());
        std::cout << "> " << EscapeControl(command.text) << std::endl;
    }
    return command.run(own);
}

int RunVersion(Context& context) {
    Report report;
    report.command = "version";
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        OVIX_VERSION version{};
        report.status = context.api.GetVersion(handle, &version);
        if (report.status == 0) {
            report.fields["version"] = {
                {"major", version.Major}, {"minor", version.Minor}, {"build", version.Build}};
            report.lines.push_back("quarnfd driver version " + std::to_string(version.Major) + "." +
                                   std::to_string(version.Minor) + "." +
                                   std::to_string(version.Build));
        }
    }
    return Emit(report, context);
}

// When the listing fails it returns early, so the report then has neither a table header nor an
// "interfaces" field, and an error cannot be mistaken for an empty list.
int RunInterfaces(Context& context) {
    Report report;
    report.command = "interfaces";
    std::vector<InterfaceEntry> entries;
    std::string failedCall;
    report.status = ListInterfaces(context, entries, failedCall);
    if (report.status != 0) {
        report.details.push_back(failedCall + " failed");
        return Emit(report, context);
    }
    // Starting from an explicit array keeps the field an empty list, not null, when there are no
    // interfaces.
    Json list = Json::array();
    // The columns before FLAGS take at least 95 characters, which leaves 104 for the flags besides
    // the terminator. A name over 24 characters is not shortened but pushes the later columns
    // right; snprintf cuts a row that would overrun the buffer.
    char line[200];
    std::snprintf(line, sizeof line, "%-2s %-38s  %-24s  %-17s  %5s  %s", "#", "GUID", "NAME",
                  "MAC", "MTU", "FLAGS");
    report.lines.push_back(line);
    for (size_t i = 0; i < entries.size(); ++i) {
        const InterfaceEntry& entry = entries[i];
        const std::string guid = FormatGuid(entry.guid);
        const std::string mac = FormatMac(entry.mac);
        // The JSON entry keeps the raw name and the numeric flags, while the text row below uses
        // the escaped name and the flag words. Both number the interfaces from 1.
        list.push_back({{"index", i + 1},
                        {"guid", guid},
                        {"name", entry.name},
                        {"mac", mac},
                        {"mtu", entry.mtu},
                        {"flags", entry.flags},
                        {"blocked", (entry.flags & OVIX_INTERFACE_BLOCKED) != 0},
                        {"countermeasures", (entry.flags & OVIX_INTERFACE_COUNTERMEASURES) != 0},
                        {"capturing", (entry.flags & OVIX_INTERFACE_CAPTURING) != 0}});
        // The casts make the arguments match %u, which a variadic call does not check or convert.
        std::snprintf(line, sizeof line, "%-2u %-38s  %-24s  %-17s  %5u  %s",
                      static_cast<unsigned>(i + 1), guid.c_str(),
                      EscapeControl(entry.name).c_str(), mac.c_str(),
                      static_cast<unsigned>(entry.mtu), FormatFlags(entry.flags).c_str());
        report.lines.push_back(line);
    }
    report.fields["interfaces"] = list;
    return Emit(report, context);
}

int RunEcho(Context& context, const std::string& text) {
    Report report;
    report.command = "echo";
    // Commands that change or send something set this, as do the filters and oid set; version,
    // interfaces, oid query, oid method and oid list, which exist to show data, leave it alone.
    report.confirmation = true;
    report.fields["text"] = text;
    // Counts the terminating zero, as the message sent below does: "abc" is reported as 4 bytes.
    report.fields["bytes"] = text.size() + 1;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // A writable copy, because `text` is const and the terminator has to be part of the buffer
        // handed over.
        std::vector<char> message(text.begin(), text.end());
        message.push_back('\0');
        report.status = context.api.EchoMessage(handle, message.data());
        report.lines.push_back("echoed \"" + EscapeControl(text) + "\" (" +
                               Counted(message.size(), "byte", "bytes") +
                               " with the terminating zero)");
    }
    return Emit(report, context);
}

int RunInterfaceSwitch(Context& context, InterfaceSwitch which, const InterfaceTarget& target) {
    struct Form {
        const char* command;
        const char* state;  // null for the two without one
        const char* done;
        // Points to a data member of DriverApi that holds the export, so all four exports must
        // share the type of BlockInterface.
        decltype(DriverApi::BlockInterface) DriverApi::*call;
    };
    // The rows are indexed by InterfaceSwitch and must stay in the order of its enumerators:
    // CountermeasuresOff has the value 3 and picks the fourth row, "countermeasures" with state
    // "off". A new enumerator needs a row at the same position.
    static const Form kForms[] = {
        {"block", nullptr, "blocked", &DriverApi::BlockInterface},
        {"unblock", nullptr, "unblocked", &DriverApi::UnblockInterface},
        {"countermeasures", "on", "countermeasures on for", &DriverApi::EnableCountermeasures},
        {"countermeasures", "off", "countermeasures off for", &DriverApi::DisableCountermeasures},
    };
    const Form& form = kForms[static_cast<int>(which)];
    Report report = InterfaceReport(form.command, target);
    report.confirmation = true;
    if (form.state) report.fields["state"] = form.state;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // The call gets the address of a local copy, so the caller's const target stays out of its
        // reach.
        GUID guid = target.guid;
        report.status = (context.api.*form.call)(handle, &guid);
        report.lines.push_back(std::string(form.done) + " " + report.subject);
        ExplainRefusal(report);
    }
    return Emit(report, context);
}

// A null target stands for every interface and is passed on to the driver as a null GUID pointer.
// The report then has a null "interface", "all" set to true and "--all" as its subject.
int RunCapture(Context& context, bool on, const InterfaceTarget* target, DWORD option) {
    Report report = target ? InterfaceReport("capture", *target) : Report{};
    report.command = "capture";
    report.confirmation = true;
    report.fields["state"] = on ? "on" : "off";
    if (!target) {
        report.subject = "--all";
        report.fields["interface"] = nullptr;
    }
    report.fields["all"] = target == nullptr;
    // The option is reported only when capture is turned on, since the call that turns it off
    // takes none.
    if (on) report.fields["option"] = option;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // With no target the zero GUID is only a filler; both calls below then pass nullptr
        // instead of its address.
        GUID guid = target ? target->guid : GUID{};
        report.status = on ? context.api.EnablePacketCapture(handle, target ? &guid : nullptr, option)
                           : context.api.DisablePacketCapture(handle, target ? &guid : nullptr);
        std::string line = std::string("capture ") + (on ? "on" : "off") + " for " +
                           (target ? report.subject : std::string("every interface"));
        if (on) line += ", option " + FormatHex(option, 8);
        report.lines.push_back(line);
        ExplainRefusal(report);
    }
    return Emit(report, context);
}

int RunIcmpFilter(Context& context, const InterfaceTarget& target, DWORD value) {
    Report report = InterfaceReport("icmp-filter", target);
    report.confirmation = true;
    GUID guid = target.guid;
    // JSON carries the value as a number; the text line below shows the same value in hex.
    report.fields["value"] = value;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        report.status = context.api.SetIcmpFilter(handle, &guid, value);
        report.lines.push_back("ICMP filter of " + report.subject + " set to " +
                               FormatHex(value, 8));
        ExplainRefusal(report);
    }
    return Emit(report, context);
}

// Takes the list by value so that it has a buffer of its own to hand to the driver. An empty list
// is passed as count 0 with a null pointer, and the text line says so explicitly.
int RunEtherTypeFilter(Context& context, const InterfaceTarget& target, OVIX_FILTER_TYPE type,
                       std::vector<USHORT> etherTypes) {
    Report report = InterfaceReport("ethertype-filter", target);
    report.confirmation = true;
    GUID guid = target.guid;
    const char* typeName = type == OVIX_FILTER_TYPE_ALLOW ? "allow" : "block";
    report.fields["type"] = typeName;
    report.fields["ethertypes"] = etherTypes;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // The count travels as a USHORT, so callers must keep the list to 65535 entries or fewer.
        report.status = context.api.SetEtherTypeFilter(
            handle, &guid, static_cast<USHORT>(etherTypes.size()),
            etherTypes.empty() ? nullptr : etherTypes.data(), type);
        std::string line = "EtherType filter of " + report.subject + ": " + typeName;
        for (USHORT etherType : etherTypes) line += " " + FormatEtherType(etherType);
        if (etherTypes.empty()) line += " (no EtherTypes)";
        report.lines.push_back(line);
        ExplainRefusal(report);
    }
    return Emit(report, context);
}

// `sendContext` is a number carried in a pointer-sized argument; nothing here dereferences it. It
// is widened to 64 bits for the report, so it prints the same way whatever the pointer size.
int RunSend(Context& context, const InterfaceTarget& target, std::vector<uint8_t> packet,
            uintptr_t sendContext) {
    Report report = InterfaceReport("send", target);
    report.confirmation = true;
    GUID guid = target.guid;
    report.fields["bytes"] = packet.size();
    report.fields["context"] = static_cast<uint64_t>(sendContext);
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // A zero-length packet still needs a valid address.
        uint8_t empty = 0;
        report.status =
            context.api.SendPacket(handle, &guid, reinterpret_cast<void*>(sendContext),
                                   static_cast<DWORD>(packet.size()),
                                   packet.empty() ? &empty : packet.data());
        report.lines.push_back("sent " + Counted(packet.size(), "byte", "bytes") + " on " +
                               report.subject + ", context " +
                               std::to_string(static_cast<uint64_t>(sendContext)));
        ExplainRefusal(report);
        // The size picks the likelier explanation: 13 bytes cannot hold the Ethernet header, while
        // from 14 bytes on the hint gives the whole range, which for an MTU of 1500 ends at 1514.
        if (report.status == 87) {
            report.details.push_back(
                packet.size() < 14 ? "a frame needs at least its 14-byte Ethernet header"
                                   : "the driver takes frames of 14 bytes up to the "
                                     "interface's MTU plus 14 (see ovixctl interfaces)");
        }
    }
    return Emit(report, context);
}

namespace {

Report OidReport(const char* request, const InterfaceTarget& target, DWORD oid) {
    Report report = InterfaceReport("oid", target);
    // Extends the subject InterfaceReport has set, so a message about an OID names the request,
    // the interface and the OID together.
    report.subject = std::string(request) + " " + report.subject + " " + FormatOid(oid);
    report.fields["request"] = request;
    report.fields["oid"] = oid;
    // OidName returns null for a number it has no name for, which has to become a JSON null
    // explicitly.
    const char* name = OidName(oid);
    report.fields["oidName"] = name ? Json(name) : Json(nullptr);
    return report;
}

// After a short buffer the driver's counts say how much to ask for.
void AddRetryHint(Report& report, const char* option, DWORD needed, DWORD length) {
    // Silent unless the driver asked for more than was offered: with a length of 4 and 6 needed,
    // it suggests the option with 6. The status plays no part in the test.
    if (needed > length) {
        report.details.push_back(std::string("the driver needs ") + std::to_string(needed) +
                               " bytes: try " + option + " " + std::to_string(needed));
    }
}

}  // namespace

// The buffer serves both ways: `input` is placed at its start before the call, and the answer is
// read from the same bytes afterwards.
int RunOidQuery(Context& context, const InterfaceTarget& target, DWORD oid, DWORD length,
                const std::vector<uint8_t>& input) {
    Report report = OidReport("query", target, oid);
    GUID guid = target.guid;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // The library wants a buffer also for a length of 0.
        std::vector<uint8_t> buffer(std::max<DWORD>(length, 1));
        // The copy has no bound of its own, so callers must pass an input no longer than `length`.
        std::copy(input.begin(), input.end(), buffer.begin());
        DWORD written = 0;
        DWORD needed = 0;
        report.status =
            context.api.QueryOid(handle, &guid, oid, length, buffer.data(), &written, &needed);
        // Limits what is read back to the buffer's stated length, so a count of 8 for a length of
        // 4 shows 4 bytes. After a failure nothing is shown, because the buffer may still hold the
        // input rather than an answer.
        const size_t shown = report.status == 0 ? std::min<size_t>(written, length) : 0;
        report.fields["bytesWritten"] = written;
        report.fields["bytesNeeded"] = needed;
        report.fields["data"] = HexString(buffer.data(), shown);
        report.lines.push_back(FormatOid(oid) + " on " + target.Shown() + ": " +
                               std::to_string(written) + " bytes written, " +
                               std::to_string(needed) + " needed");
        // Puts the counts among the details as well. This has to come before the value and the hex
        // dump are added, while the counts are still the last line.
        report.details.push_back(report.lines.back());
        const std::string value = DescribeOidValue(oid, buffer.data(), shown);
        if (!value.empty()) report.lines.push_back("  " + value);
        // An empty description means there is no readable form; JSON then has null here, and the
        // bytes are still available in "data" and in the dump.
        report.fields["value"] = value.empty() ? Json(nullptr) : Json(value);
        AddHexDump(report, buffer.data(), shown);
        if (report.status == 50) {
            report.details.push_back("the adapter does not answer this OID");
        }
        AddRetryHint(report, "--length", needed, length);
    }
    return Emit(report, context);
}

// The length is that of the data given, so unlike query and method there is no buffer option to
// suggest; the driver's "needed" count is reported as it is.
int RunOidSet(Context& context, const InterfaceTarget& target, DWORD oid, std::vector<uint8_t> data) {
    Report report = OidReport("set", target, oid);
    report.confirmation = true;
    GUID guid = target.guid;
    report.fields["bytes"] = data.size();
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        DWORD read = 0;
        DWORD needed = 0;
        // Empty data is passed as length 0 with a null pointer, whereas a query always supplies a
        // real buffer.
        report.status = context.api.SetOid(handle, &guid, oid, static_cast<DWORD>(data.size()),
                                           data.empty() ? nullptr : data.data(), &read, &needed);
        report.fields["bytesRead"] = read;
        report.fields["bytesNeeded"] = needed;
        report.lines.push_back(FormatOid(oid) + " on " + target.Shown() + ": " +
                               std::to_string(read) + " bytes read, " + std::to_string(needed) +
                               " needed");
        report.details.push_back(report.lines.back());
    }
    return Emit(report, context);
}

// Input and output share one buffer, so the driver's answer may overwrite the input; `input`
// itself is only copied from.
int RunOidMethod(Context& context, const InterfaceTarget& target, DWORD oid, DWORD methodId,
                 const std::vector<uint8_t>& input, DWORD outputLength) {
    Report report = OidReport("method", target, oid);
    GUID guid = target.guid;
    report.fields["methodId"] = methodId;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        const DWORD inputLength = static_cast<DWORD>(input.size());
        // Large enough for the longer direction and never empty: 12 bytes in and 4 out need 12,
        // and 0 with 0 still gives 1. The copy below therefore always fits.
        std::vector<uint8_t> buffer(std::max<size_t>({inputLength, outputLength, 1}));
        std::copy(input.begin(), input.end(), buffer.begin());
        DWORD read = 0;
        DWORD written = 0;
        DWORD needed = 0;
        report.status = context.api.MethodOid(handle, &guid, oid, inputLength, outputLength,
                                              buffer.data(), methodId, &read, &written, &needed);
        // Bounded by the output length, not the buffer size. With 12 bytes in and 4 out, bytes 5
        // to 12 could be leftover input and must not be shown as output.
        const size_t shown = report.status == 0 ? std::min<size_t>(written, outputLength) : 0;
        report.fields["bytesRead"] = read;
        report.fields["bytesWritten"] = written;
        report.fields["bytesNeeded"] = needed;
        report.fields["data"] = HexString(buffer.data(), shown);
        report.lines.push_back(FormatOid(oid) + " method " + std::to_string(methodId) + " on " +
                               target.Shown() + ": " + std::to_string(read) + " bytes read, " +
                               std::to_string(written) + " written, " + std::to_string(needed) +
                               " needed");
        report.details.push_back(report.lines.back());
        AddHexDump(report, buffer.data(), shown);
        // Compares with the output length because that is what the suggested option changes; a
        // longer input would not help.
        AddRetryHint(report, "--output-length", needed, outputLength);
    }
    return Emit(report, context);
}

// Makes no driver call, so the status keeps the value a new Report starts with, and the list is
// available even where the driver is not.
int RunOidList(Context& context) {
    Report report;
    report.command = "oid";
    report.fields["request"] = "list";
    Json list = Json::array();
    for (const OidEntry& entry : KnownOids()) {
        list.push_back({{"oid", entry.number}, {"name", entry.name}});
        report.lines.push_back(FormatHex(entry.number, 8) + "  " + entry.name);
    }
    report.fields["oids"] = list;
    return Emit(report, context);
}

}  // namespace ovixctl
