// The one way the library reaches the platform: the Windows SDK headers on Windows, the
// emulation's declarations of the same calls on the host build.
#ifndef QUARNFDAPI_CORE_PLATFORM_H
#define QUARNFDAPI_CORE_PLATFORM_H

#if defined(_WIN32)
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>
#else
#include <win32emu/windows.h>
#endif

#endif
