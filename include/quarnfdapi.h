// quarnfdapi: user-mode client library of the quarnfd network filter driver.
//
// A host program loads quarnfdapi.dll (32-bit), calls OvixInitialize once, opens client handles
// with OvixOpenHandle and issues requests on them, registers notification callbacks, and calls
// OvixShutdown before it unloads the library. Include <windows.h> before this header on Windows.
//
// Every function returns a Win32 status (0 is success), except
// OvixVerifyBindControlInstallation, which returns an OVIX_BIND_CTRL_STATUS_TYPE. Statuses the
// library produces itself:
//   1  ERROR_INVALID_FUNCTION    the library is not initialised
//   6  ERROR_INVALID_HANDLE      the client handle is not open
//   8  ERROR_NOT_ENOUGH_MEMORY   memory ran out
//   31 ERROR_GEN_FAILURE         a version answer of the wrong size; a repair that cannot be prepared
//   87 ERROR_INVALID_PARAMETER   a required pointer is null, a value is out of range, or a length
//                                would make the request record exceed 4 GiB
// Every other status is passed through unchanged from the platform or the driver.
//
// Validation order in every call that takes a client handle: initialised, arguments, handle,
// resources, the driver's answer. The first failing check decides the status.
#ifndef QUARNFDAPI_H
#define QUARNFDAPI_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <win32emu/types.h>
#endif

// Opaque driver version, filled by the driver. Always exactly 12 bytes.
typedef struct _OVIX_VERSION {
    DWORD Major;
    DWORD Minor;
    DWORD Build;
} OVIX_VERSION;

// One interface as the driver reports it.
typedef struct _OVIX_INTERFACE_INFO {
    GUID InterfaceGuid;
    DWORD Flags;            // OVIX_INTERFACE_* bits
    DWORD Mtu;
    BYTE MacAddress[6];
    BYTE Reserved[2];
    char FriendlyName[64];  // zero-terminated
} OVIX_INTERFACE_INFO;

#define OVIX_INTERFACE_BLOCKED         0x00000001u
#define OVIX_INTERFACE_COUNTERMEASURES 0x00000002u
#define OVIX_INTERFACE_CAPTURING       0x00000004u

// The block OvixEnumInterfaces hands out: a count and that many entries. Release it with
// OvixFreeMemory, never another way.
typedef struct _OVIX_INTERFACE_INFO_LIST {
    DWORD Count;
    OVIX_INTERFACE_INFO Interfaces[1];
} OVIX_INTERFACE_INFO_LIST;

typedef enum _OVIX_FILTER_TYPE {
    OVIX_FILTER_TYPE_ALLOW = 1,  // pass only the listed EtherTypes
    OVIX_FILTER_TYPE_BLOCK = 2   // drop the listed EtherTypes
} OVIX_FILTER_TYPE;

typedef enum _OVIX_BIND_CTRL_STATUS_TYPE {
    OVIX_BIND_CTRL_INSTALLED = 1,      // already in the system directory
    OVIX_BIND_CTRL_NOT_INSTALLED = 2,  // missing, and not put there
    OVIX_BIND_CTRL_COPIED = 3          // was missing; a verified copy is there now
} OVIX_BIND_CTRL_STATUS_TYPE;

// Every notification starts with this 32-byte header; the body follows. The library reads only
// MessageClass; the other fields are the driver's.
typedef struct _OVIX_NOTIFICATION_HEADER {
    DWORD MessageLength;  // the whole message in bytes, header included
    DWORD MessageClass;
    BYTE DriverDefined[24];
} OVIX_NOTIFICATION_HEADER;

#define OVIX_NOTIFICATION_HEADER_SIZE 32u
#define OVIX_MAX_NOTIFICATION_SIZE 16384u

// Called on the library's dispatcher thread, one call at a time. The message is lent for the
// duration of the call only.
typedef void(WINAPI* OVIX_NOTIFICATION_CALLBACK)(void* message, void* context);

// Lifecycle. Call from one thread, with no other call of the library in progress.
DWORD WINAPI OvixInitialize(void);
// From a notification callback: ERROR_POSSIBLE_DEADLOCK (1131) at once, and nothing changes.
DWORD WINAPI OvixShutdown(void);

// Client handles.
DWORD WINAPI OvixOpenHandle(void** handleOut);
DWORD WINAPI OvixCloseHandle(void* handle);

// Interface control. A null interfaceGuid in the capture calls means every interface.
DWORD WINAPI OvixBlockInterface(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixUnblockInterface(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixEnableCountermeasures(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixDisableCountermeasures(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixEnablePacketCapture(void* handle, GUID* interfaceGuid, DWORD captureOption);
DWORD WINAPI OvixDisablePacketCapture(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixSetIcmpFilter(void* handle, GUID* interfaceGuid, DWORD icmpFilterValue);
DWORD WINAPI OvixSetEtherTypeFilter(void* handle, GUID* interfaceGuid, USHORT etherTypeCount,
                                    USHORT* etherTypes, OVIX_FILTER_TYPE filterType);
DWORD WINAPI OvixSendPacket(void* handle, GUID* interfaceGuid, void* sendContext,
                            DWORD packetLength, BYTE* packet);

// Information.
DWORD WINAPI OvixEchoMessage(void* handle, char* text);
DWORD WINAPI OvixGetVersion(void* handle, OVIX_VERSION* version);
DWORD WINAPI OvixEnumInterfaces(void* handle, OVIX_INTERFACE_INFO_LIST** list);
DWORD WINAPI OvixFreeMemory(void* block);

// NDIS OID pass-through. The buffer carries the caller's bytes in and the answer out; the
// answer never exceeds the stated length. Counts are written on success and failure alike.
DWORD WINAPI OvixQueryOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                          DWORD* bytesWritten, DWORD* bytesNeeded);
DWORD WINAPI OvixSetOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                        DWORD* bytesRead, DWORD* bytesNeeded);
DWORD WINAPI OvixMethodOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD inputLength,
                           DWORD outputLength, void* buffer, DWORD methodId, DWORD* bytesRead,
                           DWORD* bytesWritten, DWORD* bytesNeeded);

// Notifications. A non-zero mask registers (bits are ORed in; every registered handle receives
// every message), 0 withdraws. previousMask receives the mask from before the call on success.
DWORD WINAPI OvixRegisterNotification(void* handle, DWORD mask, OVIX_NOTIFICATION_CALLBACK callback,
                                      void* context, DWORD* previousMask);

// Installation maintenance. Both may be called at any time, also before OvixInitialize; they
// run wholly on the calling thread, take no lock and start no thread.

// Makes sure the bind-control library quarnfdbctl.dll is in the native system directory. WOW64
// file-system redirection is off for the calling thread only around the calls on that library in
// the system directory (its queries and the copy); the signature check runs with the thread's
// own setting, which the call leaves as it found it. Returns
//   OVIX_BIND_CTRL_INSTALLED      it was already there; nothing was verified or copied
//   OVIX_BIND_CTRL_COPIED         it was missing; the copy under the 32-bit Program Files folder,
//                                 <folder>\Marvesk\Tavrin\drv\quarnfdbctl.dll, passed the driver
//                                 signing check and is there now
//   OVIX_BIND_CTRL_NOT_INSTALLED  every other outcome: the system directory could not be read, a
//                                 path is too long, the target could not be queried for a reason
//                                 other than its absence (access denied, say), the source is
//                                 missing or not trusted, or it is still absent after the copy
OVIX_BIND_CTRL_STATUS_TYPE WINAPI OvixVerifyBindControlInstallation(void);

// Reinstalls the filter driver with drv\quarninstfd.exe beside the host executable: " /U" first
// when the quarnfd service is registered (its DisplayName can be read with full access), then
// " ". Each run writes to %windir%\TEMP\quarn-win-driverinstaller-<UTC time>.log (a run whose log
// cannot be created runs without one) and is waited for at most 90 000 ms. The first run that does not return 0 ends the repair. Returns
//   0           every run exited with exit code 0
//   1603        ERROR_INSTALL_FAILURE: an installer run exited with another exit code
//   1460        ERROR_TIMEOUT: an installer run was still running after 90 000 ms; it is left
//               running, and no further run is started
//   31          ERROR_GEN_FAILURE: the host executable's path cannot be read or is 260 characters
//               or more, the installer path does not fit in 260, or the WOW64 state cannot be read
//   0x80070006  E_HANDLE: the installer started without a process handle
//   otherwise   the last error of the launch (2 when the installer is missing), of the wait or of
//               the exit-code query
DWORD WINAPI OvixFilterDriverRepair(void);

#endif
