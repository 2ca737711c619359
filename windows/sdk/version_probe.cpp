// Prints a file's version resource as Windows reads it (GetFileVersionInfoW, VerQueryValueW):
// the fixed versions and file type, then each string of the first translation's table.
//
// usage: version_probe.exe FILE     (exits 1 when the file has no version resource)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// Loads the file's version block into one buffer with two calls, then asks VerQueryValueW for
// pieces of it. Each answer is a pointer into that buffer, so the buffer has to live until the
// last line is printed. The queries depend on one another: the string paths are built from the
// translation read before them. A failure up to the translation ends the run, while a missing
// string gets a line of its own and the loop goes on.
constexpr const wchar_t* kStringNames[] = {L"FileDescription", L"FileVersion", L"InternalName",
                                           L"LegalCopyright", L"OriginalFilename", L"ProductName",
                                           L"ProductVersion"};

// Each DWORD packs two 16-bit parts, the more significant in the high word: high 0x000A0001 and
// low 0x00020003 print as 10.1.2.3.
void PrintVersion(const char* label, DWORD high, DWORD low) {
    std::printf("%s %u.%u.%u.%u\n", label, HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::printf("usage: version_probe.exe FILE\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) {
        std::printf("no version resource: error %lu\n", GetLastError());
        return 1;
    }
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) {
        std::printf("GetFileVersionInfoW failed: error %lu\n", GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The tests run left to right: the signature is read only after the query succeeded and
    // returned enough bytes for the structure.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof *fixed || fixed->dwSignature != VS_FFI_SIGNATURE) {
        std::printf("no fixed file information\n");
        return 1;
    }
    PrintVersion("fixed file version", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    PrintVersion("fixed product version", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    std::printf("file type %s\n", fixed->dwFileType == VFT_DLL   ? "DLL"
                                  : fixed->dwFileType == VFT_APP ? "application"
                                                                 : "other");

    struct Translation {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    // The block can hold several language and code page pairs; the pointer is to the first.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof *translation) {
        std::printf("no translation\n");
        return 1;
    }
    std::printf("translation %04X %u\n", translation->language, translation->codePage);
    for (const wchar_t* name : kStringNames) {
        wchar_t path[128];
        // The path needs both numbers as four hex digits: language 0x0409 with code page 1200
        // (0x04B0) gives 040904b0, although the line above printed the code page in decimal.
        std::swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\%04x%04x\\%ls",
                      translation->language, translation->codePage, name);
        wchar_t* value = nullptr;
        if (!VerQueryValueW(data.data(), path, reinterpret_cast<void**>(&value), &length)) {
            std::printf("%ls: missing\n", name);
            continue;
        }
        char text[512];
        WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, nullptr, nullptr);
        std::printf("%ls: %s\n", name, text);
    }
    return 0;
}
