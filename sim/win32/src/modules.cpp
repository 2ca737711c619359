// Loadable modules by name with their exports, a module that can fail to load and exports a
// test can remove, files planted under a module's name, and the host executable's path.
//
// A load by name takes a module already in the process first (kernel32.dll is in every
// process, and is a known DLL, never searched for). Otherwise a bare-name load searches the
// host executable's folder before the system directory, so a file of the module's name planted
// there is loaded in its place. LoadLibraryExW's search flags name the folders searched instead:
// the application's folder, the system directory, or both (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
// the user directories it adds are empty here, as nothing adds any).
// The loader of a 32-bit process under WOW64 finds system DLLs in the system directory as the
// calling thread sees it: with redirection off for that thread it would find the native 64-bit
// image, which it cannot map (ERROR_BAD_EXE_FORMAT).
#include "machine_internal.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace sim::detail {
namespace {

struct Module {
    std::u16string name;
    HMODULE handle;
    bool alwaysLoaded;  // in every process from the start
    std::map<std::string, FARPROC> exports;
    std::u16string plantedFile;  // a planted module's native path; empty for the system's own
};

template <class Function>
FARPROC AsProc(Function function) {
    using PlainFunction = void (*)();
    return reinterpret_cast<FARPROC>(reinterpret_cast<PlainFunction>(function));
}

HMODULE HandleAt(uintptr_t address) { return reinterpret_cast<HMODULE>(address); }

std::vector<Module> StandardModules() {
    return {
        {u"kernel32.dll", HandleAt(0x7FF10000), true,
         {{"GetSystemWow64DirectoryW", AsProc(&GetSystemWow64DirectoryW)},
          {"Wow64DisableWow64FsRedirection", AsProc(&Wow64DisableWow64FsRedirection)},
          {"Wow64RevertWow64FsRedirection", AsProc(&Wow64RevertWow64FsRedirection)}},
         {}},
        {u"Wintrust.dll", HandleAt(0x7FF20000), false,
         {{"WinVerifyTrustEx", AsProc(&WinVerifyTrustEx)}}, {}},
    };
}

struct ModuleTable {
    std::vector<Module> modules = StandardModules();  // planted ones after the system's
    std::set<std::u16string> failingLoads;  // folded names
    std::map<HMODULE, size_t> references;
    std::vector<ModuleLoad> loads;
    uintptr_t nextPlantedHandle = 0x10000000;
};

using Modules = MachinePart<ModuleTable>;

const bool registered = (RegisterResetHook(&Modules::Reset), true);

// Modules::Lock() held.
Module* FindSystemModuleLocked(const std::u16string& name) {
    for (Module& module : Modules::Get().modules) {
        if (module.plantedFile.empty() && FoldCase(module.name) == FoldCase(name)) return &module;
    }
    return nullptr;
}

Module* FindLoadedLocked(const std::u16string& name) {
    const std::map<HMODULE, size_t>& references = Modules::Get().references;
    for (Module& module : Modules::Get().modules) {
        auto held = references.find(module.handle);
        bool loaded = module.alwaysLoaded || (held != references.end() && held->second != 0);
        if (loaded && FoldCase(module.name) == FoldCase(name)) return &module;
    }
    return nullptr;
}

Module* FindByHandleLocked(HMODULE handle) {
    for (Module& module : Modules::Get().modules) {
        if (module.handle == handle) return &module;
    }
    return nullptr;
}

// The module of a planted file, made on its first load.
Module& PlantedModuleLocked(const std::u16string& name, const std::u16string& file) {
    for (Module& module : Modules::Get().modules) {
        if (FoldCase(module.plantedFile) == FoldCase(file)) return module;
    }
    HMODULE handle = HandleAt(Modules::Get().nextPlantedHandle);
    Modules::Get().nextPlantedHandle += 0x10000;
    Modules::Get().modules.push_back(Module{name, handle, false, {}, file});
    return Modules::Get().modules.back();
}

Module& FindForTest(const std::u16string& name) {
    Module* module = FindSystemModuleLocked(name);
    if (module == nullptr) Misuse("no module of that name");
    return *module;
}

// The 32-bit system directory, where a 32-bit process's system DLLs come from.
std::u16string ThirtyTwoBitSystemDirectory() {
    return CurrentWindowsKind() == WindowsKind::Wow64 ? Wow64DirectoryText()
                                                      : SystemDirectoryText();
}

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// Whether a load with `flags` searches a folder that one of `folderFlags` names: with no
// search flag, the standard search order goes through every folder.
bool Searches(DWORD flags, DWORD folderFlags) {
    return (flags & kSearchFlags) == 0 || (flags & (folderFlags | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) != 0;
}

// The flags LoadLibraryExW takes by name: the search flags, and the safe-current-directory
// flag, which changes nothing here since no load searches the current directory. The DLL's
// own folder needs a full path, which a load by name is not; the flags that load as data or
// change how an image is mapped are not part of this machine.
bool AreLoadFlagsValid(DWORD flags) {
    constexpr DWORD kAccepted = (kSearchFlags & ~LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) | LOAD_LIBRARY_SAFE_CURRENT_DIRS;
    return (flags & ~kAccepted) == 0;
}

// Loads by `load.name` as `load.flags` ask, filling in `load.image`, or fails with
// `load.lastError`.
HMODULE LoadByName(ModuleLoad& load) {
    std::u16string hostPath = HostExecutablePathText();
    std::optional<std::u16string> candidate =
        NormalisePath(hostPath.substr(0, hostPath.rfind(u'\\') + 1) + load.name);
    bool searchesHostFolder = Searches(load.flags, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    bool searchesSystemDirectory = Searches(load.flags, LOAD_LIBRARY_SEARCH_SYSTEM32);
    bool planted = searchesHostFolder && candidate && IsFile(*candidate);
    bool findsNativeImage = CurrentWindowsKind() == WindowsKind::Wow64 && load.redirectionDisabled;
    std::u16string systemDirectory = ThirtyTwoBitSystemDirectory();

    std::lock_guard<std::mutex> hold(Modules::Lock());
    if (Modules::Get().failingLoads.count(FoldCase(load.name)) != 0) {
        load.lastError = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    Module* module = FindLoadedLocked(load.name);
    if (module == nullptr && planted) module = &PlantedModuleLocked(load.name, *candidate);
    if (module == nullptr) {
        module = searchesSystemDirectory ? FindSystemModuleLocked(load.name) : nullptr;
        if (module == nullptr) {
            load.lastError = ERROR_MOD_NOT_FOUND;
            return nullptr;
        }
        if (findsNativeImage) {
            load.lastError = ERROR_BAD_EXE_FORMAT;
            return nullptr;
        }
    }
    ++Modules::Get().references[module->handle];
    load.image =
        module->plantedFile.empty() ? systemDirectory + u"\\" + module->name : module->plantedFile;
    return module->handle;
}

// LoadLibraryW and LoadLibraryExW (`function`): the fault-plan check, then the load unless its
// arguments are refused, recorded whatever the outcome.
HMODULE LoadAndRecord(const char* function, LPCWSTR fileName, DWORD flags, bool argumentsValid) {
    ModuleLoad load{function, FromWide(fileName), flags, RedirectionDisabledForThisThread(), {}, 0};
    RecordCall(function, load.name);
    HMODULE module = nullptr;
    if (ShouldFail(function))
        load.lastError = GetLastError();
    else if (!argumentsValid)
        load.lastError = ERROR_INVALID_PARAMETER;
    else
        module = LoadByName(load);
    {
        std::lock_guard<std::mutex> hold(Modules::Lock());
        Modules::Get().loads.push_back(load);
    }
    if (module == nullptr) SetLastError(load.lastError);
    return module;
}

}  // namespace

size_t ModuleReferenceCount() {
    std::lock_guard<std::mutex> hold(Modules::Lock());
    size_t count = 0;
    for (const auto& [handle, references] : Modules::Get().references) count += references;
    return count;
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void SetModuleLoadFails(const std::u16string& module) {
    std::lock_guard<std::mutex> hold(Modules::Lock());
    Modules::Get().failingLoads.insert(FoldCase(FindForTest(module).name));
}

void RemoveExport(const std::u16string& module, const std::string& function) {
    std::lock_guard<std::mutex> hold(Modules::Lock());
    FindForTest(module).exports.erase(function);
}

std::vector<ModuleLoad> ModuleLoads() {
    std::lock_guard<std::mutex> hold(Modules::Lock());
    return Modules::Get().loads;
}

}  // namespace sim

using namespace sim::detail;

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    return LoadAndRecord("LoadLibraryW", fileName, 0, true);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    // The file argument is reserved.
    bool argumentsValid = file == nullptr && AreLoadFlagsValid(flags);
    return LoadAndRecord("LoadLibraryExW", fileName, flags, argumentsValid);
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR procName) {
    if (ShouldFail("GetProcAddress")) return nullptr;
    std::lock_guard<std::mutex> hold(Modules::Lock());
    Module* module = FindByHandleLocked(handle);
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto found = procName == nullptr ? module->exports.end() : module->exports.find(procName);
    if (found == module->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return found->second;
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
    std::u16string name;
    {
        std::lock_guard<std::mutex> hold(Modules::Lock());
        if (const Module* module = FindByHandleLocked(handle)) name = module->name;
    }
    RecordCall("FreeLibrary", name);
    if (ShouldFail("FreeLibrary")) return FALSE;
    std::lock_guard<std::mutex> hold(Modules::Lock());
    auto references = Modules::Get().references.find(handle);
    if (references == Modules::Get().references.end() || references->second == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --references->second;
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (ShouldFail("GetModuleFileNameW")) return 0;
    if (module != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::u16string path = HostExecutablePathText();
    if (path.size() < size) {
        path.copy(fileName, path.size());
        fileName[path.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    }
    // Cut short to the buffer, terminator included, as the platform does since Windows Vista.
    if (size > 0) {
        path.copy(fileName, size - 1);
        fileName[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
