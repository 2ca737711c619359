// quarnfdapi: user-mode client library of the quarnfd network filter driver.
//
// A host program loads quarnfdapi.dll (32-bit), calls OvixInitialize once, opens client handles
// with OvixOpenHandle and issues requests on them, registers notification callbacks, and calls
// OvixShutdown before it unloads the library. Include <windows.h> before this header on Windows.
//
// Every function returns a Win32 status (0 is success), except
// OvixVerifyBindControlInstallation, which returns an OVIX_BIND_CTRL_STATUS_TYPE. Statuses the
// library produces itself:
//   1    ERROR_INVALID_FUNCTION   the library is not initialised
//   6    ERROR_INVALID_HANDLE     the client handle is not open
//   8    ERROR_NOT_ENOUGH_MEMORY  memory ran out
//   31   ERROR_GEN_FAILURE        a version answer of the wrong size; a repair that cannot be
//                                 prepared
//   87   ERROR_INVALID_PARAMETER  a required pointer is null, a value is out of range, or a length
//                                 would make the request record exceed 4 GiB
//   995  ERROR_OPERATION_ABORTED  a registration from a callback while another thread stops the
//                                 notification threads
//   1131 ERROR_POSSIBLE_DEADLOCK  OvixShutdown from a callback
// Every other status is passed through unchanged from the platform or the driver.
//
// Validation order in every call that takes a client handle: initialised, arguments, handle,
// resources, the driver's answer. The first failing check decides the status.
//
// Names: the functions are __stdcall C++ functions. The DLL exports each only under its Visual
// C++ decorated name (?OvixInitialize@@YGKXZ), which is what GetProcAddress takes; an
// undecorated "OvixInitialize" is not found. This header is also C (C99 and later); a C compiler
// names the same declarations the stdcall C way, an underscore, the name, '@' and the bytes of
// arguments (_OvixInitialize@0, _OvixQueryOid@28), and both import libraries resolve those names
// to the decorated exports, so a C host links as a C++ host does.
#ifndef QUARNFDAPI_H
#define QUARNFDAPI_H

// The SDK's version; the build refuses a header whose numbers differ from the project's.
#define QUARNFDAPI_VERSION_MAJOR 1
#define QUARNFDAPI_VERSION_MINOR 0
#define QUARNFDAPI_VERSION_PATCH 0
#define QUARNFDAPI_VERSION_STRING "1.0.0"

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

// Every notification starts with this 32-byte header; the body follows. The library sorts
// messages by MessageClass alone; the other fields are the driver's, and no byte the driver
// wrote is changed. A callback may read a message as far as its MessageLength says, up to
// OVIX_MAX_NOTIFICATION_SIZE, and always its first OVIX_NOTIFICATION_HEADER_SIZE bytes: when the
// field says more than the driver returned, the message lent is that long, zero past the
// driver's bytes. When it says less, the message lent is as long as the driver returned.
typedef struct _OVIX_NOTIFICATION_HEADER {
    DWORD MessageLength;  // the whole message in bytes, header included, as the driver states it
    DWORD MessageClass;
    BYTE DriverDefined[24];
} OVIX_NOTIFICATION_HEADER;

#define OVIX_NOTIFICATION_HEADER_SIZE 32u
#define OVIX_MAX_NOTIFICATION_SIZE 16384u

// Called on the library's dispatcher thread, one call at a time. The message is lent for the
// duration of the call only.
typedef void(WINAPI* OVIX_NOTIFICATION_CALLBACK)(void* message, void* context);

// Each function's comment names the statuses the library itself returns; a request also returns
// whatever the driver answered.
//
// Ownership: the host owns every buffer, GUID and context it passes, and the library keeps none
// of them after the call returns (a notification context stays the host's; the library passes it
// back unread). The library owns the client handles and the messages it lends to callbacks. The
// one block it hands over is the interface list of OvixEnumInterfaces, released with
// OvixFreeMemory.

// Lifecycle. Call from one thread, with no other call of the library in progress.

// Starts the library: opens the driver's control device and creates the library's lock, events
// and message queues. A second call while started returns 0 and does nothing. Returns 0; 8 when
// memory runs out; otherwise the platform's error of the device open (2 when the driver is not
// installed) or of an event's creation. On failure nothing stays open and the call may be
// repeated.
DWORD WINAPI OvixInitialize(void);
// Stops the library before the host unloads it: releases every client handle still open (calls
// in progress on them must have returned), stops the notification threads and waits for them,
// frees undelivered messages and closes the device. OvixInitialize may start it again; the old
// handles are gone then, and a new handle may get an old one's value. Returns 0; 1 when the
// library is not started.
// From a notification callback: ERROR_POSSIBLE_DEADLOCK (1131) at once, and nothing changes.
DWORD WINAPI OvixShutdown(void);

// Client handles. Any thread may use a handle, also while another call on it runs.

// Opens a client handle and stores it in *handleOut. Returns 0; 1 not started; 87 handleOut is
// null; 8 out of memory (null is stored then).
DWORD WINAPI OvixOpenHandle(void** handleOut);
// Closes a client handle. Calls in progress on it finish normally, and the last of them frees it.
// Its callback may still be called after the close returns (the delivery under way, and more
// while calls keep the handle alive): keep the context valid until OvixShutdown has returned, or
// withdraw the registration first (see OvixRegisterNotification for the one delivery a withdrawal
// may still see). Closing the last open handle stops the notification threads.
// Returns 0; 1 not started; 87 null; 6 not open (a second close included).
DWORD WINAPI OvixCloseHandle(void* handle);

// Interface control: each sends the driver one request naming the interface and returns the
// driver's answer. Library statuses: 1 not started, 6 not open, 87 when handle or interfaceGuid
// is null (where a GUID is required), and 8 out of memory in the two calls with a variable-size
// record.

// Block and unblock the interface.
DWORD WINAPI OvixBlockInterface(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixUnblockInterface(void* handle, GUID* interfaceGuid);
// Switch the driver's countermeasures on the interface on and off.
DWORD WINAPI OvixEnableCountermeasures(void* handle, GUID* interfaceGuid);
DWORD WINAPI OvixDisableCountermeasures(void* handle, GUID* interfaceGuid);
// Switch packet capture on and off. A null interfaceGuid means every interface (and is no
// error). captureOption goes to the driver as is.
DWORD WINAPI OvixEnablePacketCapture(void* handle, GUID* interfaceGuid, DWORD captureOption);
DWORD WINAPI OvixDisablePacketCapture(void* handle, GUID* interfaceGuid);
// Sets the interface's ICMP filter value, which the driver interprets.
DWORD WINAPI OvixSetIcmpFilter(void* handle, GUID* interfaceGuid, DWORD icmpFilterValue);
// Sets the interface's EtherType filter: the etherTypeCount 16-bit values, passed through in the
// caller's order, are the ones allowed (OVIX_FILTER_TYPE_ALLOW) or dropped (_BLOCK). A count of 0
// sends an empty list. 87 also for a filter type other than 1 or 2, or a null etherTypes with a
// non-zero count; 8 out of memory.
DWORD WINAPI OvixSetEtherTypeFilter(void* handle, GUID* interfaceGuid, USHORT etherTypeCount,
                                    USHORT* etherTypes, OVIX_FILTER_TYPE filterType);
// Hands the driver a raw frame of packetLength bytes to send on the interface. sendContext is
// passed to the driver as a 64-bit value and never dereferenced. 87 also for a null packet (even
// with length 0) or a length the request record cannot hold; 8 out of memory.
DWORD WINAPI OvixSendPacket(void* handle, GUID* interfaceGuid, void* sendContext,
                            DWORD packetLength, BYTE* packet);

// Information.

// Sends the zero-terminated text to the driver, a test of the channel. Returns the driver's
// status; 1, 6, 87 (null handle or text).
DWORD WINAPI OvixEchoMessage(void* handle, char* text);
// Reads the driver's version into the caller's record. Returns 0; 31 when the driver answered
// with other than 12 bytes (the record may then be partly written); 1, 6, 87 (null handle or
// version); otherwise the driver's status.
DWORD WINAPI OvixGetVersion(void* handle, OVIX_VERSION* version);
// Lists the driver's interfaces. On 0, *list receives a new block of exactly the driver's answer
// (a count, then that many entries); the host owns it and must release it with OvixFreeMemory.
// On failure *list is left as it was. Returns 0; 1, 6, 87 (null handle or list), 8 out of
// memory; otherwise the driver's status.
DWORD WINAPI OvixEnumInterfaces(void* handle, OVIX_INTERFACE_INFO_LIST** list);
// Releases a list from OvixEnumInterfaces (null is allowed); the block is not checked. Returns
// 0; 1 when the library is not started, freeing nothing: release lists before OvixShutdown.
DWORD WINAPI OvixFreeMemory(void* block);

// NDIS OID pass-through. The buffer carries the caller's bytes in and the answer out; the
// answer never exceeds the stated length. Counts are written on success and failure alike.
// Each goes to the adapter behind the interface and returns the driver's status (after a buffer
// that is too small, say, bytesNeeded tells how much to retry with). The count pointers are
// optional; none is written when the call returns one of these library statuses: 1 not started,
// 6 not open, 87 (null handle, interfaceGuid or buffer, or a length the request record cannot
// hold), 8 out of memory.

// Queries an OID: the first length bytes of buffer go to the driver, and on success at most
// length bytes of the answer come back in it.
DWORD WINAPI OvixQueryOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                          DWORD* bytesWritten, DWORD* bytesNeeded);
// Sets an OID from the first length bytes of buffer, which may be null when length is 0; nothing
// is copied back.
DWORD WINAPI OvixSetOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD length, void* buffer,
                        DWORD* bytesRead, DWORD* bytesNeeded);
// Runs method methodId of an OID: inputLength bytes of buffer go in, and on success at most
// outputLength bytes come back in it; the buffer must hold the larger of the two.
DWORD WINAPI OvixMethodOid(void* handle, GUID* interfaceGuid, DWORD oid, DWORD inputLength,
                           DWORD outputLength, void* buffer, DWORD methodId, DWORD* bytesRead,
                           DWORD* bytesWritten, DWORD* bytesNeeded);

// Notifications. A non-zero mask registers (bits are ORed in; every registered handle receives
// every message), 0 withdraws. previousMask receives the mask from before the call on success.
// The first registration tells the driver to start notifications and starts the library's
// reader and dispatcher threads; withdrawing the last one stops them, and once that call returns
// on a host thread no callback runs any more. Registering again replaces the callback and
// context. The callback runs on the dispatcher thread, for each message once per registered
// handle (the most recently opened first), one call at a time; the message is lent for the call
// only, so copy what is needed. While the driver fails reads, the reader tries again after a
// pause that grows to 50 ms, so messages flow again within 50 ms of the driver's recovery. A
// withdrawal that leaves other handles registered may still be followed by the one call to this
// handle's callback that the dispatcher had begun; no other follows. A callback may call the library, except OvixShutdown (1131). Returns 0; 1 not
// started; 87 null handle, or null callback with a non-zero mask; 6 not open; 8 out of memory;
// 995 when a callback registers while a withdrawal or close on another thread stops the threads
// (that stop waits for the very callback); otherwise the driver's answer to the start request or
// the platform's error of a thread's creation. On failure the registration is unchanged.
DWORD WINAPI OvixRegisterNotification(void* handle, DWORD mask, OVIX_NOTIFICATION_CALLBACK callback,
                                      void* context, DWORD* previousMask);

// Installation maintenance. Both may be called at any time, also before OvixInitialize; they
// run wholly on the calling thread and start no thread. Repairs of one process run one at a
// time: a second repair waits until the first has returned. Both run elevated beside folders
// that every user may write, and treat what they find there as a local user may have left it.

// Makes sure the bind-control library quarnfdbctl.dll is in the native system directory. WOW64
// file-system redirection is off for the calling thread only around the calls on that library in
// the system directory (its queries and the copy); the signature check runs with the thread's
// own setting, which the call leaves as it found it. The source is opened once, shared for
// reading only, and held from its signature check until its copy has ended, so that the file
// verified is the file copied; a source that is a link (any reparse point) or a folder is not
// taken. Returns
//   OVIX_BIND_CTRL_INSTALLED      it was already there; nothing was verified or copied
//   OVIX_BIND_CTRL_COPIED         it was missing; the copy under the 32-bit Program Files folder,
//                                 <folder>\Marvesk\Tavrin\drv\quarnfdbctl.dll, passed the driver
//                                 signing check and is there now
//   OVIX_BIND_CTRL_NOT_INSTALLED  every other outcome: the system directory could not be read, a
//                                 path is too long, the target could not be queried for a reason
//                                 other than its absence (access denied, say), the source is
//                                 missing, a link, in use by a writer or not trusted, or it is
//                                 still absent after the copy
OVIX_BIND_CTRL_STATUS_TYPE WINAPI OvixVerifyBindControlInstallation(void);

// Reinstalls the filter driver with drv\quarninstfd.exe beside the host executable: " /U" first
// when the quarnfd service is registered (its DisplayName can be read with full access), then
// " ". Each run writes to %windir%\TEMP\quarn-win-driverinstaller-<UTC time>.log, created new
// and readable by SYSTEM and Administrators only; when that name is taken (by an earlier run in
// the same second, or by anything a user put there, links included) the run takes the next free
// name of "-1.log" to "-9.log" in place of ".log", and when none is free, or the log cannot be
// created, it runs without a log. The installer inherits the log's handle, as its standard output
// and error, and no other handle of the host (none without a log), and starts in its own drv
// folder. Each run is waited for at most 90 000 ms. The first run that does not return 0 ends the
// repair. Returns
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
