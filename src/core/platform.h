// The one way the library reaches the platform: the Windows SDK headers on Windows, the
// emulation's declarations of the same calls on the host build. The kernel stand-in driver,
// which shares the driver contract, gets the kernel's headers and the few user-mode type names
// the contract is written in.
#ifndef QUARNFDAPI_CORE_PLATFORM_H
#define QUARNFDAPI_CORE_PLATFORM_H

#if defined(QUARNFD_KERNEL_MODE)
// mingw-w64's kernel headers define these two themselves, which C++ refuses as a second
// definition of the compiler intrinsics of the same names.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
typedef unsigned char BYTE;
typedef ULONG DWORD;
#define TEXT(quote) L##quote
#elif defined(_WIN32)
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
#include <sddl.h>
// mingw-w64 declares WINTRUST_DATA without its last member, pSignatureSettings, which the
// platform's record has had since Windows 8 (52 bytes on 32-bit). The short form is kept under
// another name and the whole record is WINTRUST_DATA, as on the host build.
#define WINTRUST_DATA WINTRUST_DATA_WITHOUT_SIGNATURE_SETTINGS
#include <softpub.h>
#include <wintrust.h>
#undef WINTRUST_DATA
struct WINTRUST_DATA : WINTRUST_DATA_WITHOUT_SIGNATURE_SETTINGS {
    void* pSignatureSettings;
};
#else
#include <win32emu/windows.h>
#endif

#endif
