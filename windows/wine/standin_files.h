// What the stand-in programs under Wine share: their settings come from the environment, and
// what they did goes, a line at a time, to files that the test reads back.
#ifndef WINDOWS_WINE_STANDIN_FILES_H
#define WINDOWS_WINE_STANDIN_FILES_H

#include <windows.h>

#include <string>

namespace standin {

// The variable's value; empty when it is unset or longer than the stand-ins need.
inline std::wstring Environment(const wchar_t* name) {
    wchar_t value[512];
    DWORD length = GetEnvironmentVariableW(name, value, 512);
    return length > 0 && length < 512 ? std::wstring(value, length) : std::wstring();
}

inline void WriteAll(HANDLE target, const std::string& text) {
    DWORD written = 0;
    if (target != nullptr && target != INVALID_HANDLE_VALUE)
        WriteFile(target, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Appends the line and a line end to the file at `path`; nothing when `path` is empty.
inline void AppendLine(const std::wstring& path, const std::string& line) {
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteAll(file, line + "\n");
    CloseHandle(file);
}

}  // namespace standin

#endif
