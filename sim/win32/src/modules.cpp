// Loadable modules by name with their exports, a module that can fail to load and exports a
// test can remove, and the host executable's path.
//
// The loader of a 32-bit process under WOW64 finds system DLLs in the system directory as the
// calling thread sees it: with redirection off for that thread it would find the native 64-bit
// image, which it cannot map (ERROR_BAD_EXE_FORMAT). A module already in the process only gains
// a reference, whatever the thread's redirection; kernel32.dll is in every process.
#include "machine_internal.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace sim::detail {
namespace {

struct Module {
    const char16_t* name;
    HMODULE handle;
    bool inEveryProcess;
    std::map<std::string, FARPROC> exports;
};

template <class Function>
FARPROC AsProc(Function function) {
    using PlainFunction = void (*)();
    return reinterpret_cast<FARPROC>(reinterpret_cast<PlainFunction>(function));
}

std::vector<Module> StandardModules() {
    return {
        {u"kernel32.dll", reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7FF10000)), true,
         {{"GetSystemWow64DirectoryW", AsProc(&GetSystemWow64DirectoryW)},
          {"Wow64DisableWow64FsRedirection", AsProc(&Wow64DisableWow64FsRedirection)},
          {"Wow64RevertWow64FsRedirection", AsProc(&Wow64RevertWow64FsRedirection)}}},
        {u"Wintrust.dll", reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7FF20000)), false,
         {{"WinVerifyTrustEx", AsProc(&WinVerifyTrustEx)}}},
    };
}

struct ModuleTable {
    std::vector<Module> modules = StandardModules();
    std::set<std::u16string> failingLoads;  // folded names
    std::map<HMODULE, size_t> references;
    std::vector<std::u16string> loads;
};

using Modules = MachinePart<ModuleTable>;

void ResetModules() {
    Modules::Reset();
    Live().modules = 0;
}

const bool registered = (RegisterResetHook(&ResetModules), true);

// Modules::Lock() held.
Module* FindByNameLocked(const std::u16string& name) {
    for (Module& module : Modules::Get().modules) {
        if (FoldCase(module.name) == FoldCase(name)) return &module;
    }
    return nullptr;
}

Module* FindByHandleLocked(HMODULE handle) {
    for (Module& module : Modules::Get().modules) {
        if (module.handle == handle) return &module;
    }
    return nullptr;
}

Module& FindForTest(const std::u16string& name) {
    Module* module = FindByNameLocked(name);
    if (module == nullptr) {
        fprintf(stderr, "win32emu: no module of that name\n");
        abort();
    }
    return *module;
}

}  // namespace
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

std::vector<std::u16string> ModuleLoads() {
    std::lock_guard<std::mutex> hold(Modules::Lock());
    return Modules::Get().loads;
}

}  // namespace sim

using namespace sim::detail;

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    std::u16string name = FromWide(fileName);
    RecordCall("LoadLibraryW", name);
    {
        std::lock_guard<std::mutex> hold(Modules::Lock());
        Modules::Get().loads.push_back(name);
    }
    if (ShouldFail("LoadLibraryW")) return nullptr;
    bool findsNativeImage =
        CurrentWindowsKind() == sim::WindowsKind::Wow64 && RedirectionDisabledForThisThread();
    std::lock_guard<std::mutex> hold(Modules::Lock());
    Module* module = FindByNameLocked(name);
    if (module == nullptr || Modules::Get().failingLoads.count(FoldCase(name)) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    size_t& references = Modules::Get().references[module->handle];
    if (!module->inEveryProcess && references == 0 && findsNativeImage) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    ++references;
    ++Live().modules;
    return module->handle;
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
    --Live().modules;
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
