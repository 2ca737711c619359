// Stands in for the driver installer quarninstfd under Wine. Each run:
//   - with "/U" in its command line, first lasts QUARNFD_UNINSTALL_RUN_MS milliseconds (0 when
//     unset), so that the repair's next run starts in a later second, with a log of its own;
//   - writes the command line it was given to its standard output and its exit code to its
//     standard error (the repair's log file, when the handles are redirected);
//   - appends the command line, one per line, to the file named by QUARNFD_INSTALLER_RECORD;
//   - exits with QUARNFD_UNINSTALL_EXIT_CODE when its command line holds "/U", else with
//     QUARNFD_INSTALL_EXIT_CODE (0 when the variable is unset);
//   - when QUARNFD_INSTALLER_PROBE names a file, appends to it what it can see of the host: its
//     current directory, and whether the handle value in QUARNFD_PROBE_HANDLE (a private file of
//     the host, in hexadecimal) reads that file's text here.
#include "standin_files.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

using standin::AppendLine;
using standin::Environment;
using standin::WriteAll;

std::string Utf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    return out;
}

void ProbeTheHost() {
    std::wstring probe = Environment(L"QUARNFD_INSTALLER_PROBE");
    if (probe.empty()) return;
    wchar_t folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    AppendLine(probe, "current directory: " + Utf8(length > 0 && length < MAX_PATH ? folder : L""));
    std::wstring value = Environment(L"QUARNFD_PROBE_HANDLE");
    HANDLE hostFile = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoul(value.c_str(), nullptr, 16)));
    char text[64] = {};
    DWORD got = 0;
    bool read = SetFilePointer(hostFile, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                ReadFile(hostFile, text, sizeof(text) - 1, &got, nullptr) && got > 0;
    AppendLine(probe, "host handle: " + (read ? "read " + std::string(text, got) : std::string("unusable")));
}

}  // namespace

int main() {
    ProbeTheHost();
    const wchar_t* commandLine = GetCommandLineW();
    bool uninstall = std::wcsstr(commandLine, L"/U") != nullptr;
    std::wstring runTime = Environment(L"QUARNFD_UNINSTALL_RUN_MS");
    if (uninstall && !runTime.empty()) Sleep(static_cast<DWORD>(std::wcstoul(runTime.c_str(), nullptr, 10)));
    std::wstring code = Environment(uninstall ? L"QUARNFD_UNINSTALL_EXIT_CODE" : L"QUARNFD_INSTALL_EXIT_CODE");
    DWORD exitCode = code.empty() ? 0 : static_cast<DWORD>(std::wcstoul(code.c_str(), nullptr, 10));

    std::string shown = "[" + Utf8(commandLine) + "]";
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), "stand-in installer: command line " + shown + "\r\n");
    WriteAll(GetStdHandle(STD_ERROR_HANDLE),
             "stand-in installer: exit code " + std::to_string(exitCode) + "\r\n");
    AppendLine(Environment(L"QUARNFD_INSTALLER_RECORD"), shown);
    return static_cast<int>(exitCode);
}
