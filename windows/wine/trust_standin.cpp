// Stands in for the trust service (wintrust.dll) under Wine, for the attack on the bind-control
// copy: asked to verify a file, it first tries to swap the file at the path it was given, as a
// local user racing the elevated check would, then calls it trusted. QUARNFD_TRUST_SWAP says how:
//   - "in-place": open the file for writing and overwrite its bytes;
//   - "move": write a file beside it and move that over the path.
// Each attempt's outcome is appended, one line, to the file named by QUARNFD_TRUST_RECORD.
#include <windows.h>

#include <string>

namespace {

constexpr char kPlanted[] = "MZ planted by the stand-in trust service";

std::wstring Environment(const wchar_t* name) {
    wchar_t value[512];
    DWORD length = GetEnvironmentVariableW(name, value, 512);
    return length > 0 && length < 512 ? std::wstring(value, length) : std::wstring();
}

void Record(const std::string& line) {
    std::wstring path = Environment(L"QUARNFD_TRUST_RECORD");
    if (path.empty()) return;
    HANDLE record = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (record == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(record, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(record);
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
    std::wstring how = Environment(L"QUARNFD_TRUST_SWAP");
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

// The layouts of the two records it reads, as far as it reads them.
struct FileInfoStart {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
};
struct TrustDataStart {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    FileInfoStart* pFile;
    DWORD dwStateAction;
};

extern "C" LONG WINAPI WinVerifyTrustEx(HWND, GUID*, TrustDataStart* data) {
    constexpr DWORD kVerify = 1;
    if (data != nullptr && data->dwStateAction == kVerify && data->pFile != nullptr &&
        data->pFile->pcwszFilePath != nullptr) {
        Swap(data->pFile->pcwszFilePath);
    }
    return 0;
}
