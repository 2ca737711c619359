// Runs one host program against the kernel stand-in, as against a machine with the driver: it
// starts the driver's service, gives the stand-in two interfaces and one queued notification,
// runs the program with this program's standard handles, and, once it has ended, prints what
// the driver saw and stops the service.
//
// usage: standin_session.exe PROGRAM [ARGUMENT]...
// Exits with the program's exit code; 2 when the session cannot be set up or the program does
// not end within 60 s; 3 when requests of the program are still pending in the driver.
#include <windows.h>

#include <quarnfdapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "kdriver/standin_service.h"
#include "kdriver/test_control.h"
#include "src/core/driver_contract.h"

namespace {

namespace standin = quarnfd::standin;

bool Control(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output,
             DWORD outputLength) {
    DWORD returned = 0;
    if (DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength,
                        &returned, nullptr)) {
        return true;
    }
    std::printf("standin: control code 0x%08lX failed: error %lu\n", code, GetLastError());
    return false;
}

OVIX_INTERFACE_INFO Interface(BYTE number, const char* name, DWORD mtu) {
    OVIX_INTERFACE_INFO entry = {};
    entry.InterfaceGuid = {0x4F564958, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, number}};
    entry.Mtu = mtu;
    const BYTE mac[6] = {0x02, 0x00, 0x5E, 0x4F, 0x10, number};
    std::memcpy(entry.MacAddress, mac, sizeof mac);
    std::strncpy(entry.FriendlyName, name, sizeof entry.FriendlyName - 1);
    return entry;
}

bool ScriptDriver(HANDLE device) {
    if (!Control(device, standin::IOCTL_STANDIN_RESET, nullptr, 0, nullptr, 0)) return false;

    struct {
        standin::ANSWER answer;
        DWORD count;
        OVIX_INTERFACE_INFO interfaces[2];
    } list = {};
    list.answer.Code = quarnfd::IOCTL_OVIX_ENUM_INTERFACES;
    list.answer.DataLength = sizeof list - sizeof list.answer;
    list.count = 2;
    list.interfaces[0] = Interface(1, "Ethernet", 1500);
    list.interfaces[1] = Interface(2, "Wi-Fi", 1500);
    if (!Control(device, standin::IOCTL_STANDIN_SET_ANSWER, &list, sizeof list, nullptr, 0)) {
        return false;
    }

    // A statistics message: the header and 16 bytes of body.
    BYTE message[48] = {};
    const DWORD length = sizeof message;
    const DWORD messageClass = 1;
    std::memcpy(message, &length, sizeof length);
    std::memcpy(message + 4, &messageClass, sizeof messageClass);
    return Control(device, standin::IOCTL_STANDIN_POST_MESSAGE, message, sizeof message, nullptr, 0);
}

// The library's requests end in the driver shortly after the program does: wait for them.
bool NothingPending(HANDLE device, standin::COUNTS* counts) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (!Control(device, standin::IOCTL_STANDIN_GET_COUNTS, nullptr, 0, counts, sizeof *counts)) {
            return false;
        }
        if (counts->PendingReads == 0 && counts->HeldRequests == 0) return true;
        Sleep(10);
    }
    return false;
}

// The part of this program's command line after its own name.
const wchar_t* ProgramCommandLine() {
    const wchar_t* line = GetCommandLineW();
    const bool quoted = *line == L'"';
    for (++line; *line && (quoted ? *line != L'"' : *line != L' '); ++line) {
    }
    if (quoted && *line) ++line;
    while (*line == L' ') ++line;
    return line;
}

// The program's exit code, or -1 when it did not start or end.
long RunProgram(const wchar_t* commandLine) {
    static wchar_t line[4096];
    if (std::wcslen(commandLine) >= sizeof line / sizeof line[0]) return -1;
    std::wcscpy(line, commandLine);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::fflush(stdout);
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("standin: the program does not start: error %lu\n", GetLastError());
        return -1;
    }
    CloseHandle(process.hThread);
    long result = -1;
    DWORD exitCode = 0;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        std::printf("standin: the program did not end within 60 s\n");
        TerminateProcess(process.hProcess, 1);
    } else if (GetExitCodeProcess(process.hProcess, &exitCode)) {
        result = static_cast<long>(exitCode);
    }
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace

int main() {
    const wchar_t* commandLine = ProgramCommandLine();
    if (!*commandLine) {
        std::printf("usage: standin_session.exe PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    standin::Service service;
    if (!service.Start()) return 2;
    const HANDLE device = CreateFileW(standin::kControlPath, GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    int status = 2;
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("standin: the control device cannot be opened: error %lu\n", GetLastError());
    } else {
        if (ScriptDriver(device)) {
            const long exitCode = RunProgram(commandLine);
            standin::COUNTS counts = {};
            const bool settled = NothingPending(device, &counts);
            std::printf("standin: %lu start and %lu stop requests, %lu pending reads, %lu held "
                        "requests, %lu queued messages\n",
                        static_cast<unsigned long>(counts.StartRequests),
                        static_cast<unsigned long>(counts.StopRequests),
                        static_cast<unsigned long>(counts.PendingReads),
                        static_cast<unsigned long>(counts.HeldRequests),
                        static_cast<unsigned long>(counts.QueuedMessages));
            status = exitCode < 0 ? 2 : !settled ? 3 : static_cast<int>(exitCode);
        }
        CloseHandle(device);
    }
    if (!service.Stop()) status = status == 0 ? 2 : status;
    return status;
}
