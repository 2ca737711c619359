// The loader's entry point. Loading only turns off thread attach and detach notifications:
// start-up is OvixInitialize's work, and unloading cleans nothing up (OvixShutdown does).
#include "core/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
