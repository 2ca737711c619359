// Stands in for the trust service (wintrust.dll) under Wine, for the attack on the bind-control
// copy: asked to verify a file, it first tries to swap the file at the path it was given, as a
// local user racing the elevated check would, then calls it trusted. QUARNFD_TRUST_SWAP says how:
//   - "in-place": open the file for writing and overwrite its bytes;
//   - "move": write a file beside it and move that over the path.
// Each attempt's outcome is appended, one line, to the file named by QUARNFD_TRUST_RECORD.
#include "standin_files.h"

#include <windows.h>
#include <wintrust.h>

#include <string>

namespace {

constexpr char kPlanted[] = "MZ planted by the stand-in trust service";

void Record(const std::string& line) {
    standin::AppendLine(standin::Environment(L"QUARNFD_TRUST_RECORD"), line);
}

bool WritePlanted(const std::wstring& path, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool wrote = WriteFile(file, kPlanted, sizeof(kPlanted) - 1, &written, nullptr) != FALSE;
    CloseHandle(file);
    return wrote;
}

void Swap(const std::wstring& path) {
    std::wstring how = standin::Environment(L"QUARNFD_TRUST_SWAP");
    if (how == L"in-place") {
        bool wrote = WritePlanted(path, OPEN_EXISTING);
        Record(wrote ? "in-place: overwritten" : "in-place: refused, error " + std::to_string(GetLastError()));
    } else if (how == L"move") {
        std::wstring beside = path + L".planted";
        if (!WritePlanted(beside, CREATE_ALWAYS)) {
            Record("move: no file to move, error " + std::to_string(GetLastError()));
            return;
        }
        bool moved = MoveFileExW(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        Record(moved ? "move: replaced" : "move: refused, error " + std::to_string(GetLastError()));
        if (!moved) DeleteFileW(beside.c_str());
    }
}

}  // namespace

extern "C" HRESULT WINAPI WinVerifyTrustEx(HWND, GUID*, WINTRUST_DATA* data) {
    if (data != nullptr && data->dwStateAction == WTD_STATEACTION_VERIFY && data->pFile != nullptr &&
        data->pFile->pcwszFilePath != nullptr) {
        Swap(data->pFile->pcwszFilePath);
    }
    return 0;
}
