/*
 * Fetches the driver's interface list and turns what people type for an interface into a GUID.
 * MakeInterfaceTarget runs first and needs no driver: it only settles whether the text is a whole
 * GUID. ListInterfaces then copies the driver's list into entries of its own, and
 * ResolveInterfaceTargets fills in each target's GUID and name from them. Targets are shared
 * objects, so whoever holds one sees the result.
 */
#include "interfaces.h"

#include <cctype>
#include <cstring>

#include "values.h"

namespace ovixctl {
namespace {

// The 32 hex digits of a GUID as it is written, without braces or dashes.
std::string GuidDigits(const GUID& guid) {
    // Letter case stays as FormatGuid writes it. Matches compares exactly, so that must be the
    // upper case that PrefixDigits produces.
    std::string digits;
    for (char c : FormatGuid(guid)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    return digits;
}

// A GUID prefix as typed, reduced to its digits; empty when it holds anything else.
std::string PrefixDigits(const std::string& text) {
    // "{6b29-f" becomes "6B29F". An opening brace counts only as the first character, and a
    // closing one makes the result empty, as does text made of dashes alone.
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' && i == 0) continue;
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return digits;
}

bool AllDigits(const std::string& text) {
    // At most nine digits, so the value is no more than 999999999 and std::stoul cannot throw. A
    // longer run of digits can still be a GUID prefix.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string Listing(const std::vector<InterfaceEntry>& entries,
                    const std::vector<size_t>& which) {
    std::string text;
    for (size_t i : which) {
        text += "\n  " + std::to_string(i + 1) + "  " + EscapeControl(entries[i].name) + "  " +
                FormatGuid(entries[i].guid);
    }
    return text;
}

// Returns positions in `entries`, counted from 0. The first kind of match that finds something
// wins, so an interface named "2" hides the second interface's index.
std::vector<size_t> Matches(const std::vector<InterfaceEntry>& entries, const std::string& text) {
    std::vector<size_t> found;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (SameIgnoringCase(entries[i].name, text)) found.push_back(i);
    }
    if (!found.empty()) return found;
    if (AllDigits(text)) {
        const unsigned long index = std::stoul(text);
        // With three interfaces "2" gives position 1, while "0" and "7" are out of range and go on
        // to be tried as GUID prefixes.
        if (index >= 1 && index <= entries.size()) return {index - 1};
    }
    const std::string prefix = PrefixDigits(text);
    // An empty prefix would compare equal to every GUID.
    if (prefix.empty()) return found;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (GuidDigits(entries[i].guid).compare(0, prefix.size(), prefix) == 0) found.push_back(i);
    }
    return found;
}

}  // namespace

DWORD ListInterfaces(Context& context, std::vector<InterfaceEntry>& entries,
                     std::string& failedCall) {
    void* handle = nullptr;
    DWORD status = context.session.OpenHandle(handle, failedCall);
    if (status != 0) return status;
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    status = context.api.EnumInterfaces(handle, &list);
    if (status != 0) {
        failedCall = "OvixEnumInterfaces";
        return status;
    }
    // Cleared only once the driver has answered, so a failure leaves the caller's entries as they
    // were.
    entries.clear();
    for (DWORD i = 0; i < list->Count; ++i) {
        const OVIX_INTERFACE_INFO& info = list->Interfaces[i];
        InterfaceEntry entry;
        entry.guid = info.InterfaceGuid;
        // The name field is the driver's; it is only trusted up to its own size.
        entry.name.assign(info.FriendlyName, strnlen(info.FriendlyName, sizeof info.FriendlyName));
        std::memcpy(entry.mac, info.MacAddress, sizeof entry.mac);
        entry.mtu = info.Mtu;
        entry.flags = info.Flags;
        entries.push_back(entry);
    }
    // The list is the library's allocation and goes back through its own export; the entries hold
    // copies and outlive it.
    context.api.FreeMemory(list);
    return 0;
}

// The pointer leads into `entries` and is good only as long as that vector is not changed.
const InterfaceEntry* FindInterface(const std::vector<InterfaceEntry>& entries, const GUID& guid) {
    for (const InterfaceEntry& entry : entries) {
        if (std::memcmp(&entry.guid, &guid, sizeof guid) == 0) return &entry;
    }
    return nullptr;
}

std::string InterfaceTarget::Shown() const {
    return name.empty() ? FormatGuid(guid) : EscapeControl(name);
}

std::shared_ptr<InterfaceTarget> MakeInterfaceTarget(const std::string& text) {
    auto target = std::make_shared<InterfaceTarget>();
    target->text = text;
    try {
        target->guid = ParseGuid(text, "INTERFACE");
        target->isGuid = true;
    } catch (const UsageError&) {
        // Not a whole GUID: a name, an index or a prefix, looked up later.
    }
    return target;
}

// The vector is const but the targets it points to are written. Targets ahead of one that throws
// are already resolved by then.
void ResolveInterfaceTargets(const std::vector<InterfaceEntry>& entries,
                             const InterfaceTargets& targets) {
    std::vector<size_t> everyone;
    for (size_t i = 0; i < entries.size(); ++i) everyone.push_back(i);
    for (const auto& target : targets) {
        if (target->isGuid) {
            const InterfaceEntry* entry = FindInterface(entries, target->guid);
            // A GUID that is not in the list keeps an empty name, and Shown() then falls back to
            // the GUID.
            if (entry) target->name = entry->name;
            continue;
        }
        const std::vector<size_t> found = Matches(entries, target->text);
        const std::string quoted = "INTERFACE '" + EscapeControl(target->text) + "'";
        if (found.empty()) {
            throw UsageError(quoted + " is no interface's name, index or GUID prefix; the " +
                             "interfaces are:" + Listing(entries, everyone));
        }
        if (found.size() > 1) {
            throw UsageError(quoted + " matches " + std::to_string(found.size()) +
                             " interfaces:" + Listing(entries, found));
        }
        target->guid = entries[found.front()].guid;
        target->name = entries[found.front()].name;
    }
}

}  // namespace ovixctl
