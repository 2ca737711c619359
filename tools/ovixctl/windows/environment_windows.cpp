// Windows: the installed quarnfdapi.dll, found by the platform's usual search (the folder of
// ovixctl.exe first), its exports resolved by the decorated names it is built with.
#include "driver_api.h"

#include <winver.h>

#include <vector>

#include "statuses.h"

namespace ovixctl {
namespace {

// Null whenever no driver environment is open. Resolve looks exports up in it, so it must be set
// first.
HMODULE library = nullptr;

// Function is deduced from the slot, so each export gets the type declared in DriverApi. Nothing
// checks that type against the export, so the name and the slot must be paired with care. On
// failure the slot is left untouched.
template <class Function>
bool Resolve(Function& slot, const char* exportName, DWORD& status, std::string& error) {
    FARPROC address = GetProcAddress(library, exportName);
    if (!address) {
        // Read before the message is built, because later calls may overwrite the thread's last
        // error.
        status = GetLastError();
        error = std::string("quarnfdapi.dll has no export ") + exportName;
        return false;
    }
    // GetProcAddress hands out a generic function pointer; the export's type is known.
    slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return true;
}

}  // namespace

// On failure `status` and `error` describe the first step that failed. The slots filled before it
// then point into a library that has been released, so `api` must not be used.
bool OpenDriverEnvironment(DriverApi& api, DWORD& status, std::string& error) {
    library = LoadLibraryW(L"quarnfdapi.dll");
    if (!library) {
        status = GetLastError();
        error = "cannot load quarnfdapi.dll";
        return false;
    }
    // The && chain stops at the first missing export, so its status and error are not overwritten
    // by later ones. Decorated names carry the calling convention and parameter types, so an
    // export whose signature differs is not found under the name given here.
    const bool resolved =
        Resolve(api.Initialize, "?OvixInitialize@@YGKXZ", status, error) &&
        Resolve(api.Shutdown, "?OvixShutdown@@YGKXZ", status, error) &&
        Resolve(api.OpenHandle, "?OvixOpenHandle@@YGKPAPAX@Z", status, error) &&
        Resolve(api.CloseHandle, "?OvixCloseHandle@@YGKPAX@Z", status, error) &&
        Resolve(api.BlockInterface, "?OvixBlockInterface@@YGKPAXPAU_GUID@@@Z", status, error) &&
        Resolve(api.UnblockInterface, "?OvixUnblockInterface@@YGKPAXPAU_GUID@@@Z", status,
                error) &&
        Resolve(api.EnableCountermeasures, "?OvixEnableCountermeasures@@YGKPAXPAU_GUID@@@Z",
                status, error) &&
        Resolve(api.DisableCountermeasures, "?OvixDisableCountermeasures@@YGKPAXPAU_GUID@@@Z",
                status, error) &&
        Resolve(api.EnablePacketCapture, "?OvixEnablePacketCapture@@YGKPAXPAU_GUID@@K@Z", status,
                error) &&
        Resolve(api.DisablePacketCapture, "?OvixDisablePacketCapture@@YGKPAXPAU_GUID@@@Z", status,
                error) &&
        Resolve(api.SetIcmpFilter, "?OvixSetIcmpFilter@@YGKPAXPAU_GUID@@K@Z", status, error) &&
        Resolve(api.SetEtherTypeFilter,
                "?OvixSetEtherTypeFilter@@YGKPAXPAU_GUID@@GPAGW4_OVIX_FILTER_TYPE@@@Z", status,
                error) &&
        Resolve(api.SendPacket, "?OvixSendPacket@@YGKPAXPAU_GUID@@0KPAE@Z", status, error) &&
        Resolve(api.EchoMessage, "?OvixEchoMessage@@YGKPAXPAD@Z", status, error) &&
        Resolve(api.GetVersion, "?OvixGetVersion@@YGKPAXPAU_OVIX_VERSION@@@Z", status, error) &&
        Resolve(api.EnumInterfaces,
                "?OvixEnumInterfaces@@YGKPAXPAPAU_OVIX_INTERFACE_INFO_LIST@@@Z", status, error) &&
        Resolve(api.FreeMemory, "?OvixFreeMemory@@YGKPAX@Z", status, error) &&
        Resolve(api.QueryOid, "?OvixQueryOid@@YGKPAXPAU_GUID@@KK0PAK2@Z", status, error) &&
        Resolve(api.SetOid, "?OvixSetOid@@YGKPAXPAU_GUID@@KK0PAK2@Z", status, error) &&
        Resolve(api.MethodOid, "?OvixMethodOid@@YGKPAXPAU_GUID@@KKK0KPAK22@Z", status, error) &&
        Resolve(api.RegisterNotification,
                "?OvixRegisterNotification@@YGKPAXKP6GX00@Z0PAK@Z", status, error) &&
        Resolve(api.VerifyBindControlInstallation,
                "?OvixVerifyBindControlInstallation@@YG?AW4_OVIX_BIND_CTRL_STATUS_TYPE@@XZ", status,
                error) &&
        Resolve(api.FilterDriverRepair, "?OvixFilterDriverRepair@@YGKXZ", status, error);
    // All exports or none: a partly resolved library is released again. The error was saved
    // earlier, so FreeLibrary cannot change what is reported.
    if (!resolved) CloseDriverEnvironment();
    return resolved;
}

// Function pointers taken from the library are invalid afterwards. A second call does nothing,
// because the handle is already null.
void CloseDriverEnvironment() {
    if (library) FreeLibrary(library);
    library = nullptr;
}

std::string LibraryVersionDescription() {
    // Works with or without an open environment. A library loaded just for this question is
    // released again at the end, while one already open is only borrowed.
    const bool loadedHere = library == nullptr;
    HMODULE module = loadedHere ? LoadLibraryW(L"quarnfdapi.dll") : library;
    if (!module) return "quarnfdapi.dll cannot be loaded: " + FormatStatus(GetLastError());
    wchar_t path[MAX_PATH];
    const DWORD pathLength = GetModuleFileNameW(module, path, MAX_PATH);
    std::string line;
    DWORD ignored = 0;
    // GetModuleFileNameW returns the full buffer size when it has to cut the path, so only a
    // length below MAX_PATH is a complete one. Otherwise the size stays 0 and the text for a
    // missing version resource is used.
    const DWORD size = pathLength > 0 && pathLength < MAX_PATH
                           ? GetFileVersionInfoSizeW(path, &ignored)
                           : 0;
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    // The order matters: the first call fills `data`, and the second points `fixed` into it.
    // `data` must therefore outlive every use of `fixed`.
    if (size > 0 && GetFileVersionInfoW(path, 0, size, data.data()) &&
        VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength) &&
        fixed && fixedLength >= sizeof *fixed) {
        // Each DWORD packs two 16-bit parts. 0x00020005 and 0x00010003 read as 2.5.1.3.
        line = "quarnfdapi.dll file version " + std::to_string(HIWORD(fixed->dwFileVersionMS)) +
               "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionLS));
    } else {
        line = "quarnfdapi.dll has no version resource";
    }
    if (loadedHere) FreeLibrary(module);
    return line;
}

// The log names come from the time each run started; the repair does not hand them out.
std::vector<std::string> DescribeInstallerRuns() { return {}; }

const char* DriverEnvironmentDescription() {
    // A string literal, so the caller has nothing to free and may keep the pointer.
    return "The commands talk to the quarnfd driver installed on this machine through "
           "quarnfdapi.dll.";
}

}  // namespace ovixctl
