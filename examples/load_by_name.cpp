// A host that loads quarnfdapi.dll at run time instead of linking its import library: every
// function is looked up by its Visual C++ decorated name, the only name the DLL exports.
// The header still gives each function's type.
//
// Prints each step; exits 0 when every step succeeded, 1 at the first that failed.
#include <windows.h>

#include <quarnfdapi.h>

#include "print.h"

namespace {

struct Api {
    decltype(&OvixInitialize) initialize;
    decltype(&OvixShutdown) shutdown;
    decltype(&OvixOpenHandle) openHandle;
    decltype(&OvixCloseHandle) closeHandle;
    decltype(&OvixGetVersion) getVersion;
};

template <class Function>
bool Resolve(HMODULE library, const char* decoratedName, Function* function) {
    *function = reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(library, decoratedName)));
    if (*function == nullptr) Print("%s is not exported\n", decoratedName);
    return *function != nullptr;
}

bool Run(const Api& api) {
    if (!Succeeded("OvixInitialize", api.initialize())) return false;
    void* handle = nullptr;
    bool ok = Succeeded("OvixOpenHandle", api.openHandle(&handle));
    if (ok) {
        OVIX_VERSION version;
        ok = Succeeded("OvixGetVersion", api.getVersion(handle, &version));
        if (ok) Print("driver version %lu.%lu.%lu\n", version.Major, version.Minor, version.Build);
        ok = Succeeded("OvixCloseHandle", api.closeHandle(handle)) && ok;
    }
    return Succeeded("OvixShutdown", api.shutdown()) && ok;
}

}  // namespace

int main() {
    HMODULE library = LoadLibraryW(L"quarnfdapi.dll");
    if (library == nullptr) {
        Print("cannot load quarnfdapi.dll: error %lu\n", GetLastError());
        return 1;
    }
    Api api;
    bool ok = Resolve(library, "?OvixInitialize@@YGKXZ", &api.initialize) &&
              Resolve(library, "?OvixShutdown@@YGKXZ", &api.shutdown) &&
              Resolve(library, "?OvixOpenHandle@@YGKPAPAX@Z", &api.openHandle) &&
              Resolve(library, "?OvixCloseHandle@@YGKPAX@Z", &api.closeHandle) &&
              Resolve(library, "?OvixGetVersion@@YGKPAXPAU_OVIX_VERSION@@@Z", &api.getVersion);
    if (ok) {
        Print("resolved 5 functions by their decorated names\n");
        // There are no undecorated aliases.
        if (GetProcAddress(library, "OvixInitialize") != nullptr) {
            Print("unexpected: OvixInitialize is exported undecorated\n");
            ok = false;
        }
    }
    ok = ok && Run(api);
    // Only after OvixShutdown: the library's threads and handles are gone by then.
    FreeLibrary(library);
    if (ok) Print("unloaded cleanly\n");
    return ok ? 0 : 1;
}
