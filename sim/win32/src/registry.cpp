// The registry under HKEY_LOCAL_MACHINE: keys with values and the rights a caller is granted,
// and open keys behind HKEY values of their own.
#include "machine_internal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace sim::detail {
namespace {

// These bits choose a registry view and are not rights, so OpenLocked masks them out before it
// compares rights. Both views reach the same tree here.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr REGSAM kEveryRight = 0xFFFFFFFFu;

struct RegistryValue {
    DWORD type;
    std::string bytes;
};

// The tree and the open-key table share ownership of a key, so a value set after a key was opened
// is seen through the HKEY already held.
struct RegistryKey {
    REGSAM granted = kEveryRight;
    std::map<std::u16string, std::shared_ptr<RegistryKey>> subKeys;  // by folded name
    std::map<std::u16string, RegistryValue> values;                  // by folded name
};

struct Registry {
    std::shared_ptr<RegistryKey> localMachine = std::make_shared<RegistryKey>();
    std::map<HKEY, std::shared_ptr<RegistryKey>> openKeys;
    // Each successful open takes the next value in steps of 4 (0x1000, then 0x1004), and closing
    // gives none back, so a closed HKEY does not come to name a later key.
    uintptr_t nextKeyValue = 0x1000;
    std::vector<RegistryOpen> opens;
};

using Keys = MachinePart<Registry>;

const bool registered = (RegisterResetHook(&Keys::Reset), true);

// Splits a path at backslashes into folded names and drops empty parts, so "Software\\App\" gives
// two names. An empty path gives none, which makes FindKeyLocked return its starting key.
std::vector<std::u16string> KeyNames(const std::u16string& path) {
    std::vector<std::u16string> names;
    size_t start = 0;
    // The last name ends at path.size(), which puts start one past it and ends the loop: for "A\B"
    // start goes 0, 2, 4.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        if (end > start) names.push_back(FoldCase(path.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

// The key below `from`, made with every missing parent when `create` is set. Keys::Lock() held.
std::shared_ptr<RegistryKey> FindKeyLocked(std::shared_ptr<RegistryKey> from,
                                           const std::u16string& path, bool create) {
    for (const std::u16string& name : KeyNames(path)) {
        auto found = from->subKeys.find(name);
        if (found == from->subKeys.end()) {
            if (!create) return nullptr;
            found = from->subKeys.emplace(name, std::make_shared<RegistryKey>()).first;
        }
        from = found->second;
    }
    return from;
}

// The key an HKEY stands for: HKEY_LOCAL_MACHINE or one opened earlier. Keys::Lock() held.
std::shared_ptr<RegistryKey> KeyOfLocked(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return Keys::Get().localMachine;
    auto found = Keys::Get().openKeys.find(key);
    return found == Keys::Get().openKeys.end() ? nullptr : found->second;
}

// Keys::Lock() held. The order of the checks decides which error a caller sees: a missing key is
// reported before a refused right. Opening the same key twice gives two HKEYs, and each needs its
// own close.
LSTATUS OpenLocked(HKEY key, LPCWSTR subKey, REGSAM desired, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> from = KeyOfLocked(key);
    if (!from) return ERROR_INVALID_HANDLE;
    std::shared_ptr<RegistryKey> found = FindKeyLocked(from, FromWide(subKey), false);
    if (!found) return ERROR_FILE_NOT_FOUND;
    // Access is refused if any requested right is left after removing the granted ones. With
    // KEY_READ granted, KEY_READ | KEY_WOW64_64KEY leaves 0 and opens, while KEY_READ |
    // KEY_SET_VALUE leaves KEY_SET_VALUE and fails. Only the final key's mask counts, not those of
    // its parents.
    if ((desired & ~kViewFlags & ~found->granted) != 0) return ERROR_ACCESS_DENIED;
    HKEY opened = reinterpret_cast<HKEY>(Keys::Get().nextKeyValue);
    Keys::Get().nextKeyValue += 4;
    Keys::Get().openKeys.emplace(opened, found);
    *result = opened;
    return ERROR_SUCCESS;
}

// Keys::Lock() held. Makes missing keys on the way, so the result is never null.
std::shared_ptr<RegistryKey> KeyForTest(const std::u16string& keyPath) {
    return FindKeyLocked(Keys::Get().localMachine, keyPath, true);
}

}  // namespace

size_t OpenRegistryKeyCount() {
    std::lock_guard<std::mutex> hold(Keys::Lock());
    return Keys::Get().openKeys.size();
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void CreateRegistryKey(const std::u16string& keyPath) {
    std::lock_guard<std::mutex> hold(Keys::Lock());
    KeyForTest(keyPath);
}

void SetRegistryValue(const std::u16string& keyPath, const std::u16string& valueName, DWORD type,
                      const std::string& bytes) {
    std::lock_guard<std::mutex> hold(Keys::Lock());
    KeyForTest(keyPath)->values[FoldCase(valueName)] = RegistryValue{type, bytes};
}

void SetRegistryString(const std::u16string& keyPath, const std::u16string& valueName,
                       const std::u16string& text) {
    // The stored bytes include the terminator, which c_str() guarantees: "ab" is stored as 6
    // bytes.
    std::string bytes(reinterpret_cast<const char*>(text.c_str()),
                      (text.size() + 1) * sizeof(char16_t));
    // SetRegistryValue takes the lock itself; holding it here too would lock a non-recursive mutex
    // twice.
    SetRegistryValue(keyPath, valueName, REG_SZ, bytes);
}

// Rights are checked only on opening, so keys already open keep working, and subkeys keep their
// own masks.
void SetRegistryKeyAccess(const std::u16string& keyPath, REGSAM granted) {
    std::lock_guard<std::mutex> hold(Keys::Lock());
    KeyForTest(keyPath)->granted = granted;
}

std::vector<RegistryOpen> RegistryOpens() {
    std::lock_guard<std::mutex> hold(Keys::Lock());
    return Keys::Get().opens;
}

}  // namespace sim

using namespace sim::detail;

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                             PHKEY result) {
    // Null until the key is open, so that a failed open leaves no handle to close.
    if (result != nullptr) *result = nullptr;
    if (ShouldFail("RegOpenKeyExW")) return static_cast<LSTATUS>(GetLastError());
    std::lock_guard<std::mutex> hold(Keys::Lock());
    LSTATUS status = OpenLocked(key, subKey, desired, result);
    // Failed opens are recorded too, with their status; one that ShouldFail stopped above is not.
    Keys::Get().opens.push_back(sim::RegistryOpen{FromWide(subKey), options, desired, status});
    return status;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD dataSize) {
    if (ShouldFail("RegQueryValueExW")) return static_cast<LSTATUS>(GetLastError());
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> hold(Keys::Lock());
    std::shared_ptr<RegistryKey> found = KeyOfLocked(key);
    if (!found) return ERROR_INVALID_HANDLE;
    auto value = found->values.find(FoldCase(FromWide(valueName)));
    if (value == found->values.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->second.type;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(value->second.bytes.size());
    // Compared before the caller's size is overwritten. A 4-byte buffer for a 6-byte value gets
    // ERROR_MORE_DATA, a size of 6 and no data.
    bool fits = *dataSize >= size;
    *dataSize = size;
    if (data == nullptr) return ERROR_SUCCESS;
    if (!fits) return ERROR_MORE_DATA;
    memcpy(data, value->second.bytes.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    if (ShouldFail("RegCloseKey")) return static_cast<LSTATUS>(GetLastError());
    std::lock_guard<std::mutex> hold(Keys::Lock());
    // Only the table's reference goes; the key and its values stay in the tree.
    if (Keys::Get().openKeys.erase(key) == 0) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}
