#include "commands.h"

#include <cstdio>
#include <cstring>

#include "oids.h"
#include "report.h"
#include "values.h"

namespace ovixctl {
namespace {

Report InterfaceReport(const char* command, const GUID& guid) {
    Report report;
    report.command = command;
    report.subject = FormatGuid(guid);
    report.fields["interface"] = report.subject;
    return report;
}

std::string FormatMac(const BYTE* mac) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string FormatFlags(DWORD flags) {
    std::string text;
    auto add = [&text](const char* word) { text += text.empty() ? word : std::string(",") + word; };
    if (flags & OVIX_INTERFACE_BLOCKED) add("blocked");
    if (flags & OVIX_INTERFACE_COUNTERMEASURES) add("countermeasures");
    if (flags & OVIX_INTERFACE_CAPTURING) add("capturing");
    const DWORD known =
        OVIX_INTERFACE_BLOCKED | OVIX_INTERFACE_COUNTERMEASURES | OVIX_INTERFACE_CAPTURING;
    if (flags & ~known) add(FormatHex(flags & ~known, 8).c_str());
    return text.empty() ? "-" : text;
}

// The name field is the driver's; it is only trusted up to its own size.
std::string FriendlyName(const OVIX_INTERFACE_INFO& info) {
    return std::string(info.FriendlyName, strnlen(info.FriendlyName, sizeof info.FriendlyName));
}

void AddHexDump(Report& report, const uint8_t* data, size_t length) {
    for (std::string& line : HexDump(data, length)) report.lines.push_back("  " + line);
}

}  // namespace

bool OpenHandle(Context& context, Report& report, void*& handle) {
    std::string failedCall;
    report.status = context.session.OpenHandle(handle, failedCall);
    if (report.status == 0) return true;
    report.details.push_back(failedCall + " failed: the driver cannot be reached");
    return false;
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
    return Emit(report, context.json);
}

int RunInterfaces(Context& context) {
    Report report;
    report.command = "interfaces";
    void* handle = nullptr;
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    if (OpenHandle(context, report, handle)) report.status = context.api.EnumInterfaces(handle, &list);
    if (report.status == 0) {
        Json entries = Json::array();
        char line[200];
        std::snprintf(line, sizeof line, "%-38s  %-24s  %-17s  %5s  %s", "GUID", "NAME", "MAC",
                      "MTU", "FLAGS");
        report.lines.push_back(line);
        for (DWORD i = 0; i < list->Count; ++i) {
            const OVIX_INTERFACE_INFO& info = list->Interfaces[i];
            const std::string guid = FormatGuid(info.InterfaceGuid);
            const std::string name = FriendlyName(info);
            const std::string mac = FormatMac(info.MacAddress);
            entries.push_back({{"guid", guid},
                               {"name", name},
                               {"mac", mac},
                               {"mtu", info.Mtu},
                               {"flags", info.Flags},
                               {"blocked", (info.Flags & OVIX_INTERFACE_BLOCKED) != 0},
                               {"countermeasures",
                                (info.Flags & OVIX_INTERFACE_COUNTERMEASURES) != 0},
                               {"capturing", (info.Flags & OVIX_INTERFACE_CAPTURING) != 0}});
            std::snprintf(line, sizeof line, "%-38s  %-24s  %-17s  %5u  %s", guid.c_str(),
                          name.c_str(), mac.c_str(), static_cast<unsigned>(info.Mtu),
                          FormatFlags(info.Flags).c_str());
            report.lines.push_back(line);
        }
        report.fields["interfaces"] = entries;
        context.api.FreeMemory(list);
    }
    return Emit(report, context.json);
}

int RunEcho(Context& context, const std::string& text) {
    Report report;
    report.command = "echo";
    report.fields["text"] = text;
    report.fields["bytes"] = text.size() + 1;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        std::vector<char> message(text.begin(), text.end());
        message.push_back('\0');
        report.status = context.api.EchoMessage(handle, message.data());
        report.lines.push_back("echoed \"" + text + "\" (" + std::to_string(message.size()) +
                               " bytes with the terminating zero)");
    }
    return Emit(report, context.json);
}

int RunInterfaceSwitch(Context& context, InterfaceSwitch which, GUID guid) {
    struct Form {
        const char* command;
        const char* done;
        decltype(DriverApi::BlockInterface) DriverApi::*call;
    };
    static const Form kForms[] = {
        {"block", "blocked", &DriverApi::BlockInterface},
        {"unblock", "unblocked", &DriverApi::UnblockInterface},
        {"countermeasures on", "countermeasures on for", &DriverApi::EnableCountermeasures},
        {"countermeasures off", "countermeasures off for", &DriverApi::DisableCountermeasures},
    };
    const Form& form = kForms[static_cast<int>(which)];
    Report report = InterfaceReport(form.command, guid);
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        report.status = (context.api.*form.call)(handle, &guid);
        report.lines.push_back(std::string(form.done) + " " + report.subject);
    }
    return Emit(report, context.json);
}

int RunCapture(Context& context, bool on, const GUID* guid, DWORD option) {
    Report report;
    report.command = on ? "capture on" : "capture off";
    report.subject = guid ? FormatGuid(*guid) : "--all";
    report.fields["interface"] = guid ? Json(report.subject) : Json(nullptr);
    report.fields["all"] = guid == nullptr;
    if (on) report.fields["option"] = option;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        GUID target = guid ? *guid : GUID{};
        GUID* argument = guid ? &target : nullptr;
        report.status = on ? context.api.EnablePacketCapture(handle, argument, option)
                           : context.api.DisablePacketCapture(handle, argument);
        std::string line = std::string("capture ") + (on ? "on" : "off") + " for " +
                           (guid ? report.subject : std::string("every interface"));
        if (on) line += ", option " + FormatHex(option, 8);
        report.lines.push_back(line);
    }
    return Emit(report, context.json);
}

int RunIcmpFilter(Context& context, GUID guid, DWORD value) {
    Report report = InterfaceReport("icmp-filter", guid);
    report.fields["value"] = value;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        report.status = context.api.SetIcmpFilter(handle, &guid, value);
        report.lines.push_back("ICMP filter of " + report.subject + " set to " +
                               FormatHex(value, 8));
    }
    return Emit(report, context.json);
}

int RunEtherTypeFilter(Context& context, GUID guid, OVIX_FILTER_TYPE type,
                       std::vector<USHORT> etherTypes) {
    Report report = InterfaceReport("ethertype-filter", guid);
    const char* typeName = type == OVIX_FILTER_TYPE_ALLOW ? "allow" : "block";
    report.fields["type"] = typeName;
    report.fields["ethertypes"] = etherTypes;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        report.status = context.api.SetEtherTypeFilter(
            handle, &guid, static_cast<USHORT>(etherTypes.size()),
            etherTypes.empty() ? nullptr : etherTypes.data(), type);
        std::string line = "EtherType filter of " + report.subject + ": " + typeName;
        for (USHORT etherType : etherTypes) line += " " + FormatHex(etherType, 4);
        if (etherTypes.empty()) line += " (no EtherTypes)";
        report.lines.push_back(line);
    }
    return Emit(report, context.json);
}

int RunSend(Context& context, GUID guid, std::vector<uint8_t> packet, uintptr_t sendContext) {
    Report report = InterfaceReport("send", guid);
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
        report.lines.push_back("sent " + std::to_string(packet.size()) + " bytes on " +
                               report.subject + ", context " +
                               std::to_string(static_cast<uint64_t>(sendContext)));
    }
    return Emit(report, context.json);
}

namespace {

Report OidReport(const char* command, const GUID& guid, DWORD oid) {
    Report report = InterfaceReport(command, guid);
    report.subject += " " + FormatOid(oid);
    report.fields["oid"] = oid;
    const char* name = OidName(oid);
    report.fields["oidName"] = name ? Json(name) : Json(nullptr);
    return report;
}

// After a short buffer the driver's counts say how much to ask for.
void AddRetryHint(Report& report, const char* option, DWORD needed, DWORD length) {
    if (needed > length) {
        report.details.push_back(std::string("the driver needs ") + std::to_string(needed) +
                               " bytes: try " + option + " " + std::to_string(needed));
    }
}

}  // namespace

int RunOidQuery(Context& context, GUID guid, DWORD oid, DWORD length,
                const std::vector<uint8_t>& input) {
    Report report = OidReport("oid query", guid, oid);
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        // The library wants a buffer also for a length of 0.
        std::vector<uint8_t> buffer(std::max<DWORD>(length, 1));
        std::copy(input.begin(), input.end(), buffer.begin());
        DWORD written = 0;
        DWORD needed = 0;
        report.status =
            context.api.QueryOid(handle, &guid, oid, length, buffer.data(), &written, &needed);
        const size_t shown = report.status == 0 ? std::min<size_t>(written, length) : 0;
        report.fields["bytesWritten"] = written;
        report.fields["bytesNeeded"] = needed;
        report.fields["data"] = HexString(buffer.data(), shown);
        report.lines.push_back(FormatOid(oid) + " on " + FormatGuid(guid) + ": " +
                               std::to_string(written) + " bytes written, " +
                               std::to_string(needed) + " needed");
        report.details.push_back(report.lines.back());
        AddHexDump(report, buffer.data(), shown);
        AddRetryHint(report, "--length", needed, length);
    }
    return Emit(report, context.json);
}

int RunOidSet(Context& context, GUID guid, DWORD oid, std::vector<uint8_t> data) {
    Report report = OidReport("oid set", guid, oid);
    report.fields["bytes"] = data.size();
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        DWORD read = 0;
        DWORD needed = 0;
        report.status = context.api.SetOid(handle, &guid, oid, static_cast<DWORD>(data.size()),
                                           data.empty() ? nullptr : data.data(), &read, &needed);
        report.fields["bytesRead"] = read;
        report.fields["bytesNeeded"] = needed;
        report.lines.push_back(FormatOid(oid) + " on " + FormatGuid(guid) + ": " +
                               std::to_string(read) + " bytes read, " + std::to_string(needed) +
                               " needed");
        report.details.push_back(report.lines.back());
    }
    return Emit(report, context.json);
}

int RunOidMethod(Context& context, GUID guid, DWORD oid, DWORD methodId,
                 const std::vector<uint8_t>& input, DWORD outputLength) {
    Report report = OidReport("oid method", guid, oid);
    report.fields["methodId"] = methodId;
    void* handle = nullptr;
    if (OpenHandle(context, report, handle)) {
        const DWORD inputLength = static_cast<DWORD>(input.size());
        std::vector<uint8_t> buffer(std::max<size_t>({inputLength, outputLength, 1}));
        std::copy(input.begin(), input.end(), buffer.begin());
        DWORD read = 0;
        DWORD written = 0;
        DWORD needed = 0;
        report.status = context.api.MethodOid(handle, &guid, oid, inputLength, outputLength,
                                              buffer.data(), methodId, &read, &written, &needed);
        const size_t shown = report.status == 0 ? std::min<size_t>(written, outputLength) : 0;
        report.fields["bytesRead"] = read;
        report.fields["bytesWritten"] = written;
        report.fields["bytesNeeded"] = needed;
        report.fields["data"] = HexString(buffer.data(), shown);
        report.lines.push_back(FormatOid(oid) + " method " + std::to_string(methodId) + " on " +
                               FormatGuid(guid) + ": " + std::to_string(read) + " bytes read, " +
                               std::to_string(written) + " written, " + std::to_string(needed) +
                               " needed");
        report.details.push_back(report.lines.back());
        AddHexDump(report, buffer.data(), shown);
        AddRetryHint(report, "--output-length", needed, outputLength);
    }
    return Emit(report, context.json);
}

}  // namespace ovixctl
