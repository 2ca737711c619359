// Security descriptors from the string language: the DACL part ("D:"), with the ACE types,
// rights and trustees a file's descriptor needs. A descriptor is a block the caller frees with
// LocalFree; a file created with one keeps its DACL (filesystem.cpp).
#include "machine_internal.h"

#include <map>
#include <mutex>

namespace sim::detail {
namespace {

// Turns a descriptor string into access entries and hands out the address of a heap block that
// holds them. A table under one lock owns these blocks, keyed by address, and lookups, the count
// and LocalFree go through it. Parsing touches no shared state and finishes before the block is
// entered, so a malformed string leaves the table as it was.
constexpr DWORD kUnknownRevision = 1305;  // ERROR_UNKNOWN_REVISION

struct Descriptor {
    FileSecurity security;
};

// Owns the blocks; erasing an entry destroys the descriptor, and an address not in the map is not
// a live descriptor.
struct Descriptors {
    std::map<const void*, std::unique_ptr<Descriptor>> live;
};

using Table = MachinePart<Descriptors>;

// Runs during static initialisation, so the table's reset is hooked up without an explicit call;
// the comma expression merely supplies a value for the constant.
const bool registered = (RegisterResetHook(&Table::Reset), true);

// Accepts a single name or a hexadecimal mask, not a sequence of names: "FR" is found, "FRFW"
// gives nothing.
std::optional<DWORD> RightsNamed(const std::u16string& text) {
    static const std::map<std::u16string, DWORD> named = {
        {u"FA", FILE_ALL_ACCESS}, {u"FR", 0x00120089u}, {u"FW", 0x00120116u},
        {u"FX", 0x001200A0u},     {u"GA", GENERIC_ALL}, {u"GR", GENERIC_READ},
        {u"GW", GENERIC_WRITE},   {u"GX", GENERIC_EXECUTE}};
    auto found = named.find(text);
    if (found != named.end()) return found->second;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        DWORD value = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            char16_t c = text[i];
            int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                 : -1;
            // Digits sit at positions 2 to 9, so at most eight are taken and the value fits a
            // DWORD. "0x1F" gives 1 * 16 + 15 = 31.
            if (digit < 0 || i > 9) return std::nullopt;
            value = value * 16 + static_cast<DWORD>(digit);
        }
        return value;
    }
    return std::nullopt;
}

// Judges the form only: two capital letters, or a text that begins as a SID does. An empty text
// fails both tests.
bool IsTrustee(const std::u16string& text) {
    if (text.size() == 2) return text[0] >= u'A' && text[0] <= u'Z' && text[1] >= u'A' && text[1] <= u'Z';
    return text.compare(0, 4, u"S-1-") == 0;
}

// Empty fields are kept, because their position carries the meaning. "A;;FA;;;BA" yields six
// fields, the second, fourth and fifth of them empty.
std::vector<std::u16string> Fields(const std::u16string& ace) {
    std::vector<std::u16string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = ace.find(u';', start);
        fields.push_back(ace.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) return fields;
        start = end + 1;
    }
}

// The DACL a "D:flags(ace)(ace)..." string describes; none when it is malformed.
std::optional<FileSecurity> Parse(const std::u16string& text) {
    // Another part's prefix, such as "O:", stops with Misuse, while text without such a prefix is
    // reported as malformed.
    if (text.compare(0, 2, u"D:") != 0) {
        if (text.size() >= 2 && text[1] == u':') Misuse("only the DACL part of a descriptor string is modelled");
        return std::nullopt;
    }
    FileSecurity security;
    security.ownDescriptor = true;
    size_t at = 2;
    // P is recorded, AI and AR are accepted without effect, and anything else before the first
    // parenthesis is malformed. "D:" alone passes and gives a DACL with no entries.
    while (at < text.size() && text[at] != u'(') {
        if (text[at] == u'P') {
            security.protectedDacl = true;
            ++at;
        } else if (text.compare(at, 2, u"AI") == 0 || text.compare(at, 2, u"AR") == 0) {
            at += 2;
        } else {
            return std::nullopt;
        }
    }
    // The entries must follow each other directly; a character between them or an unclosed
    // parenthesis rejects the whole string, not just that entry.
    while (at < text.size()) {
        if (text[at] != u'(') return std::nullopt;
        size_t close = text.find(u')', at);
        if (close == std::u16string::npos) return std::nullopt;
        std::vector<std::u16string> fields = Fields(text.substr(at + 1, close - at - 1));
        // The flags and the two object fields must be empty, so an entry that asks for inheritance
        // is refused rather than quietly simplified.
        if (fields.size() != 6 || (fields[0] != u"A" && fields[0] != u"D") || !fields[1].empty() ||
            !fields[3].empty() || !fields[4].empty() || !IsTrustee(fields[5])) {
            return std::nullopt;
        }
        std::optional<DWORD> rights = RightsNamed(fields[2]);
        if (!rights) return std::nullopt;
        security.entries.push_back(AccessEntry{fields[0] == u"A", *rights, fields[5]});
        at = close + 1;
    }
    return security;
}

}  // namespace

// Returns a copy made under the lock, so the result stays usable after the descriptor is freed.
std::optional<FileSecurity> SecurityOfDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    std::lock_guard<std::mutex> hold(Table::Lock());
    auto found = Table::Get().live.find(descriptor);
    if (found == Table::Get().live.end()) return std::nullopt;
    return found->second->security;
}

size_t SecurityDescriptorCount() {
    std::lock_guard<std::mutex> hold(Table::Lock());
    return Table::Get().live.size();
}

}  // namespace sim::detail

using namespace sim::detail;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR stringDescriptor, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (ShouldFail("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return FALSE;
    if (stringDescriptor == nullptr || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(kUnknownRevision);
        return FALSE;
    }
    // On this and the earlier failures the caller's output variables are left untouched.
    std::optional<sim::FileSecurity> security = Parse(stringDescriptor);
    if (!security) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    auto block = std::make_unique<Descriptor>(Descriptor{*security});
    // A self-relative descriptor's size: its header, the ACL's header and each ACE with its SID.
    ULONG bytes = 20 + 8 + static_cast<ULONG>(security->entries.size()) * 24;
    *descriptor = block.get();
    {
        std::lock_guard<std::mutex> hold(Table::Lock());
        // std::move only casts here; the pointer is emptied by the assignment itself, after
        // block.get() has supplied the key.
        Table::Get().live[block.get()] = std::move(block);
    }
    // Two entries, for example, give 20 + 8 + 2 * 24 = 76 bytes.
    if (size != nullptr) *size = bytes;
    return TRUE;
}

// Erasing the table entry frees the block, so a second call with the same address finds nothing
// and ends in Misuse. Null is accepted and does nothing.
HLOCAL WINAPI LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(Table::Lock());
    if (Table::Get().live.erase(block) == 0) Misuse("LocalFree of a block the machine did not hand out");
    return nullptr;
}
