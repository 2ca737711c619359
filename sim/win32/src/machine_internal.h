// Internals shared by the parts of the emulation that make up the machine around the process:
// its configuration, per-thread redirection, path resolution, the call log and open files.
//
// Lock order: the handle table and the wait queues come before any lock of these parts. No
// part calls into the handle table (InsertHandle, LookUpHandle, RemoveHandle) or wakes a wait
// queue while it holds one of its own locks.
#ifndef WIN32EMU_MACHINE_INTERNAL_H
#define WIN32EMU_MACHINE_INTERNAL_H

#include <win32emu/machine.h>

#include "kernel_object.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sim::detail {

// The state of one part of the machine behind its own lock. Never destroyed, so that nothing
// depends on the order of destruction at exit.
template <class State>
class MachinePart {
public:
    static std::mutex& Lock() { return Storage().lock; }
    // Lock() held.
    static State& Get() { return Storage().state; }
    // A fresh state, as on a new machine.
    static void Reset() {
        std::lock_guard<std::mutex> hold(Lock());
        Get() = State{};
    }

private:
    struct Guarded {
        std::mutex lock;
        State state;
    };
    static Guarded& Storage() {
        static Guarded* guarded = new Guarded;
        return *guarded;
    }
};

// ---------------------------------------------------------------- configuration
WindowsKind CurrentWindowsKind();
std::u16string WindowsDirectoryText();
std::u16string SystemDirectoryText();
std::u16string Wow64DirectoryText();
std::u16string ProgramFilesX86Text();
std::u16string HostExecutablePathText();
std::u16string CurrentDirectoryText();
SYSTEMTIME CurrentSystemTime();

// The calling thread's redirection setting.
bool RedirectionDisabledForThisThread();
void SetRedirectionDisabledForThisThread(bool disabled);

// ---------------------------------------------------------------- paths
// Case-folded for comparison (ASCII letters only, as the emulation needs no more).
std::u16string FoldCase(const std::u16string& text);
// True when `path` is `base` or lies below it; both normalised.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& base);
// A full, normalised path ("C:\\A\\B", drive letter upper case, no "." or ".." parts) from what
// a caller gave, relative ones taken from the current directory; none for an empty or malformed
// path. No redirection applies.
std::optional<std::u16string> NormalisePath(const std::u16string& given);
// As the calling thread sees it: normalised, then redirected from the system directory to the
// WOW64 directory (and from Sysnative to the system directory) while redirection is on under
// WOW64.
std::optional<std::u16string> ResolveForThisThread(LPCWSTR given);

std::u16string FromWide(LPCWSTR text);  // empty for null

// Copies `text` into a caller's buffer of `size` characters: the length written without its
// terminator when it fits, otherwise the size needed with the terminator (nothing written).
UINT CopyOut(const std::u16string& text, LPWSTR buffer, UINT size);

// ---------------------------------------------------------------- call log
void RecordCall(const char* function, const std::u16string& path = {},
                const std::u16string& secondPath = {});

// ---------------------------------------------------------------- files
struct FileNode;

// One open of a file: what a handle of kind File refers to. A program that inherits the handle
// keeps the open alive (for sharing) until it ends in emulated time. A wait on the handle
// waits for its I/O: the handle is not signalled while an operation on it is under way, and
// signalled again when the operation completes.
class OpenFile : public WaitableObject {
public:
    OpenFile(std::shared_ptr<FileNode> node, std::u16string path, DWORD access, DWORD share,
             bool inheritable)
        : WaitableObject(HandleKind::File),
          node(std::move(node)),
          path(std::move(path)),
          access(access),
          share(share),
          inheritable(inheritable) {}

    void OnLastHandleClosed() override { openInProcess = false; }
    bool IsSignalled() const override { return !ioUnderWay; }
    void StartIo();
    void CompleteIo();
    // Open by a handle of this process, or by a running program's inherited copy.
    bool IsOpen() const;
    bool IsOpenInProcess() const { return openInProcess.load(); }
    // A program inherited the open and holds it until the emulated time `untilMs`.
    void HoldUntil(uint64_t untilMs);

    const std::shared_ptr<FileNode> node;
    const std::u16string path;  // native
    const DWORD access;
    const DWORD share;
    const bool inheritable;

private:
    // Queue()->Lock() held. A new open has none under way, so a wait on it ends at once, as
    // Wine answers (the documentation does not say).
    bool ioUnderWay = false;
    std::atomic<bool> openInProcess{true};
    std::atomic<uint64_t> heldUntilMs{0};
};

// CreateFileW of every path that is not a device (\\.\...), once CreateFileW has made its
// fault-plan check.
HANDLE OpenFileForProcess(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes);
// Every open that a handle of this process still holds and that is inheritable.
std::vector<std::shared_ptr<OpenFile>> InheritableOpenFiles();
// Appends to the open file at its position; false when it was not opened for writing.
bool WriteToOpenFile(OpenFile& file, const void* bytes, size_t count);
// Whether a new open asking for `access` with `share` conflicts with an open that is still
// alive and was made with `openAccess` and `openShare` (ERROR_SHARING_VIOLATION): files and
// devices alike.
bool SharingConflicts(DWORD access, DWORD share, DWORD openAccess, DWORD openShare);
// The trust verdict of the file at the native path (a link there followed), or of the file an
// open holds; none when the file carries none. SetVerdictOfFileAt does nothing where no file is.
std::optional<LONG> VerdictOfFileAt(const std::u16string& nativePath);
std::optional<LONG> VerdictOfOpenFile(const OpenFile& file);
void SetVerdictOfFileAt(const std::u16string& nativePath, LONG verdict);
// Whether a file (not a folder) is at the native path.
bool IsFile(const std::u16string& nativePath);
bool IsFolder(const std::u16string& nativePath);
// The error that reaching `nativePath` meets first (ERROR_ACCESS_DENIED from DenyAccess), or 0.
DWORD AccessErrorFor(const std::u16string& nativePath);

// The DACL of a live descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW;
// none for any other pointer.
std::optional<FileSecurity> SecurityOfDescriptor(PSECURITY_DESCRIPTOR descriptor);

// ---------------------------------------------------------------- emulated time
uint64_t ProcessClockNowMs();
// Moves the clock forward to `ms` (never back): a controlled run whose threads all wait.
void MoveProcessClockTo(uint64_t ms);

}  // namespace sim::detail

// The trust service's one function, reached only through GetProcAddress on "Wintrust.dll".
LONG WINAPI WinVerifyTrustEx(HWND window, GUID* action, WINTRUST_DATA* data);

#endif
