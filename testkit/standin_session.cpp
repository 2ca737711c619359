// The test kit's session: runs one host program against the kernel stand-in, as against a
// machine with the driver. It starts the stand-in's service (Wine unloads a driver when the last
// ordinary process ends, so this program stays alive around the host), scripts the stand-in
// through its test control device, runs the program with this program's standard handles, plays
// the script's timed steps while it runs, and once it has ended prints what the stand-in saw and
// stops the service. The script's language is described in testkit/README.txt.
//
// usage: standin-session.exe [--script FILE] [--timeout SECONDS] PROGRAM [ARGUMENT]...
// Exits with the program's exit code; 2 when the session cannot be set up, the script is wrong,
// or the program does not end in time; 3 when requests of the program are still pending in the
// stand-in after it ended.
#include <windows.h>

#include <quarnfdapi.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "kdriver/standin_service.h"
#include "kdriver/test_control.h"
#include "src/core/driver_contract.h"

namespace {

namespace standin = quarnfd::standin;
using Bytes = std::vector<BYTE>;

// The contract's requests by the names scripts and the report use.
struct Request {
    const char* name;
    DWORD code;
};
constexpr Request kRequests[] = {
    {"interfaces", quarnfd::IOCTL_OVIX_ENUM_INTERFACES},
    {"block", quarnfd::IOCTL_OVIX_BLOCK_INTERFACE},
    {"unblock", quarnfd::IOCTL_OVIX_UNBLOCK_INTERFACE},
    {"read", quarnfd::IOCTL_OVIX_READ_NOTIFICATION},
    {"start", quarnfd::IOCTL_OVIX_START_NOTIFICATIONS},
    {"stop", quarnfd::IOCTL_OVIX_STOP_NOTIFICATIONS},
    {"query-oid", quarnfd::IOCTL_OVIX_QUERY_OID},
    {"set-oid", quarnfd::IOCTL_OVIX_SET_OID},
    {"method-oid", quarnfd::IOCTL_OVIX_METHOD_OID},
    {"version", quarnfd::IOCTL_OVIX_GET_VERSION},
    {"capture-on", quarnfd::IOCTL_OVIX_ENABLE_CAPTURE},
    {"capture-off", quarnfd::IOCTL_OVIX_DISABLE_CAPTURE},
    {"echo", quarnfd::IOCTL_OVIX_ECHO},
    {"send", quarnfd::IOCTL_OVIX_SEND_PACKET},
    {"ethertype-filter", quarnfd::IOCTL_OVIX_SET_ETHERTYPE_FILTER},
    {"icmp-filter", quarnfd::IOCTL_OVIX_SET_ICMP_FILTER},
    {"countermeasures-on", quarnfd::IOCTL_OVIX_ENABLE_COUNTERMEASURES},
    {"countermeasures-off", quarnfd::IOCTL_OVIX_DISABLE_COUNTERMEASURES},
};

const char* RequestName(DWORD code) {
    for (const Request& request : kRequests) {
        if (request.code == code) return request.name;
    }
    return "unknown";
}

// How the session answers each contract code; sent whole to the stand-in whenever a step
// changes it.
struct Answer {
    DWORD status = 0;
    DWORD flags = 0;
    Bytes data;
};

struct Answers {
    Answer byRequest[sizeof kRequests / sizeof kRequests[0]];
    bool interfacesScripted = false;
};

// One line of the script, ready to run.
struct Step {
    enum Kind { kInterface, kVersion, kOid, kDeny, kHold, kRelease, kPost } kind;
    DWORD afterMs = 0;       // for a timed step
    bool whenReading = false;  // for a step that waits for a pending notification read
    bool timed = false;
    size_t request = 0;      // index into kRequests (deny, hold, release; release: SIZE_MAX all)
    // interface: MTU; version: major, minor, build; oid: OID, status, written, read, needed,
    // and whether written was given; deny: status; post: class
    DWORD values[6] = {};
    std::string text;        // interface: name
    Bytes data;
    int line = 0;
};

bool Control(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output,
             DWORD outputLength) {
    DWORD bytes = 0;
    if (DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength,
                        &bytes, nullptr)) {
        return true;
    }
    std::printf("standin: control code 0x%08lX failed: error %lu\n", code, GetLastError());
    return false;
}

// ---- The script ------------------------------------------------------------------------------

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos || line[at] == '#') break;
        const size_t end = line.find_first_of(" \t\r\n", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return words;
}

bool Number(const std::string& word, DWORD* value) {
    if (word.empty()) return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(word.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFull || word[0] == '-') return false;
    *value = static_cast<DWORD>(parsed);
    return true;
}

// Hex digits from words[from] on, in pairs; blanks, ':' and '-' between bytes are ignored.
bool HexBytes(const std::vector<std::string>& words, size_t from, Bytes* bytes) {
    std::string digits;
    for (size_t i = from; i < words.size(); ++i) {
        for (char c : words[i]) {
            if (c == ':' || c == '-') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

bool FindRequest(const std::string& name, size_t* index) {
    for (size_t i = 0; i < sizeof kRequests / sizeof kRequests[0]; ++i) {
        if (name == kRequests[i].name) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Parses words (the line without its timing prefix) into step; returns the error or null.
const char* ParseStep(const std::vector<std::string>& words, Step* step) {
    const std::string& verb = words[0];
    const size_t count = words.size();
    if (verb == "interface") {
        step->kind = Step::kInterface;
        if (count < 2) return "interface NAME [mtu N]";
        step->text = words[1];
        step->values[0] = 1500;
        if (count == 4 && words[2] == "mtu" && Number(words[3], &step->values[0])) return nullptr;
        return count == 2 ? nullptr : "interface NAME [mtu N]";
    }
    if (verb == "version") {
        step->kind = Step::kVersion;
        if (count == 4 && Number(words[1], &step->values[0]) &&
            Number(words[2], &step->values[1]) && Number(words[3], &step->values[2])) {
            return nullptr;
        }
        return "version MAJOR MINOR BUILD";
    }
    if (verb == "oid") {
        step->kind = Step::kOid;
        const char* usage =
            "oid OID [status NTSTATUS] [written N] [read N] [needed N] [data HEX...]";
        if (count < 2 || !Number(words[1], &step->values[0])) return usage;
        for (size_t i = 2; i < count; i += 2) {
            if (words[i] == "data") return HexBytes(words, i + 1, &step->data) ? nullptr : usage;
            const char* fields[] = {"status", "written", "read", "needed"};
            size_t field = 0;
            while (field < 4 && words[i] != fields[field]) ++field;
            if (field == 4 || i + 1 >= count || !Number(words[i + 1], &step->values[1 + field])) {
                return usage;
            }
            if (field == 1) step->values[5] = 1;
        }
        return nullptr;
    }
    if (verb == "deny" || verb == "hold" || verb == "release") {
        step->kind = verb == "deny" ? Step::kDeny : verb == "hold" ? Step::kHold : Step::kRelease;
        const char* usage = verb == "deny"      ? "deny REQUEST NTSTATUS"
                            : verb == "hold"    ? "hold REQUEST"
                                                : "release REQUEST|all";
        if (count != (verb == "deny" ? 3u : 2u)) return usage;
        if (verb == "release" && words[1] == "all") {
            step->request = SIZE_MAX;
        } else if (!FindRequest(words[1], &step->request)) {
            return "no such request (see testkit/README.txt for their names)";
        }
        if (step->request != SIZE_MAX &&
            kRequests[step->request].code == quarnfd::IOCTL_OVIX_READ_NOTIFICATION) {
            return "reads are held until a message is posted, and answered only with messages";
        }
        if (verb == "deny" && (!Number(words[2], &step->values[0]) || step->values[0] == 0)) {
            return usage;
        }
        return nullptr;
    }
    if (verb == "post") {
        step->kind = Step::kPost;
        if (count < 2 || !Number(words[1], &step->values[0])) return "post CLASS [HEX...]";
        Bytes body;
        if (!HexBytes(words, 2, &body)) return "post CLASS [HEX...]";
        // The 32-byte header: the whole length, the class, and 24 bytes the driver defines.
        step->data.assign(OVIX_NOTIFICATION_HEADER_SIZE, 0);
        const DWORD length = static_cast<DWORD>(step->data.size() + body.size());
        std::memcpy(step->data.data(), &length, sizeof length);
        std::memcpy(step->data.data() + 4, &step->values[0], sizeof step->values[0]);
        step->data.insert(step->data.end(), body.begin(), body.end());
        return nullptr;
    }
    return "unknown step";
}

bool ReadScript(const wchar_t* path, std::vector<Step>* steps) {
    FILE* file = _wfopen(path, L"rb");
    if (!file) {
        std::printf("standin: the script %ls cannot be opened\n", path);
        return false;
    }
    char buffer[4096];
    int number = 0;
    bool ok = true;
    while (std::fgets(buffer, sizeof buffer, file)) {
        ++number;
        std::vector<std::string> words = Words(buffer);
        if (words.empty()) continue;
        Step step = {};
        step.line = number;
        const char* error = nullptr;
        if (words[0] == "after") {
            step.timed = true;
            if (words.size() < 3 || !Number(words[1], &step.afterMs)) error = "after MS STEP";
            words.erase(words.begin(), words.begin() + 2);
        } else if (words[0] == "when-reading") {
            step.timed = step.whenReading = true;
            if (words.size() < 2) error = "when-reading STEP";
            words.erase(words.begin());
        }
        if (!error) error = ParseStep(words, &step);
        if (!error && step.kind == Step::kRelease && !step.timed) {
            error = "release only as a timed step: nothing is held before the program starts";
        }
        if (!error && step.kind == Step::kInterface && step.timed) {
            error = "interface only before the program starts";
        }
        if (error) {
            std::printf("standin: %ls line %d: %s\n", path, number, error);
            ok = false;
            continue;
        }
        steps->push_back(step);
    }
    std::fclose(file);
    return ok;
}

// ---- Playing it ------------------------------------------------------------------------------

OVIX_INTERFACE_INFO Interface(DWORD number, const std::string& name, DWORD mtu) {
    OVIX_INTERFACE_INFO entry = {};
    entry.InterfaceGuid = {0x4F564958, 0x0000, 0x4000,
                           {0x80, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(number)}};
    entry.Mtu = mtu;
    const BYTE mac[6] = {0x02, 0x00, 0x5E, 0x4F, 0x10, static_cast<BYTE>(number)};
    std::memcpy(entry.MacAddress, mac, sizeof mac);
    std::strncpy(entry.FriendlyName, name.c_str(), sizeof entry.FriendlyName - 1);
    return entry;
}

void AddInterface(Answer* list, const std::string& name, DWORD mtu) {
    if (list->data.empty()) list->data.assign(sizeof(DWORD), 0);
    DWORD count = 0;
    std::memcpy(&count, list->data.data(), sizeof count);
    const OVIX_INTERFACE_INFO entry = Interface(++count, name, mtu);
    std::memcpy(list->data.data(), &count, sizeof count);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&entry);
    list->data.insert(list->data.end(), bytes, bytes + sizeof entry);
}

size_t IndexOf(DWORD code) {
    size_t index = 0;
    while (kRequests[index].code != code) ++index;
    return index;
}

bool SendAnswer(HANDLE device, const Answers& answers, size_t request) {
    const Answer& answer = answers.byRequest[request];
    standin::ANSWER header = {kRequests[request].code, answer.status, answer.flags,
                              static_cast<uint32_t>(answer.data.size())};
    Bytes input(reinterpret_cast<const BYTE*>(&header),
                reinterpret_cast<const BYTE*>(&header) + sizeof header);
    input.insert(input.end(), answer.data.begin(), answer.data.end());
    return Control(device, standin::IOCTL_STANDIN_SET_ANSWER, input.data(),
                   static_cast<DWORD>(input.size()), nullptr, 0);
}

bool Play(HANDLE device, const Step& step, Answers* answers) {
    DWORD returned = 0;
    // Cancelled (995) once the program has ended: the caller tells that apart.
    if (step.whenReading && !DeviceIoControl(device, standin::IOCTL_STANDIN_WAIT_FOR_READ, nullptr,
                                             0, nullptr, 0, &returned, nullptr)) {
        return false;
    }
    switch (step.kind) {
    case Step::kInterface: {
        const size_t list = IndexOf(quarnfd::IOCTL_OVIX_ENUM_INTERFACES);
        if (!answers->interfacesScripted) answers->byRequest[list].data.clear();
        answers->interfacesScripted = true;
        AddInterface(&answers->byRequest[list], step.text, step.values[0]);
        return SendAnswer(device, *answers, list);
    }
    case Step::kVersion: {
        const size_t version = IndexOf(quarnfd::IOCTL_OVIX_GET_VERSION);
        const BYTE* bytes = reinterpret_cast<const BYTE*>(step.values);
        answers->byRequest[version].data.assign(bytes, bytes + 12);
        return SendAnswer(device, *answers, version);
    }
    case Step::kOid: {
        const DWORD written =
            step.values[5] ? step.values[2] : static_cast<DWORD>(step.data.size());
        standin::OID_ANSWER header = {step.values[0], step.values[1], written, step.values[4],
                                      step.values[3], static_cast<uint32_t>(step.data.size())};
        Bytes input(reinterpret_cast<const BYTE*>(&header),
                    reinterpret_cast<const BYTE*>(&header) + sizeof header);
        input.insert(input.end(), step.data.begin(), step.data.end());
        return Control(device, standin::IOCTL_STANDIN_SET_OID_ANSWER, input.data(),
                       static_cast<DWORD>(input.size()), nullptr, 0);
    }
    case Step::kDeny:
        answers->byRequest[step.request].status = step.values[0];
        return SendAnswer(device, *answers, step.request);
    case Step::kHold:
        answers->byRequest[step.request].flags |= standin::kAnswerHold;
        return SendAnswer(device, *answers, step.request);
    case Step::kRelease: {
        const DWORD code = step.request == SIZE_MAX ? 0 : kRequests[step.request].code;
        if (step.request != SIZE_MAX) {
            answers->byRequest[step.request].flags &= ~standin::kAnswerHold;
            if (!SendAnswer(device, *answers, step.request)) return false;
        } else {
            for (size_t i = 0; i < sizeof kRequests / sizeof kRequests[0]; ++i) {
                if (!(answers->byRequest[i].flags & standin::kAnswerHold)) continue;
                answers->byRequest[i].flags &= ~standin::kAnswerHold;
                if (!SendAnswer(device, *answers, i)) return false;
            }
        }
        return Control(device, standin::IOCTL_STANDIN_RELEASE_HELD, &code, sizeof code, nullptr, 0);
    }
    case Step::kPost:
        return Control(device, standin::IOCTL_STANDIN_POST_MESSAGE, step.data.data(),
                       static_cast<DWORD>(step.data.size()), nullptr, 0);
    }
    return false;
}

// The timed steps, played in order on their own thread while the program runs, through a
// handle of their own, so that a step waiting for a read holds up nothing else.
struct Timeline {
    HANDLE device;
    const std::vector<Step>* steps;
    Answers* answers;
    HANDLE stop;  // set when the program has ended
    bool failed;
};

DWORD WINAPI PlayTimeline(void* context) {
    Timeline* timeline = static_cast<Timeline*>(context);
    const DWORD start = GetTickCount();
    for (const Step& step : *timeline->steps) {
        if (!step.timed) continue;
        const DWORD elapsed = GetTickCount() - start;
        const DWORD wait = step.afterMs > elapsed ? step.afterMs - elapsed : 0;
        const bool ended = WaitForSingleObject(timeline->stop, wait) == WAIT_OBJECT_0;
        if (ended || !Play(timeline->device, step, timeline->answers)) {
            // A step waiting for a read is cancelled when the program has ended without one.
            if (ended || WaitForSingleObject(timeline->stop, 0) == WAIT_OBJECT_0) {
                std::printf("standin: the program ended before script line %d was played\n",
                            step.line);
            } else {
                std::printf("standin: the timed step of script line %d failed\n", step.line);
                timeline->failed = true;
            }
            return 0;
        }
    }
    return 0;
}

// ---- The program, and what the stand-in saw ----------------------------------------------------

// Runs the program to its end; false when it did not start or end in time.
bool RunProgram(const wchar_t* commandLine, DWORD timeoutMs, DWORD* exitCode) {
    std::wstring line = commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::fflush(stdout);
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("standin: the program does not start: error %lu\n", GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    bool ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!ended) {
        std::printf("standin: the program did not end within %lu s\n", timeoutMs / 1000);
        TerminateProcess(process.hProcess, 1);
    } else if (!GetExitCodeProcess(process.hProcess, exitCode)) {
        std::printf("standin: the program's exit code cannot be read: error %lu\n", GetLastError());
        ended = false;
    }
    CloseHandle(process.hProcess);
    return ended;
}

void PrintExitCode(DWORD exitCode) {
    if (exitCode == 0xC0000135u) {
        std::printf("standin: the program did not load: a DLL it needs is missing (0xC0000135)\n");
    } else if (exitCode > 0xFFFFu) {
        std::printf("standin: the program exited with 0x%08lX\n", exitCode);
    } else {
        std::printf("standin: the program exited with %lu\n", exitCode);
    }
}

// The library's requests end in the stand-in shortly after the program does: wait for them.
bool NothingPending(HANDLE device, standin::COUNTS* counts) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (!Control(device, standin::IOCTL_STANDIN_GET_COUNTS, nullptr, 0, counts,
                     sizeof *counts)) {
            return false;
        }
        if (counts->PendingReads == 0 && counts->HeldRequests == 0) return true;
        Sleep(10);
    }
    return false;
}

// One line per request the stand-in received, in order; OID requests with their OID.
void PrintLog(HANDLE device, const standin::COUNTS& counts) {
    std::printf("standin: %lu requests\n", static_cast<unsigned long>(counts.LoggedRequests));
    for (uint32_t index = 0; index < counts.LoggedRequests; ++index) {
        // First the entry alone, which tells how many bytes the request carried; then with them.
        standin::LOG_ENTRY header = {};
        DWORD returned = 0;
        if (!DeviceIoControl(device, standin::IOCTL_STANDIN_GET_LOG_ENTRY, &index, sizeof index,
                             &header, sizeof header, &returned, nullptr) &&
            GetLastError() != ERROR_MORE_DATA) {
            std::printf("standin: log entry %u cannot be read: error %lu\n", index, GetLastError());
            return;
        }
        Bytes entry(sizeof header + header.InputLength);
        if (!Control(device, standin::IOCTL_STANDIN_GET_LOG_ENTRY, &index, sizeof index,
                     entry.data(), static_cast<DWORD>(entry.size()))) {
            return;
        }
        std::printf("  %s", RequestName(header.Code));
        const bool oid = header.Code == quarnfd::IOCTL_OVIX_QUERY_OID ||
                         header.Code == quarnfd::IOCTL_OVIX_SET_OID ||
                         header.Code == quarnfd::IOCTL_OVIX_METHOD_OID;
        const size_t oidAt = sizeof header + offsetof(quarnfd::OVIX_OID_REQUEST, Oid);
        if (oid && entry.size() >= oidAt + sizeof(DWORD)) {
            DWORD value = 0;
            std::memcpy(&value, entry.data() + oidAt, sizeof value);
            std::printf(" 0x%08lX", value);
        }
        std::printf("\n");
    }
    std::printf("standin: %lu start and %lu stop requests, %lu pending reads, %lu held "
                "requests, %lu queued messages\n",
                static_cast<unsigned long>(counts.StartRequests),
                static_cast<unsigned long>(counts.StopRequests),
                static_cast<unsigned long>(counts.PendingReads),
                static_cast<unsigned long>(counts.HeldRequests),
                static_cast<unsigned long>(counts.QueuedMessages));
}

// The command line's next word (quoted or not) from *line on, which moves past it and the
// blanks after it.
std::wstring NextWord(const wchar_t** line) {
    const wchar_t* at = *line;
    std::wstring word;
    const bool quoted = *at == L'"';
    if (quoted) ++at;
    while (*at && (quoted ? *at != L'"' : *at != L' ' && *at != L'\t')) word += *at++;
    if (quoted && *at) ++at;
    while (*at == L' ' || *at == L'\t') ++at;
    *line = at;
    return word;
}

int RunSession(const std::vector<Step>& steps, const wchar_t* commandLine, DWORD timeoutMs) {
    const HANDLE device = CreateFileW(standin::kControlPath, GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("standin: the control device cannot be opened: error %lu\n", GetLastError());
        return 2;
    }
    Answers answers;
    answers.byRequest[IndexOf(quarnfd::IOCTL_OVIX_GET_VERSION)].data = {1, 0, 0, 0, 0, 0,
                                                                        0, 0, 0, 0, 0, 0};
    bool ready = Control(device, standin::IOCTL_STANDIN_RESET, nullptr, 0, nullptr, 0);
    // Two interfaces unless the script lists its own.
    const size_t list = IndexOf(quarnfd::IOCTL_OVIX_ENUM_INTERFACES);
    AddInterface(&answers.byRequest[list], "Ethernet", 1500);
    AddInterface(&answers.byRequest[list], "Wi-Fi", 1500);
    ready = ready && SendAnswer(device, answers, list);
    for (const Step& step : steps) {
        if (ready && !step.timed && !Play(device, step, &answers)) {
            std::printf("standin: script line %d failed\n", step.line);
            ready = false;
        }
    }
    int status = 2;
    const HANDLE timelineDevice = CreateFileW(standin::kControlPath, GENERIC_READ | GENERIC_WRITE,
                                              0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (ready && timelineDevice != INVALID_HANDLE_VALUE) {
        Timeline timeline = {timelineDevice, &steps, &answers,
                             CreateEventW(nullptr, TRUE, FALSE, nullptr), false};
        const HANDLE player =
            timeline.stop ? CreateThread(nullptr, 0, PlayTimeline, &timeline, 0, nullptr) : nullptr;
        DWORD exitCode = 0;
        const bool ran = player && RunProgram(commandLine, timeoutMs, &exitCode);
        if (player) {
            SetEvent(timeline.stop);
            // A step still waiting for a read that never came.
            if (WaitForSingleObject(player, 1000) != WAIT_OBJECT_0) {
                CancelIoEx(timelineDevice, nullptr);
            }
            WaitForSingleObject(player, INFINITE);
            CloseHandle(player);
        }
        if (timeline.stop) CloseHandle(timeline.stop);
        standin::COUNTS counts = {};
        const bool settled = NothingPending(device, &counts);
        if (ran) PrintExitCode(exitCode);
        PrintLog(device, counts);
        status = !ran || timeline.failed ? 2 : !settled ? 3 : static_cast<int>(exitCode);
    }
    if (timelineDevice != INVALID_HANDLE_VALUE) CloseHandle(timelineDevice);
    CloseHandle(device);
    return status;
}

}  // namespace

int main() {
    const char* usage =
        "usage: standin-session.exe [--script FILE] [--timeout SECONDS] PROGRAM [ARGUMENT]...\n";
    const wchar_t* line = GetCommandLineW();
    NextWord(&line);  // this program's name
    std::vector<Step> steps;
    DWORD timeoutMs = 60000;
    while (*line == L'-') {
        const std::wstring option = NextWord(&line);
        const std::wstring value = NextWord(&line);
        const DWORD seconds = std::wcstoul(value.c_str(), nullptr, 10);
        if (option == L"--script" && !value.empty()) {
            if (!ReadScript(value.c_str(), &steps)) return 2;
        } else if (option == L"--timeout" && seconds > 0) {
            timeoutMs = seconds * 1000;
        } else {
            std::printf("%s", usage);
            return 2;
        }
    }
    if (!*line) {
        std::printf("%s", usage);
        return 2;
    }
    standin::Service service;
    if (!service.Start()) return 2;
    int status = RunSession(steps, line, timeoutMs);
    if (!service.Stop()) status = status == 0 ? 2 : status;
    return status;
}
