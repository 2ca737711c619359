// The Win32 calls, records and constants that quarnfdapi uses, as the host build's emulation
// provides them. Names, argument lists and values follow the platform's public documentation.
#ifndef WIN32EMU_WINDOWS_H
#define WIN32EMU_WINDOWS_H

#include "types.h"

// ---------------------------------------------------------------- constants
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260
// This bounds the count given to WaitForMultipleObjects, so a caller with more handles has to wait
// on them in groups.
#define MAXIMUM_WAIT_OBJECTS 64

// A satisfied wait returns WAIT_OBJECT_0 plus the handle's index. With at most 64 handles that is
// 0 to 63, below WAIT_ABANDONED (128) and WAIT_TIMEOUT (258), so the ranges cannot overlap.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// GetExitCodeThread and GetExitCodeProcess report this value for something still running. A
// routine that itself returns 259 looks the same, so only a wait on the handle proves the end.
#define STILL_ACTIVE 259u

#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_SIGNAL_REFUSED 156L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_DIRECTORY 267L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
// DeviceIoControl returns FALSE with this code when the request was accepted and is still running.
// Treating it as a plain failure would release a record and an output buffer that the completion
// still writes to.
#define ERROR_IO_PENDING 997L
#define ERROR_POSSIBLE_DEADLOCK 1131L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_INSTALL_FAILURE 1603L
#define ERROR_INVALID_USER_BUFFER 1784L

#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
// Zero and values already negative pass through unchanged, so applying it twice does no harm. A
// positive code keeps its low 16 bits under facility 7 and the failure bit: ERROR_FILE_NOT_FOUND
// (2) becomes 0x80070002. The argument is evaluated more than once, so it must not have side
// effects such as a call to GetLastError.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000))

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define HEAP_ZERO_MEMORY 0x00000008u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
// The five dispositions are alternatives and not bits to combine. CREATE_NEW is the one that fails
// with ERROR_FILE_EXISTS when the name is taken; CREATE_ALWAYS and OPEN_ALWAYS succeed then and
// leave ERROR_ALREADY_EXISTS as the last error.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
// Without this flag, a move to another volume fails with ERROR_NOT_SAME_DEVICE, because a rename
// cannot cross volumes.
#define MOVEFILE_COPY_ALLOWED 0x00000002u
// Every bit is set, so compare with this value before testing single attributes: a failed query
// masked with FILE_ATTRIBUTE_DIRECTORY would look like a folder.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_DEVICE_PHYSICAL_NETCARD 0x00000017u
#define METHOD_BUFFERED 0u
#define FILE_ANY_ACCESS 0u
// The fields are shifted into place but not masked. Function has 12 bits (2 to 13), and a value of
// 0x1000 or more would spill into the access bits. Device type 0x17, function 0x800,
// METHOD_BUFFERED and FILE_ANY_ACCESS give 0x170000 | 0x2000 = 0x172000.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define MAXIMUM_SUSPEND_COUNT 0x7F

#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_NO_WINDOW 0x08000000u
// Promises that the startup pointer leads to a STARTUPINFOEXW, whose StartupInfo.cb holds the size
// of the extended record. Without the flag the attribute list is not looked at.
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000u
// Narrows inheritance to the handles listed. Each one must still be inheritable, and
// CreateProcessW must still be called with inheritHandles TRUE.
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002u

#define SDDL_REVISION_1 1u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
// The two view flags choose which registry view a key is opened in and grant nothing.
// KEY_ALL_ACCESS (0xF003F) contains neither, so a caller that needs a particular view has to add
// the flag itself.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// Combines KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS and KEY_NOTIFY (0x1 + 0x8 + 0x10 = 0x19) with
// the standard read right 0x20000.
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define REG_SZ 1u

#define KF_FLAG_DEFAULT 0x00000000u
#define KF_FLAG_SIMPLE_IDLIST 0x00000100u
#define KF_FLAG_NOT_PARENT_RELATIVE 0x00000200u
#define KF_FLAG_DEFAULT_PATH 0x00000400u
#define KF_FLAG_INIT 0x00000800u
#define KF_FLAG_NO_ALIAS 0x00001000u
#define KF_FLAG_DONT_UNEXPAND 0x00002000u
#define KF_FLAG_DONT_VERIFY 0x00004000u
#define KF_FLAG_CREATE 0x00008000u

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u
#define LOAD_LIBRARY_SAFE_CURRENT_DIRS 0x00002000u

// ---------------------------------------------------------------- records
typedef struct _OVERLAPPED {
    // The request's status and byte count live in these first two members while it runs. Each
    // outstanding request therefore needs a record of its own, which must stay at its address
    // until the request completes.
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Opaque to callers; the emulation keeps a recursive lock inside.
typedef struct _CRITICAL_SECTION {
    // Code that uses a section must not copy or move it, since the lock lives in these bytes. 96
    // is a multiple of the 16-byte alignment, so the record has no tail padding.
    alignas(16) unsigned char Opaque[96];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// The leading members match PROCESS_MEMORY_COUNTERS one for one, so a pointer to this record can
// be cast for GetProcessMemoryInfo. The size passed tells the call whether PrivateUsage is there
// to fill.
typedef struct _PROCESS_MEMORY_COUNTERS_EX {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivateUsage;
} PROCESS_MEMORY_COUNTERS_EX;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);
typedef INT_PTR(WINAPI* FARPROC)();

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    // Counted from Sunday as 0, so the machine's default date, Monday 1 January 2024, has 1 here.
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// Opaque to callers; InitializeProcThreadAttributeList says how many bytes one takes.
typedef struct _PROC_THREAD_ATTRIBUTE_LIST* PPROC_THREAD_ATTRIBUTE_LIST, *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct _STARTUPINFOEXW {
    // Must stay the first member: CreateProcessW takes a STARTUPINFOW pointer, and the extended
    // record is passed by casting its address.
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;

// The two halves need only 4-byte alignment. Join them by shifting the high half up 32 bits, not
// by casting the address to a 64-bit integer pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // Together with the two file index members this identifies the file behind a handle, so two
    // opens can be compared whatever names they used.
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef PVOID PSECURITY_DESCRIPTOR;
typedef void* HLOCAL;

// Pointer-sized; all zero is an unowned lock (SRWLOCK_INIT).
typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {nullptr}

typedef struct _PROCESS_INFORMATION {
    // Both handles belong to the caller, who closes each. A launch can succeed with no process
    // handle here (Program::noProcessHandle), so check it before waiting on it.
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// ---------------------------------------------------------------- kernel32: objects and threads
DWORD WINAPI GetLastError(void);
// Later calls may overwrite the last error. Cleanup that runs between a failure and its report
// should save the code first and put it back with this.
void WINAPI SetLastError(DWORD error);
BOOL WINAPI CloseHandle(HANDLE handle);

// Failure gives null here and from CreateThread, whereas CreateFileW gives INVALID_HANDLE_VALUE. A
// check for one does not catch the other.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// With waitAll FALSE the result names the lowest signalled index, so handles placed earlier in the
// array win when several are ready.
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Returns the suspend count from before the call: 1 means the thread now runs, a larger value
// means it is still suspended, and 0xFFFFFFFF means failure.
DWORD WINAPI ResumeThread(HANDLE thread);
DWORD WINAPI SuspendThread(HANDLE thread);
DWORD WINAPI GetCurrentThreadId(void);
HANDLE WINAPI GetCurrentProcess(void);
void WINAPI Sleep(DWORD milliseconds);

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Not recursive, unlike a critical section: a thread that acquires a lock it already holds blocks
// forever.
void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);

LONG WINAPI InterlockedIncrement(LONG volatile* addend);
// Returns the new value, so exactly one of several threads dropping references sees 0. Reading the
// counter again afterwards would lose that guarantee.
LONG WINAPI InterlockedDecrement(LONG volatile* addend);

HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block);

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);

// ---------------------------------------------------------------- kernel32: files and devices
HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped);
// With wait FALSE, a request still running gives FALSE and ERROR_IO_INCOMPLETE, and the record has
// to be kept.
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                                BOOL wait);
// Only asks for cancellation, and only for requests the calling thread issued. Wait for each one
// to complete before freeing its record or buffers.
BOOL WINAPI CancelIo(HANDLE file);
// A macro over the record's status on Windows; here a function, so that it reads the status
// under the lock its completion writes it with.
BOOL HasOverlappedIoCompleted(LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped);
DWORD WINAPI GetFileAttributesW(LPCWSTR fileName);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL WINAPI CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
HLOCAL WINAPI LocalFree(HLOCAL block);

// Success returns the length without the terminator; a buffer that is too small returns the size
// needed with it. For C:\Windows\system32 (19 characters), a buffer of 20 gives 19 and a buffer of
// 19 gives 20, so a result at or above the size means nothing usable was written.
UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// Reached by the library only through GetProcAddress on "kernel32.dll", as on Windows.
UINT WINAPI GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);
// The setting belongs to the calling thread, so the value stored here must go back through
// Wow64RevertWow64FsRedirection on that same thread.
BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID oldValue);

// ---------------------------------------------------------------- kernel32: modules, processes, time
HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
BOOL WINAPI FreeLibrary(HMODULE module);
// A path that does not fit is cut and the result equals the size passed, so that value has to be
// treated as truncation.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64Process);
void WINAPI GetSystemTime(LPSYSTEMTIME systemTime);
BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD handleCount);
// psapi on Windows.
BOOL WINAPI GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD size);
// The command line is a writable buffer, not a literal, because the platform's call may modify it.
BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                           DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                           LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Called first with a null list to learn the size, which fails with ERROR_INSUFFICIENT_BUFFER by
// design, then again with a block of that size.
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList,
                                              DWORD attributeCount, DWORD flags, SIZE_T* size);
// The list keeps the pointer and not the contents, so the value, such as an array of handles, must
// live until the list is deleted.
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD flags,
                                      DWORD_PTR attribute, PVOID value, SIZE_T size,
                                      PVOID previousValue, SIZE_T* returnSize);
void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList);

// ---------------------------------------------------------------- advapi32
LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                             PHKEY result);
// The error is the return value, not the last error. The size counts bytes, not characters, and
// ERROR_MORE_DATA means the buffer was too small.
LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD dataSize);
LSTATUS WINAPI RegCloseKey(HKEY key);
// The descriptor is a block the caller frees with LocalFree. Only the DACL part ("D:") of the
// string language is modelled, with the access-allowed and access-denied ACE types.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR stringDescriptor, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, PULONG size);

// ---------------------------------------------------------------- shell32, ole32
extern const KNOWNFOLDERID FOLDERID_ProgramFilesX86;
// The string handed out is released with CoTaskMemFree, not with HeapFree or LocalFree.
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token,
                                    PWSTR* path);
void WINAPI CoTaskMemFree(LPVOID block);

// ---------------------------------------------------------------- wintrust (loaded at run time)
#define WTD_UI_NONE 2u
#define WTD_REVOKE_NONE 0u
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_IGNORE 0u
// A verification leaves its state in hWVTStateData. A second call with WTD_STATEACTION_CLOSE on
// the same record releases it, and is needed even when the verdict was a failure.
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u
#define WTD_REVOCATION_CHECK_NONE 0x00000010u
#define WTD_UICONTEXT_EXECUTE 0u
#define TRUST_E_NOSIGNATURE ((LONG)0x800B0100L)
#define TRUST_E_SUBJECT_NOT_TRUSTED ((LONG)0x800B0004L)
// Expands to a braced list, so it can only initialise a GUID variable and cannot be passed as an
// argument expression.
#define DRIVER_ACTION_VERIFY \
    { 0xF750E6C3, 0x38EE, 0x11D1, { 0x85, 0xE5, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE } }

typedef struct WINTRUST_FILE_INFO_ {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    // Read only when dwUnionChoice is WTD_CHOICE_FILE. The record points to the file information
    // without owning it, so that must outlive the call.
    WINTRUST_FILE_INFO* pFile;  // the file member of the platform's choice union
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

#endif
