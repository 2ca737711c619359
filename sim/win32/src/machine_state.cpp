// The machine's configuration, per-thread redirection, path resolution, the call log and the
// UTC clock.
#include "machine_internal.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim::detail {
namespace {

// The clock stands still at 2024-01-01 12:00 UTC until SetSystemTime replaces it, so runs that
// read the time get the same value.
SYSTEMTIME DefaultSystemTime() {
    SYSTEMTIME time = {};
    time.wYear = 2024;
    time.wMonth = 1;
    time.wDayOfWeek = 1;  // a Monday
    time.wDay = 1;
    time.wHour = 12;
    return time;
}

// The member initialisers describe a fresh machine: Reset assigns a new MachineState, so a field
// added here needs its starting value here too.
struct MachineState {
    WindowsKind kind = WindowsKind::Wow64;
    std::u16string windowsDirectory = u"C:\\Windows";
    // While unset, it is derived from windowsDirectory at each read and so follows
    // SetWindowsDirectory.
    std::optional<std::u16string> systemDirectory;
    std::optional<std::u16string> programFilesX86;
    std::u16string hostExecutable = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\ovixhost.exe";
    std::u16string currentDirectory = u"C:\\";
    SYSTEMTIME systemTime = DefaultSystemTime();
    // A thread without an entry has redirection on.
    std::map<std::thread::id, bool> redirectionDisabled;
    std::vector<MachineCall> calls;
};

using Machine = MachinePart<MachineState>;

// Registers during static initialisation; the comma expression only gives the constant a value.
const bool registered = (RegisterResetHook(&Machine::Reset), true);

char16_t FoldCharacter(char16_t character) {
    return character >= u'a' && character <= u'z' ? static_cast<char16_t>(character - 32)
                                                  : character;
}

bool IsDriveLetter(char16_t character) {
    char16_t folded = FoldCharacter(character);
    return folded >= u'A' && folded <= u'Z';
}

}  // namespace

WindowsKind CurrentWindowsKind() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().kind;
}

std::u16string WindowsDirectoryText() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().windowsDirectory;
}

// Builds the default under the same lock as the read, so the override and the Windows directory
// come from one state.
std::u16string SystemDirectoryText() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    const MachineState& state = Machine::Get();
    return state.systemDirectory ? *state.systemDirectory : state.windowsDirectory + u"\\system32";
}

std::u16string Wow64DirectoryText() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().windowsDirectory + u"\\SysWOW64";
}

// Without an override the answer depends on the kind: only WOW64 has the separate "(x86)" folder.
std::u16string ProgramFilesX86Text() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    const MachineState& state = Machine::Get();
    if (state.programFilesX86) return *state.programFilesX86;
    return state.kind == WindowsKind::Wow64 ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
}

std::u16string HostExecutablePathText() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().hostExecutable;
}

std::u16string CurrentDirectoryText() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().currentDirectory;
}

SYSTEMTIME CurrentSystemTime() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().systemTime;
}

// Uses find rather than operator[], so that asking adds no entry to the map.
bool RedirectionDisabledForThisThread() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    const auto& threads = Machine::Get().redirectionDisabled;
    auto found = threads.find(std::this_thread::get_id());
    return found != threads.end() && found->second;
}

void SetRedirectionDisabledForThisThread(bool disabled) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().redirectionDisabled[std::this_thread::get_id()] = disabled;
}

std::u16string FoldCase(const std::u16string& text) {
    std::u16string folded = text;
    for (char16_t& character : folded) character = FoldCharacter(character);
    return folded;
}

// A matching prefix is not enough: "C:\Windows\system32x" is not below "C:\Windows\system32", so
// the character after the prefix must be a backslash. A base that ends in one, such as "C:\", has
// already matched it. `base` must not be empty, because its last character is read.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& base) {
    std::u16string foldedPath = FoldCase(path);
    std::u16string foldedBase = FoldCase(base);
    if (foldedPath.compare(0, foldedBase.size(), foldedBase) != 0) return false;
    if (foldedPath.size() == foldedBase.size()) return true;
    return foldedBase.back() == u'\\' || foldedPath[foldedBase.size()] == u'\\';
}

// Machine::Lock() must not be held: CurrentDirectoryText takes it, and the mutex is not recursive.
std::optional<std::u16string> NormalisePath(const std::u16string& given) {
    if (given.empty()) return std::nullopt;
    std::u16string text = given;
    for (char16_t& character : text) {
        if (character == u'/') character = u'\\';
    }
    std::u16string full;
    if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == u':') {
        full = text.size() == 2 ? text + u"\\" : text;
        if (full[2] != u'\\') full.insert(2, u"\\");  // "C:x" taken from the drive's root
    } else if (text[0] == u'\\') {
        if (text.size() > 1 && text[1] == u'\\') return std::nullopt;  // no network paths here
        // Only the drive comes from the current directory: "\Temp" becomes "C:\Temp" when that is
        // "C:\".
        full = CurrentDirectoryText().substr(0, 2) + text;
    } else {
        // A current directory of "C:\" gives a doubled backslash here; the loop below drops the
        // empty part.
        full = CurrentDirectoryText() + u"\\" + text;
    }

    std::vector<std::u16string> parts;
    size_t start = 3;  // after "C:\"
    // `start` may equal the size, as for "C:\" or after a trailing backslash; the part is then
    // empty and the next step ends the loop.
    while (start <= full.size()) {
        size_t end = full.find(u'\\', start);
        if (end == std::u16string::npos) end = full.size();
        std::u16string part = full.substr(start, end - start);
        if (part == u"..") {
            // At the root ".." has nothing to remove, so "C:\..\A" gives "C:\A".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            for (char16_t character : part) {
                // Checked as each part is read, so "C:\a?\..\b" is refused although ".." would
                // have removed the bad part.
                if (character < 32 || std::u16string(u"<>:\"|?*").find(character) !=
                                          std::u16string::npos) {
                    return std::nullopt;
                }
            }
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::u16string normalised = {FoldCharacter(full[0]), u':', u'\\'};
    for (size_t i = 0; i < parts.size(); ++i) {
        // Separators go only between parts: the root stays "C:\" and every other result ends
        // without a backslash, which the prefix lengths in ResolveForThisThread rely on.
        if (i > 0) normalised += u'\\';
        normalised += parts[i];
    }
    return normalised;
}

// Each helper takes and releases the machine lock by itself, so the caller must not hold it.
std::optional<std::u16string> ResolveForThisThread(LPCWSTR given) {
    std::optional<std::u16string> path = NormalisePath(FromWide(given));
    if (!path || CurrentWindowsKind() != WindowsKind::Wow64 || RedirectionDisabledForThisThread()) {
        return path;
    }
    std::optional<std::u16string> system = NormalisePath(SystemDirectoryText());
    std::optional<std::u16string> wow64 = NormalisePath(Wow64DirectoryText());
    std::optional<std::u16string> sysnative = NormalisePath(WindowsDirectoryText() + u"\\Sysnative");
    // Swaps the prefix and keeps the rest as given: "C:\Windows\System32\a.dll" loses its first 19
    // characters and becomes "C:\Windows\SysWOW64\a.dll".
    if (system && wow64 && IsAtOrBelow(*path, *system)) {
        return *wow64 + path->substr(system->size());
    }
    // Tested after the system directory and returned at once, so a path mapped from Sysnative is
    // not redirected again to the WOW64 directory.
    if (system && sysnative && IsAtOrBelow(*path, *sysnative)) {
        return *system + path->substr(sysnative->size());
    }
    return path;
}

std::u16string FromWide(LPCWSTR text) { return text == nullptr ? std::u16string() : text; }

UINT CopyOut(const std::u16string& text, LPWSTR buffer, UINT size) {
    UINT length = static_cast<UINT>(text.size());
    // Equality does not fit, as the terminator needs a place: a text of 10 characters needs a size
    // of 11, and 10 returns 11.
    if (buffer == nullptr || size <= length) return length + 1;
    text.copy(buffer, length);
    buffer[length] = 0;
    return length;
}

void RecordCall(const char* function, const std::u16string& path, const std::u16string& secondPath) {
    // Read before the lock is taken, since the function locks the same non-recursive mutex and
    // would deadlock below.
    bool disabled = RedirectionDisabledForThisThread();
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().calls.push_back(MachineCall{function, path, secondPath, disabled});
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void SetWindowsKind(WindowsKind kind) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().kind = kind;
}

// The WOW64 and Sysnative paths move with it, as does the system directory unless
// SetSystemDirectory has fixed it.
void SetWindowsDirectory(const std::u16string& path) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().windowsDirectory = path;
}

void SetSystemDirectory(const std::u16string& path) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().systemDirectory = path;
}

bool IsRedirectionDisabledOnThisThread() { return RedirectionDisabledForThisThread(); }

// Returns a copy made under the lock; calls recorded later do not appear in it.
std::vector<MachineCall> MachineCalls() {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    return Machine::Get().calls;
}

void SetProgramFilesX86(const std::u16string& path) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().programFilesX86 = path;
}

void SetHostExecutablePath(const std::u16string& path) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().hostExecutable = path;
}

// Stored as given: wDayOfWeek is not worked out from the date, so the caller supplies a matching
// one.
void SetSystemTime(const SYSTEMTIME& utc) {
    std::lock_guard<std::mutex> hold(Machine::Lock());
    Machine::Get().systemTime = utc;
}

}  // namespace sim

// Leaves no entry in the call log and makes no fault-plan check; `systemTime` must not be null.
void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) {
    *systemTime = sim::detail::CurrentSystemTime();
}
