// The platform probe: one table of cases over the Win32 calls the library makes, and over the
// emulation's answers that tests of code still to come would trust, each printing one line of
// what the platform answered (return value, last error, byte counts, event states, the
// OVERLAPPED fields the documentation defines). Built against the emulation on the host
// build and cross-built for Wine, where the device cases run against the kernel stand-in; the
// differential stage compares the two outputs line by line.
//
// Every call is made with the last error set to a sentinel first, so that a line also shows
// whether a successful call changed it.
#include "core/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/driver_contract.h"

#if defined(_WIN32)
#include "kdriver/kernel_status.h"
#include "kdriver/test_control.h"
#include "kdriver/standin_service.h"
#else
#include <win32emu/machine.h>
#include <win32emu/sim.h>

#include "standin_driver.h"
#endif

namespace {

using quarnfd::IOCTL_OVIX_GET_VERSION;
using quarnfd::kDevicePath;

// In decimal, as Line::Error prints it, this is 57568. A field such as le=57568 therefore means
// that the call before it left the last error alone, while le=0 means that it wrote a zero.
constexpr DWORD kSentinel = 0xE0E0;
// In milliseconds, so ten seconds. A wait that uses it and still prints 258 (WAIT_TIMEOUT) means
// that the expected signal did not come.
constexpr DWORD kLongWait = 10000;  // for what must happen; a hang ends the probe instead

// Where the probe's files live: a folder that the stage makes on both platforms.
constexpr WCHAR kFolder[] = TEXT("C:\\quarnfd-probe");
// FileCreateNewAndWrite makes this file with the five bytes "probe", and the later file cases and
// the handle-list process cases open it again. FileMove has to leave it in place, because the
// process cases run afterwards.
constexpr WCHAR kProbeFile[] = TEXT("C:\\quarnfd-probe\\probe.txt");
// FileCopy makes it. FileMove renames it to kMovedFile and at the end renames that back to this
// name.
constexpr WCHAR kCopyFile[] = TEXT("C:\\quarnfd-probe\\copy.txt");
constexpr WCHAR kMovedFile[] = TEXT("C:\\quarnfd-probe\\moved.txt");
constexpr WCHAR kSecuredFile[] = TEXT("C:\\quarnfd-probe\\secured.txt");
// No case may create this file. With kMissingFolderFile it tells a missing last component (error
// 2) from a missing folder on the way (error 3).
constexpr WCHAR kMissingFile[] = TEXT("C:\\quarnfd-probe\\missing.txt");
constexpr WCHAR kMissingFolderFile[] = TEXT("C:\\quarnfd-probe\\no-such-folder\\file.txt");
// The command lines in ProcessExitCode and StartWithHandleList spell this path out again as their
// first word, so a change here has to be made there too.
constexpr WCHAR kChildProgram[] = TEXT("C:\\quarnfd-probe\\platform_probe.exe");
constexpr WCHAR kMissingProgram[] = TEXT("C:\\quarnfd-probe\\missing.exe");
constexpr WCHAR kWaitedFile[] = TEXT("C:\\quarnfd-probe\\waited.txt");
// A file in the native system folder only, which a 32-bit process reaches only through
// Sysnative or with redirection off.
constexpr WCHAR kNativeOnlyFile[] = TEXT("C:\\Windows\\system32\\quarnfd-probe.txt");
// Sysnative is a name that the file system redirector gives to 32-bit processes for the native
// system folder. It names the same file as kNativeOnlyFile does once redirection is off.
constexpr WCHAR kNativeOnlyThroughSysnative[] = TEXT("C:\\Windows\\Sysnative\\quarnfd-probe.txt");
// Relative to HKEY_LOCAL_MACHINE, which RegistryOpenAndQuery passes as the parent key.
constexpr WCHAR kRegistryKey[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\quarnfd");
constexpr WCHAR kRegistryValue[] = TEXT("ProbeText");
// The emulated child does not run main; it ends with this code from SetUpMachine. It has to equal
// the number after --exit-code in the command lines, which is what the real child returns, or the
// two outputs differ.
constexpr DWORD kChildExitCode = 7;

// The version answer the device cases ask for, and the answer's bytes.
constexpr BYTE kVersion[12] = {2, 0, 0, 0, 6, 0, 0, 0, 0x8C, 5, 0, 0};

// ---------------------------------------------------------------- one line
class Line {
public:
    // The cases chain these calls and rely on the C++17 rule that the object expression is
    // evaluated before the arguments of the next call. In Add("first", WaitNow(e)).Add("second",
    // WaitNow(e)) the first wait is thus over before the second starts. snprintf cuts a field at
    // 63 characters; a 64-bit value takes up to 20 digits, which leaves 42 for the key.
    Line& Add(const char* key, unsigned long long value) {
        char text[64];
        std::snprintf(text, sizeof text, "%s=%llu", key, value);
        return Append(text);
    }
    // For status values, HRESULTs and attribute masks, which are easier to recognise in
    // hexadecimal: a failed GetFileAttributesW shows as 0xffffffff. A signed 32-bit value has to
    // be cast to DWORD first, or its sign bit fills the upper half.
    Line& Hex(const char* key, unsigned long long value) {
        char text[64];
        std::snprintf(text, sizeof text, "%s=0x%llx", key, value);
        return Append(text);
    }
    // The value is neither quoted nor escaped, so a path with a space in it puts a space inside
    // the field. Whole lines are compared, so nothing has to split them again.
    Line& Text(const char* key, const std::string& value) {
        return Append(std::string(key) + "=" + value);
    }
    // The last error now, then the sentinel again for the next call.
    Line& Error(const char* key = "le") {
        // The last error is read as the argument, before Add formats anything. Resetting it here
        // lets several calls on one line each show their own effect: without the reset, an error
        // from the first call would appear again after a second call that wrote none.
        Add(key, GetLastError());
        SetLastError(kSentinel);
        return *this;
    }
    // A handle, pointer or module: whether the call gave one.
    Line& Given(const char* key, const void* value) { return Add(key, value != nullptr); }
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, CreateEventW and CreateThread with
    // null; both print as 0 here. The handle's own value is left out, since it may differ between
    // runs and platforms.
    Line& Valid(const char* key, HANDLE value) {
        return Add(key, value != nullptr && value != INVALID_HANDLE_VALUE);
    }
    // Two lower-case digits for each byte, with no separator: the bytes 2, 0, 0, 0 give 02000000.
    // The three characters of `pair` are the two digits and the terminator.
    Line& Bytes(const char* key, const BYTE* bytes, size_t count) {
        std::string hex;
        for (size_t i = 0; i < count; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
            hex += pair;
        }
        return Text(key, hex);
    }
    const std::string& Get() const { return text; }

private:
    // The separator goes in front of each field but the first, so a finished line has no space at
    // its end.
    Line& Append(const std::string& field) {
        if (!text.empty()) text += ' ';
        text += field;
        return *this;
    }
    std::string text;
};

// Lower case, ASCII only, as paths compare on both platforms.
std::string Lowered(const WCHAR* text) {
    // Expects a terminated string, not null. "C:\Windows" becomes "c:\windows"; a character from
    // 128 up becomes '?', which keeps the output plain ASCII but makes two such characters look
    // alike.
    std::string lowered;
    for (; *text != 0; ++text) {
        WCHAR c = *text;
        lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : (c < 128 ? c : '?'));
    }
    return lowered;
}

// The event has no name, so no other process or earlier run can share its state. The caller owns
// the handle and closes it.
HANDLE NewEvent(bool manualReset, bool signalled) {
    return CreateEventW(nullptr, manualReset, signalled, nullptr);
}

// WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_FAILED, as one number.
DWORD WaitNow(HANDLE handle) { return WaitForSingleObject(handle, 0); }

// Runs a routine on a new thread and waits for it.
void OnOtherThread(LPTHREAD_START_ROUTINE routine, void* parameter) {
    // Ends the whole probe with code 2 when no thread can be had, the same code main returns when
    // the driver does not start, since the case's line would say nothing about the platform.
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    if (thread == nullptr) {
        std::printf("probe: CreateThread failed with %lu\n", static_cast<unsigned long>(GetLastError()));
        std::exit(2);
    }
    // The wait comes before the caller goes on because the routine may write its result through
    // `parameter`, as CancelOnThisThread does into a local of DeviceCancelOnAnotherThread.
    WaitForSingleObject(thread, kLongWait);
    CloseHandle(thread);
}

#if !defined(_WIN32)
// A call on a handle that was closed stops the emulation; the probe asks for the platform's
// quiet failure instead, to compare it.
struct QuietStaleHandles {
    // The destructor turns reporting back on whatever the setting was before, so two guards must
    // not overlap: the end of the inner one would end the quiet of the outer one too. Cases create
    // the guard just before the call on the stale handle and let it run to the end of the case.
    QuietStaleHandles() { sim::ReportStaleHandles(false); }
    ~QuietStaleHandles() { sim::ReportStaleHandles(true); }
};
#else
// The platform fails such a call quietly of itself. The constructor keeps the compiler from
// taking a guard of nothing for an unused variable.
struct QuietStaleHandles {
    QuietStaleHandles() {}
};
#endif

// ---------------------------------------------------------------- the driver behind the device
// Scripts the answer to the version request and lets held ones go.
class ProbeDriver {
public:
    // Every version request completes with `status`, a Win32 code, and the 12 version bytes;
    // held ones stay pending until Release. The kernel stand-in completes with the kernel's
    // status behind the code.
    void Answer(DWORD status, bool hold);
    // Cases that have a request held must call this, cancel the request or close its handle before
    // they return, because the OVERLAPPED and the output buffer of the request lie in the case's
    // stack frame. The answer for later requests is not this method's concern: each case that
    // sends a version request to the open device calls Answer first.
    void Release();
    // True once a version request is held.
    bool WaitForHeld();

#if defined(_WIN32)
    // The service has to run before its control path can be opened. The control handle is separate
    // from g_device, so answers can be scripted while g_device is closed or has a request pending.
    bool Start() {
        if (!service.Start()) return false;
        control = CreateFileW(quarnfd::standin::kControlPath, GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
        return control != INVALID_HANDLE_VALUE;
    }
    // Undoes Start in reverse: the control handle goes first, because an open handle to a device
    // keeps its driver from unloading. For the same reason main closes g_device before it calls
    // this.
    void Stop() {
        CloseHandle(control);
        service.Stop();
    }

private:
    bool Control(DWORD code, void* input, DWORD length, void* output = nullptr,
                 DWORD outputLength = 0) {
        // DeviceIoControl needs somewhere to put the byte count when it is given no OVERLAPPED,
        // even though the count is not used here.
        DWORD returned = 0;
        // The last error is kept across the call so that scripting the driver does not show up in
        // a case's line. In IssueHeld, for instance, WaitForHeld may poll many times between the
        // request and the next Error, and the sentinel has to survive that.
        DWORD saved = GetLastError();
        BOOL done = DeviceIoControl(control, code, input, length, output, outputLength, &returned,
                                    nullptr);
        SetLastError(saved);
        return done != FALSE;
    }
    quarnfd::standin::Service service;
    // Invalid until Start opens it; Control must not be used before then.
    HANDLE control = INVALID_HANDLE_VALUE;
#else
    bool Start() {
        driver = new quarnfd::StandInDriver;
        return true;
    }
    void Stop() { delete driver; }

private:
    quarnfd::StandInDriver* driver = nullptr;
    // The emulated driver hands a held request back without its answer, so the status given to
    // Answer is remembered here for Release to complete it with. Calling Answer again while a
    // request is held changes the status that request will end with.
    DWORD heldStatus = 0;
#endif
};

#if defined(_WIN32)
// Sends a header and the version bytes as one block; DataLength counts the 12 data bytes and not
// the header. `status` has to be a code that StatusOfWin32 can map, because its result is
// dereferenced straight away.
void ProbeDriver::Answer(DWORD status, bool hold) {
    struct {
        quarnfd::standin::ANSWER header;
        BYTE data[sizeof kVersion];
    } answer = {};
    answer.header.Code = IOCTL_OVIX_GET_VERSION;
    answer.header.Status = quarnfd::kernel::StatusOfWin32(status)->ntStatus;
    answer.header.Flags = hold ? quarnfd::standin::kAnswerHold : 0;
    answer.header.DataLength = sizeof kVersion;
    std::memcpy(answer.data, kVersion, sizeof kVersion);
    Control(quarnfd::standin::IOCTL_STANDIN_SET_ANSWER, &answer, sizeof answer);
}

// Names the requests to let go by their control code, so the input is that one DWORD and no output
// is asked for.
void ProbeDriver::Release() {
    DWORD code = IOCTL_OVIX_GET_VERSION;
    Control(quarnfd::standin::IOCTL_STANDIN_RELEASE_HELD, &code, sizeof code);
}

// Polls the driver's count up to 10000 times with a sleep of a millisecond or more between tries,
// so it gives up after ten seconds at the earliest. A release sent before the request is held
// would find nothing to let go, and the request would then stay pending.
bool ProbeDriver::WaitForHeld() {
    for (int tries = 0; tries < 10000; ++tries) {
        quarnfd::standin::COUNTS counts = {};
        if (Control(quarnfd::standin::IOCTL_STANDIN_GET_COUNTS, nullptr, 0, &counts, sizeof counts) &&
            counts.HeldRequests > 0)
            return true;
        Sleep(1);
    }
    return false;
}
#else
// The held and the immediate answer carry the same status and bytes and differ only in timing, so
// a line from a pending case can be compared with its immediate counterpart.
void ProbeDriver::Answer(DWORD status, bool hold) {
    quarnfd::ScriptedAnswer answer;
    answer.status = status;
    answer.output.assign(kVersion, kVersion + sizeof kVersion);
    answer.timing = hold ? quarnfd::ScriptedAnswer::Timing::Held
                         : quarnfd::ScriptedAnswer::Timing::InDispatch;
    heldStatus = status;
    driver->SetStandingAnswer(IOCTL_OVIX_GET_VERSION, answer);
}

// Takes held requests one at a time until none is left; the zero timeout makes the last attempt
// return at once. Each completes with the remembered status and a count of 12 bytes, also when
// that status is an error.
void ProbeDriver::Release() {
    while (std::shared_ptr<sim::IoRequest> held =
               driver->TakeHeldRequest(IOCTL_OVIX_GET_VERSION, std::chrono::milliseconds(0)))
        held->Complete(heldStatus, sizeof kVersion);
}

// The emulation dispatches inside DeviceIoControl, so a request is held once the call returns.
bool ProbeDriver::WaitForHeld() { return true; }
#endif

// Global because the thread routines, such as ReleaseAfterAWhile, reach it without being given a
// pointer.
ProbeDriver g_driver;

// ---------------------------------------------------------------- waits
void WaitAnyLowestSignalled(Line& line) {
    // Events 1 and 2 are set and event 0 is not, so the lowest signalled index gives ret=1. They
    // are manual-reset, so the wait changes none of them.
    HANDLE events[3] = {NewEvent(true, false), NewEvent(true, true), NewEvent(true, true)};
    line.Add("ret", WaitForMultipleObjects(3, events, FALSE, 0)).Error();
    for (HANDLE event : events) CloseHandle(event);
}

void WaitAnyConsumesOnlyTheWinner(Line& line) {
    // Both auto-reset events start set. The first wait takes event 0 and leaves event 1, the
    // second then takes event 1, and the third finds neither: first=0 second=1 third=258. If a
    // wait reset both, the second would already time out.
    HANDLE events[2] = {NewEvent(false, true), NewEvent(false, true)};
    line.Add("first", WaitForMultipleObjects(2, events, FALSE, 0));
    line.Add("second", WaitForMultipleObjects(2, events, FALSE, 0));
    line.Add("third", WaitForMultipleObjects(2, events, FALSE, 0)).Error();
    for (HANDLE event : events) CloseHandle(event);
}

void AutoResetConsumedOnce(Line& line) {
    // The first wait resets the event as it succeeds, so the results are 0 and then 258.
    HANDLE event = NewEvent(false, true);
    line.Add("first", WaitNow(event)).Add("second", WaitNow(event)).Error();
    CloseHandle(event);
}

void WaitAllConsumesEvery(Line& line) {
    // The successful wait-for-all resets the auto-reset event (auto=258) and leaves the manual one
    // set (manual=0).
    HANDLE events[2] = {NewEvent(false, true), NewEvent(true, true)};
    line.Add("ret", WaitForMultipleObjects(2, events, TRUE, 0)).Error();
    line.Add("auto", WaitNow(events[0])).Add("manual", WaitNow(events[1]));
    // Now only the auto-reset event is set, so the wait for all times out. auto-kept=0 then shows
    // that a wait that was not satisfied did not use up the one signal that was there.
    ResetEvent(events[1]);
    SetEvent(events[0]);
    line.Add("one-unsignalled", WaitForMultipleObjects(2, events, TRUE, 0));
    line.Add("auto-kept", WaitNow(events[0]));
    for (HANDLE event : events) CloseHandle(event);
}

void WaitTimesOut(Line& line) {
    // A zero timeout only tests the state, while 20 ms goes through a real wait; each gets its own
    // last-error field. A timeout is an answer, 258, and not the failure value WAIT_FAILED.
    HANDLE event = NewEvent(true, false);
    line.Add("zero", WaitForSingleObject(event, 0)).Error();
    line.Add("short", WaitForSingleObject(event, 20)).Error();
    CloseHandle(event);
}

void WaitOnNullHandle(Line& line) { line.Add("ret", WaitForSingleObject(nullptr, 0)).Error(); }

void WaitOnClosedHandle(Line& line) {
    HANDLE event = NewEvent(true, true);
    // Nothing that makes a handle may come between this close and the wait below. Windows reuses
    // handle values, and a new object under the old value would turn the stale handle into a good
    // one.
    CloseHandle(event);
    QuietStaleHandles quiet;
    line.Add("ret", WaitForSingleObject(event, 0)).Error();
}

void WaitAnyWithOneBadHandle(Line& line) {
    // The good handle comes first and is already signalled, so the line shows whether the null one
    // fails the call even though the wait could have been satisfied without it.
    HANDLE handles[2] = {NewEvent(true, true), nullptr};
    line.Add("ret", WaitForMultipleObjects(2, handles, FALSE, 0)).Error();
    CloseHandle(handles[0]);
}

void WaitOnNoHandles(Line& line) {
    // A real, signalled handle is passed along with the count of zero, so that the count is the
    // one thing wrong with the call.
    HANDLE event = NewEvent(true, true);
    line.Add("ret", WaitForMultipleObjects(0, &event, FALSE, 0)).Error();
    CloseHandle(event);
}

void WaitAllOnOneHandleTwice(Line& line) {
    HANDLE event = NewEvent(true, true);
    // WaitForMultipleObjects does not allow the same handle twice in its array. The event is set,
    // so a wait that accepted the array would succeed at once and could not be mistaken for a
    // refusal.
    HANDLE twice[2] = {event, event};
    line.Add("ret", WaitForMultipleObjects(2, twice, TRUE, 0)).Error();
    CloseHandle(event);
}

// ---------------------------------------------------------------- threads
DWORD WINAPI ReturnFortyTwo(LPVOID) { return 42; }

// Keeps the thread alive until the caller sets the event, so the caller can look at a running
// thread without a race. The 7 differs from STILL_ACTIVE (259), which the caller reads before
// that.
DWORD WINAPI WaitForEventThenReturnSeven(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), kLongWait);
    return 7;
}

void ThreadExitCode(Line& line) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReturnFortyTwo, nullptr, 0, &id);
    // The id differs from run to run, so the line prints a property of it instead: Windows thread
    // ids are multiples of 4.
    line.Valid("handle", thread).Error().Add("id-multiple-of-4", id != 0 && id % 4 == 0);
    line.Add("wait", WaitForSingleObject(thread, kLongWait)).Error();
    DWORD code = 0;
    line.Add("ret", GetExitCodeThread(thread, &code)).Error().Add("code", code);
    // An ended thread stays signalled, so a second wait succeeds as well, unlike one on an
    // auto-reset event.
    line.Add("wait-again", WaitNow(thread));
    CloseHandle(thread);
}

void ThreadStillActive(Line& line) {
    HANDLE go = NewEvent(true, false);
    HANDLE thread = CreateThread(nullptr, 0, WaitForEventThenReturnSeven, go, 0, nullptr);
    DWORD code = 0;
    // While the thread waits for `go`, GetExitCodeThread succeeds and gives 259, STILL_ACTIVE, and
    // the wait below times out. After SetEvent and the join the same call gives 7.
    line.Add("ret", GetExitCodeThread(thread, &code)).Error().Add("code", code);
    line.Add("wait", WaitNow(thread));
    SetEvent(go);
    line.Add("joined", WaitForSingleObject(thread, kLongWait));
    GetExitCodeThread(thread, &code);
    line.Add("final-code", code);
    // The handles are closed after the join, because the thread still uses `go` until it ends.
    CloseHandle(thread);
    CloseHandle(go);
}

void ThreadExitCodeOfNull(Line& line) {
    DWORD code = 0;
    line.Add("ret", GetExitCodeThread(nullptr, &code)).Error();
}

void CurrentThreadId(Line& line) {
    DWORD id = GetCurrentThreadId();
    line.Add("nonzero", id != 0).Add("stable", id == GetCurrentThreadId()).Error();
}

// ---------------------------------------------------------------- critical sections
CRITICAL_SECTION g_section;

// Ends as soon as it gets the section, so a wait on the thread tells whether the section was free.
DWORD WINAPI EnterAndLeave(LPVOID) {
    EnterCriticalSection(&g_section);
    LeaveCriticalSection(&g_section);
    return 0;
}

void CriticalSectionRecursion(Line& line) {
    line.Add("init", InitializeCriticalSectionAndSpinCount(&g_section, 4000)).Error();
    EnterCriticalSection(&g_section);
    // The owning thread may enter again without blocking, but it has to leave as often as it
    // entered; hence the two leaves below before the section is deleted.
    EnterCriticalSection(&g_section);
    line.Error("le-enter");
    LeaveCriticalSection(&g_section);
    LeaveCriticalSection(&g_section);
    line.Error("le-leave");
    DeleteCriticalSection(&g_section);
}

void CriticalSectionExcludesOtherThreads(Line& line) {
    InitializeCriticalSectionAndSpinCount(&g_section, 0);
    EnterCriticalSection(&g_section);
    HANDLE thread = CreateThread(nullptr, 0, EnterAndLeave, nullptr, 0, nullptr);
    // The thread blocks in EnterCriticalSection, so 100 ms pass and this is 258. After the leave
    // below the thread gets through and the second wait gives 0.
    line.Add("while-owned", WaitForSingleObject(thread, 100));
    LeaveCriticalSection(&g_section);
    line.Add("after-leave", WaitForSingleObject(thread, kLongWait)).Error();
    CloseHandle(thread);
    // Deleted only after the wait for the other thread, since a section must not go away while a
    // thread is entering or holding it.
    DeleteCriticalSection(&g_section);
}

void Interlocked(Line& line) {
    // Starting from 5, inc gives 6 and dec gives 5. The comma expression then counts down 4, 3, 2,
    // 1, 0 from left to right and passes on the last value, so dec-to-zero=0.
    LONG volatile value = 5;
    line.Add("inc", InterlockedIncrement(&value)).Add("dec", InterlockedDecrement(&value));
    line.Add("dec-to-zero", (InterlockedDecrement(&value), InterlockedDecrement(&value),
                             InterlockedDecrement(&value), InterlockedDecrement(&value),
                             InterlockedDecrement(&value)));
}

// ---------------------------------------------------------------- heap
void HeapZeroedBlock(Line& line) {
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    line.Given("block", block).Error();
    // A failed allocation counts as not zeroed, and the loop does not touch the block in that
    // case.
    bool zero = block != nullptr;
    for (int i = 0; block != nullptr && i < 64; ++i) zero = zero && block[i] == 0;
    line.Add("zeroed", zero);
    line.Add("free", HeapFree(GetProcessHeap(), 0, block)).Error();
}

void HeapEmptyBlock(Line& line) {
    // A request for zero bytes still gives a block of its own on Windows, not null, and it has to
    // be freed like any other.
    void* block = HeapAlloc(GetProcessHeap(), 0, 0);
    line.Given("block", block).Error();
    line.Add("free", HeapFree(GetProcessHeap(), 0, block)).Error();
}

// ---------------------------------------------------------------- events and handles
void EventCreateSetReset(Line& line) {
    HANDLE manual = NewEvent(true, false);
    line.Valid("create", manual).Error();
    // A manual-reset event keeps its state through waits: 258 at first, 0 for both waits after
    // SetEvent, and 258 again after ResetEvent.
    line.Add("initial", WaitNow(manual));
    line.Add("set", SetEvent(manual)).Error().Add("after-set", WaitNow(manual));
    line.Add("still-set", WaitNow(manual));
    line.Add("reset", ResetEvent(manual)).Error().Add("after-reset", WaitNow(manual));
    CloseHandle(manual);
    // The auto-reset counterpart: created set, it satisfies one wait and is unsignalled for the
    // next, giving 0 and then 258.
    HANDLE initiallySet = NewEvent(false, true);
    line.Add("initially-set", WaitNow(initiallySet)).Add("then", WaitNow(initiallySet));
    CloseHandle(initiallySet);
}

void EventSetOnNull(Line& line) {
    line.Add("set", SetEvent(nullptr)).Error().Add("reset", ResetEvent(nullptr)).Error();
}

void EventSetOnClosedHandle(Line& line) {
    HANDLE event = NewEvent(true, false);
    CloseHandle(event);
    QuietStaleHandles quiet;
    line.Add("set", SetEvent(event)).Error();
}

void CloseTwice(Line& line) {
    HANDLE event = NewEvent(true, false);
    line.Add("first", CloseHandle(event)).Error();
    // The guard is made after the first close, so that one, on a good handle, still runs under the
    // usual reporting.
    QuietStaleHandles quiet;
    line.Add("second", CloseHandle(event)).Error();
}

void CloseNull(Line& line) { line.Add("ret", CloseHandle(nullptr)).Error(); }

void ClosePseudoProcess(Line& line) {
    line.Add("ret", CloseHandle(GetCurrentProcess())).Error();
    // GetCurrentProcess gives a pseudo-handle, a constant that stands for the process and that
    // CloseHandle does not invalidate. The second query uses it again to show that it still works.
    BOOL wow64 = FALSE;
    line.Add("is-wow64", IsWow64Process(GetCurrentProcess(), &wow64)).Error().Add("wow64", wow64);
}

// ---------------------------------------------------------------- device I/O
HANDLE g_device = INVALID_HANDLE_VALUE;

// The share mode of 0 is what makes a second open fail while g_device is open. With flags of 0 the
// handle is synchronous, and a request on it blocks until the driver completes it.
HANDLE OpenDevice(DWORD flags) {
    return CreateFileW(kDevicePath, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS, flags, nullptr);
}

// The probe's own open forbids sharing, as the library's does: a case that needs a handle of
// its own closes it first and opens it again after.
HANDLE OpenDeviceAfterClosing(DWORD flags = FILE_FLAG_OVERLAPPED) {
    // Between this close and the next assignment g_device is invalid. Each caller therefore either
    // stores the new handle there or, once done with its own, opens g_device again; the device
    // cases after it depend on that.
    CloseHandle(g_device);
    g_device = INVALID_HANDLE_VALUE;
    return OpenDevice(flags);
}

// One version request and what it leaves behind.
struct DeviceCall {
    // The system writes to this and to the output buffer until the request completes, so a
    // DeviceCall has to outlive its request and must not be copied or moved while it is pending.
    OVERLAPPED overlapped = {};
    BYTE output[sizeof kVersion] = {};
    // Prints as 45489 when the call leaves the count alone.
    DWORD bytes = 0xB1B1;

    // The byte count pointer may be null here because an OVERLAPPED is passed; the count can then
    // be had from InternalHigh or GetOverlappedResult. With `withBytes` false the bytes field is
    // left out of the line.
    BOOL Issue(Line& line, HANDLE device, bool withBytes = true) {
        // Filled so that untouched output shows: out=eeeeeeee means that nothing was written,
        // out=02000000 that the version answer arrived.
        std::memset(output, 0xEE, sizeof output);
        // Pending and the byte count before the call show what the call itself writes.
        overlapped.Internal = 0x5A5A;
        // Prints as 23387 in the `high` field if the call does not write it.
        overlapped.InternalHigh = 0x5B5B;
        BOOL done = DeviceIoControl(device, IOCTL_OVIX_GET_VERSION, nullptr, 0, output,
                                    sizeof output, withBytes ? &bytes : nullptr, &overlapped);
        line.Add("ret", done).Error();
        if (withBytes) line.Add("bytes", bytes);
        return done;
    }
    void Show(Line& line) {
        // HasOverlappedIoCompleted compares Internal with STATUS_PENDING, so a held request shows
        // internal=0x103 and completed=0. After completion Internal holds the final status and
        // InternalHigh the number of bytes.
        line.Hex("internal", overlapped.Internal).Add("high", overlapped.InternalHigh);
        line.Add("completed", HasOverlappedIoCompleted(&overlapped));
        // Without an event the field is missing from the line, as in
        // DeviceResultWithWaitingOnTheFile.
        if (overlapped.hEvent != nullptr) {
            DWORD state = WaitNow(overlapped.hEvent);
            line.Add("event", state == WAIT_OBJECT_0);
            // A wait on an auto-reset event consumes it; put it back as it was.
            if (state == WAIT_OBJECT_0) SetEvent(overlapped.hEvent);
        }
        line.Bytes("out", output, 4);
    }
    // The default argument is evaluated at each call, so it follows g_device when a case has
    // reopened it. With `wait` FALSE, a request still pending gives gor=0 and error 996,
    // ERROR_IO_INCOMPLETE. A gor-bytes of 49601 is the preset value, left unwritten.
    void Result(Line& line, BOOL wait, HANDLE device = g_device) {
        DWORD transferred = 0xC1C1;
        line.Add("gor", GetOverlappedResult(device, &overlapped, &transferred, wait))
            .Error("gor-le")
            .Add("gor-bytes", transferred);
    }
};

// A fresh manual-reset event, set before the call so that the call's reset shows.
HANDLE PresetEvent(bool manualReset = true) { return NewEvent(manualReset, true); }

void DeviceOpen(Line& line) {
    HANDLE device = OpenDeviceAfterClosing();
    line.Valid("handle", device).Error();
    // The new handle becomes the shared one, which the device cases that follow use.
    g_device = device;
}

void DeviceOpenMissing(Line& line) {
    // OPEN_ALWAYS creates a missing file, but it cannot create a device, so the open of an unknown
    // device name fails.
    HANDLE device = CreateFileW(TEXT("\\\\.\\QuarnfdNoSuchDevice"), FILE_ALL_ACCESS, 0, nullptr,
                                OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    line.Valid("handle", device).Error();
}

void DeviceOpenedTwiceUnshared(Line& line) {
    // Relies on g_device being open at this point: its share mode of 0 should make this open fail
    // with a sharing violation.
    HANDLE second = OpenDevice(FILE_FLAG_OVERLAPPED);
    line.Valid("second", second).Error();
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

// A version request that the driver answers with `status`, at once or held, with a preset
// event, and what the call left behind.
void IssueAndShow(Line& line, DeviceCall& call, DWORD status, bool hold,
                  bool withBytes = true) {
    // The answer is scripted before the request is issued, since the emulation consults it inside
    // DeviceIoControl. For a held request, Show and Result print the pending state. The caller
    // closes the event, because a held request still has to signal it later.
    g_driver.Answer(status, hold);
    call.overlapped.hEvent = PresetEvent();
    call.Issue(line, g_device, withBytes);
    call.Show(line);
    call.Result(line, FALSE);
}

void DeviceImmediate(Line& line, DWORD status, bool withBytes = true) {
    DeviceCall call;
    IssueAndShow(line, call, status, false, withBytes);
    // The event can be closed right away, because the driver was told to complete the request at
    // once.
    CloseHandle(call.overlapped.hEvent);
}

// A version request on `device` that the driver holds, with a preset event.
void IssueHeld(Line& line, DeviceCall& call, HANDLE device = g_device) {
    g_driver.Answer(ERROR_SUCCESS, true);
    call.overlapped.hEvent = PresetEvent();
    call.Issue(line, device);
    // Returns to the caller only after the driver has the request in hand, so that a cancel or
    // close that follows meets a pending request and not one still on its way.
    g_driver.WaitForHeld();
}

// A request the driver holds, then lets go: its completion is shown.
void DevicePending(Line& line, DWORD status) {
    DeviceCall call;
    // The first half of the line is the pending state: ret=0 with error 997 (ERROR_IO_PENDING),
    // internal=0x103, completed=0, and event=0 because issuing the request reset the preset event.
    // The same fields after the release show what completion changed.
    IssueAndShow(line, call, status, true);
    g_driver.WaitForHeld();
    g_driver.Release();
    line.Add("wait", WaitForSingleObject(call.overlapped.hEvent, kLongWait));
    call.Show(line);
    call.Result(line, FALSE);
    CloseHandle(call.overlapped.hEvent);
}

DWORD WINAPI ReleaseAfterAWhile(LPVOID) {
    // Waits for the request first and then 50 ms more, which gives the main thread time to block
    // inside GetOverlappedResult. Without the delay the request could be complete before that
    // call, and the waiting path would not be exercised.
    g_driver.WaitForHeld();
    Sleep(50);
    g_driver.Release();
    return 0;
}

// A waiting GetOverlappedResult on a held request, which another thread has the driver let go.
void ResultWaitingForTheRelease(Line& line, DeviceCall& call) {
    // The request has to be issued before this thread starts, because in the emulation WaitForHeld
    // returns at once and Release lets go only what is held at that moment.
    HANDLE releaser = CreateThread(nullptr, 0, ReleaseAfterAWhile, nullptr, 0, nullptr);
    call.Result(line, TRUE);
    // The releaser is joined before the case goes on, so that a late Release cannot let go a
    // request that a later case wants held.
    WaitForSingleObject(releaser, kLongWait);
    CloseHandle(releaser);
}

void DeviceResultWithWaiting(Line& line, bool manualReset) {
    g_driver.Answer(ERROR_SUCCESS, true);
    DeviceCall call;
    call.overlapped.hEvent = PresetEvent(manualReset);
    call.Issue(line, g_device);
    ResultWaitingForTheRelease(line, call);
    // Shows whether the wait inside GetOverlappedResult used up the signal: a manual-reset event
    // stays set (0), an auto-reset one is reset by that wait (258). This wait would itself consume
    // an auto-reset signal, so the event field from Show is 0 for that kind either way.
    line.Add("event-after", WaitNow(call.overlapped.hEvent));
    call.Show(line);
    CloseHandle(call.overlapped.hEvent);
}

void DeviceResultWithWaitingOnTheFile(Line& line) {
    g_driver.Answer(ERROR_SUCCESS, true);
    DeviceCall call;
    // No event is set in the OVERLAPPED, so GetOverlappedResult waits on the file handle instead.
    // That works for a single outstanding request; with several, the handle could not tell which
    // one had completed.
    call.Issue(line, g_device);
    line.Add("file", WaitNow(g_device));
    ResultWaitingForTheRelease(line, call);
    call.Show(line);
}

// The caller sets the request's event itself while the request is pending: a waiting
// GetOverlappedResult goes by the event.
void DeviceResultWithWaitingOnAnEventSetEarly(Line& line) {
    DeviceCall call;
    IssueHeld(line, call);
    // The request is still held here, so the waiting call below comes back because of the event
    // and not because of a completion. Its fields show what GetOverlappedResult makes of a request
    // whose status is still pending.
    SetEvent(call.overlapped.hEvent);
    call.Result(line, TRUE);
    call.Show(line);
    g_driver.Release();
    // The event was already set by hand and says nothing about completion, so the loop polls
    // Internal instead. The request has to be over before this function returns, since the driver
    // still holds `call` through it.
    for (DWORD waited = 0; !HasOverlappedIoCompleted(&call.overlapped) && waited < kLongWait; ++waited)
        Sleep(1);
    call.Result(line, FALSE);
    CloseHandle(call.overlapped.hEvent);
}

void DeviceCancelOnIssuingThread(Line& line) {
    DeviceCall call;
    IssueHeld(line, call);
    // CancelIo acts on the requests that the calling thread issued on this handle, which is the
    // case here. The request then completes as cancelled, and its event is signalled without any
    // Release.
    line.Add("cancel", CancelIo(g_device)).Error();
    line.Add("wait", WaitForSingleObject(call.overlapped.hEvent, kLongWait));
    call.Show(line);
    call.Result(line, FALSE);
    CloseHandle(call.overlapped.hEvent);
}

// Runs CancelIo from a thread that has issued no request of its own and passes the answer back
// through the pointer.
DWORD WINAPI CancelOnThisThread(LPVOID result) {
    *static_cast<BOOL*>(result) = CancelIo(g_device);
    return 0;
}

void DeviceCancelOnAnotherThread(Line& line) {
    DeviceCall call;
    IssueHeld(line, call);
    BOOL cancelled = FALSE;
    OnOtherThread(CancelOnThisThread, &cancelled);
    // CancelIo does not reach requests of other threads, so the expected picture is a successful
    // call with the request still pending: cancel=1 wait=258. The 200 ms give a cancellation that
    // did reach it time to show.
    line.Add("cancel", cancelled).Add("wait", WaitForSingleObject(call.overlapped.hEvent, 200));
    call.Show(line);
    // The request outlived the cancel, so it has to be let go here before `call` leaves scope.
    g_driver.Release();
    line.Add("released", WaitForSingleObject(call.overlapped.hEvent, kLongWait));
    call.Result(line, FALSE);
    CloseHandle(call.overlapped.hEvent);
}

void DeviceCancelWithNothingPending(Line& line) {
    line.Add("ret", CancelIo(g_device)).Error();
}

void DeviceCloseWhilePending(Line& line) {
    HANDLE device = OpenDeviceAfterClosing();
    DeviceCall call;
    IssueHeld(line, call, device);
    // Closing the one handle to the device makes the driver end what is pending on it. The wait
    // below shows whether the event is still signalled although the handle is gone.
    // GetOverlappedResult is not asked, because it would need that handle.
    line.Add("close", CloseHandle(device)).Error();
    line.Add("wait", WaitForSingleObject(call.overlapped.hEvent, kLongWait));
    call.Show(line);
    CloseHandle(call.overlapped.hEvent);
    // Opened again because OpenDeviceAfterClosing took the shared handle away.
    g_device = OpenDevice(FILE_FLAG_OVERLAPPED);
}

// On a handle opened without FILE_FLAG_OVERLAPPED, with no OVERLAPPED: the call waits.
void DeviceSynchronous(Line& line, DWORD status) {
    // The answer must not be held here: the call below would block in this thread, and no other
    // thread would release the request.
    g_driver.Answer(status, false);
    HANDLE device = OpenDeviceAfterClosing(0);
    BYTE output[sizeof kVersion];
    std::memset(output, 0xEE, sizeof output);
    DWORD bytes = 0xB1B1;
    // With no OVERLAPPED the result comes straight from the call: the return value, the last error
    // and the byte count are final when it returns, also for a warning or an error status.
    line.Add("ret", DeviceIoControl(device, IOCTL_OVIX_GET_VERSION, nullptr, 0, output,
                                    sizeof output, &bytes, nullptr))
        .Error()
        .Add("bytes", bytes)
        .Bytes("out", output, 4);
    CloseHandle(device);
    g_device = OpenDevice(FILE_FLAG_OVERLAPPED);
}

void DeviceNullHandle(Line& line) {
    // The byte count pointer is valid, because a call without an OVERLAPPED requires one; the null
    // handle is then what the call fails on.
    DWORD bytes = 0;
    line.Add("ioctl", DeviceIoControl(nullptr, IOCTL_OVIX_GET_VERSION, nullptr, 0, nullptr, 0,
                                      &bytes, nullptr))
        .Error()
        .Add("cancel", CancelIo(nullptr))
        .Error();
}

// ---------------------------------------------------------------- files
HANDLE OpenFile(const WCHAR* path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void FileCreateNewAndWrite(Line& line) {
    // CREATE_NEW fails if the file is there, so the folder has to be without probe.txt when the
    // probe starts. The case has to stay ahead of the others that open this file, and its five
    // bytes are the size that FileInformationByHandle reports.
    HANDLE file = OpenFile(kProbeFile, GENERIC_WRITE, 0, CREATE_NEW);
    line.Valid("handle", file).Error();
    DWORD written = 0;
    line.Add("write", WriteFile(file, "probe", 5, &written, nullptr)).Error().Add("written", written);
    line.Add("close", CloseHandle(file)).Error();
}

void FileCreateNewWhenItExists(Line& line) {
    HANDLE file = OpenFile(kProbeFile, GENERIC_WRITE, 0, CREATE_NEW);
    line.Valid("handle", file).Error();
    // The same request on the name of an existing folder, to show which error the platform picks
    // for it.
    line.Valid("at-a-folder", OpenFile(kFolder, GENERIC_WRITE, 0, CREATE_NEW)).Error();
}

void FileOpenAlwaysWhenItExists(Line& line) {
    HANDLE file = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    // An OPEN_ALWAYS that finds the file succeeds and still sets the last error to 183,
    // ERROR_ALREADY_EXISTS; this is a success that does not leave the sentinel in place.
    line.Valid("handle", file).Error();
    CloseHandle(file);
}

void FileOpenMissing(Line& line) {
    // The two errors differ: 2 (file not found) when only the last component is missing, 3 (path
    // not found) when a folder before it is.
    line.Valid("file", OpenFile(kMissingFile, GENERIC_READ, 0, OPEN_EXISTING)).Error();
    line.Valid("folder", OpenFile(kMissingFolderFile, GENERIC_READ, 0, OPEN_EXISTING)).Error();
}

void FileSharing(Line& line) {
    // Sharing is checked in both directions. The second open offers to share reading, but the
    // first allows nothing, so it fails with 32, ERROR_SHARING_VIOLATION.
    HANDLE unshared = OpenFile(kProbeFile, GENERIC_READ, 0, OPEN_EXISTING);
    line.Valid("second-of-unshared", OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING))
        .Error();
    CloseHandle(unshared);
    HANDLE reader = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE secondReader = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    line.Valid("reader-beside-reader", secondReader).Error();
    // The readers share reading only, so a request for write access is refused even though the
    // writer itself would share reading.
    line.Valid("writer-beside-readers",
               OpenFile(kProbeFile, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING))
        .Error();
    CloseHandle(secondReader);
    CloseHandle(reader);
}

void FileWriteWithoutWriteAccess(Line& line) {
    HANDLE file = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // Preset to 45489 so that the line shows whether a refused write still stores a count.
    DWORD written = 0xB1B1;
    line.Add("write", WriteFile(file, "x", 1, &written, nullptr)).Error().Add("written", written);
    CloseHandle(file);
}

void FileAttributes(Line& line) {
    DWORD file = GetFileAttributesW(kProbeFile);
    line.Add("file-found", file != INVALID_FILE_ATTRIBUTES).Error();
    line.Add("file-is-folder", (file & FILE_ATTRIBUTE_DIRECTORY) != 0);
    DWORD folder = GetFileAttributesW(kFolder);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so the value is
    // tested first; otherwise a missing folder would count as a folder.
    line.Add("folder-is-folder", folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY));
    line.Hex("missing", GetFileAttributesW(kMissingFile)).Error();
    line.Hex("missing-folder", GetFileAttributesW(kMissingFolderFile)).Error();
}

void FileCopy(Line& line) {
    // The last argument says whether an existing target is a failure. The first copy makes the
    // file, the second fails because it exists, and the third replaces it.
    line.Add("copy", CopyFileW(kProbeFile, kCopyFile, TRUE)).Error();
    line.Add("again-fail-if-exists", CopyFileW(kProbeFile, kCopyFile, TRUE)).Error();
    line.Add("again-replace", CopyFileW(kProbeFile, kCopyFile, FALSE)).Error();
    // A missing source fails the call, so copy.txt is still there for FileMove.
    line.Add("missing-source", CopyFileW(kMissingFile, kCopyFile, FALSE)).Error();
}

void FileInformationByHandle(Line& line) {
    HANDLE file = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION information = {};
    line.Add("info", GetFileInformationByHandle(file, &information)).Error();
    // The size is the five bytes that FileCreateNewAndWrite wrote. Only the low half is shown,
    // which is enough for a file this small.
    line.Add("links", information.nNumberOfLinks)
        .Add("size", information.nFileSizeLow)
        .Add("is-folder", (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        .Add("is-reparse-point", (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    CloseHandle(file);
}

void FileCreateNewWithDescriptor(Line& line) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The text describes a protected access list, one that inherits nothing from the folder, with
    // full access for the local system and for the built-in administrators.
    line.Add("convert", ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            TEXT("D:P(A;;FA;;;SY)(A;;FA;;;BA)"), SDDL_REVISION_1, &descriptor, nullptr))
        .Error();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE file = CreateFileW(kSecuredFile, GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    line.Valid("created", file).Error();
    CloseHandle(file);
    // The process, elevated, is among the Administrators the descriptor admits.
    HANDLE reopened = OpenFile(kSecuredFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    line.Valid("reopened", reopened).Error();
    CloseHandle(reopened);
    // The conversion allocates the descriptor with LocalAlloc, so the case has to free it, and
    // only after CreateFileW has used it. LocalFree returns null on success, hence freed=1.
    line.Add("freed", LocalFree(descriptor) == nullptr);
    // The second text lacks its closing parenthesis, and the null pointer gives the call nothing
    // old to hand back.
    PSECURITY_DESCRIPTOR malformed = nullptr;
    line.Add("malformed", ConvertStringSecurityDescriptorToSecurityDescriptorW(
                              TEXT("D:(A;;FA;;;SY"), SDDL_REVISION_1, &malformed, nullptr))
        .Error();
}

void FileMove(Line& line) {
    // copy.txt becomes moved.txt. The next move fails because the target exists and no replacing
    // was asked for, so moved.txt is still there for the steps below.
    line.Add("move", MoveFileExW(kCopyFile, kMovedFile, 0)).Error();
    line.Add("onto-existing", MoveFileExW(kMovedFile, kProbeFile, 0)).Error();
    // Replacing, or moving, a file that is open without delete sharing.
    HANDLE held = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // `held` shares reading but not deletion. Both replacing the open file and renaming it need
    // delete access to it, so these two moves fail and probe.txt stays where it is.
    line.Add("over-held", MoveFileExW(kMovedFile, kProbeFile, MOVEFILE_REPLACE_EXISTING)).Error();
    line.Add("held-away", MoveFileExW(kProbeFile, kCopyFile, 0)).Error();
    CloseHandle(held);
    // Runs after `held` is closed and puts the file back under the name copy.txt, so moved.txt no
    // longer exists.
    line.Add("replace", MoveFileExW(kMovedFile, kCopyFile, MOVEFILE_REPLACE_EXISTING)).Error();
    line.Add("missing", MoveFileExW(kMissingFile, kMovedFile, 0)).Error();
}

// ---------------------------------------------------------------- registry
void RegistryOpenAndQuery(Line& line) {
    HKEY key = nullptr;
    // The registry functions return their error code, so `open` is 0 on success, and the
    // last-error field beside it shows whether they touch that as well. KEY_WOW64_64KEY picks the
    // 64-bit view, which a 32-bit process would not otherwise get for redirected keys.
    line.Add("open", RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ | KEY_WOW64_64KEY,
                                   &key))
        .Error();
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer the call succeeds and reports the type and the size in bytes.
    line.Add("size-only", RegQueryValueExW(key, kRegistryValue, nullptr, &type, nullptr, &size))
        .Error()
        .Add("type", type)
        .Add("size", size);
    BYTE shortBuffer[4];
    // Four bytes are too few: "hello" with its terminator takes 6 characters, or 12 bytes. The
    // call then returns 234, ERROR_MORE_DATA, and writes the size it needs into `size`.
    size = sizeof shortBuffer;
    line.Add("short", RegQueryValueExW(key, kRegistryValue, nullptr, &type, shortBuffer, &size))
        .Error()
        .Add("needed", size);
    WCHAR text[16] = {};
    // The size is both input and output, and the call before overwrote it, so it has to be set to
    // the buffer's 32 bytes again. The buffer is zeroed above, so Lowered finds a terminator after
    // a short text.
    size = sizeof text;
    line.Add("fits", RegQueryValueExW(key, kRegistryValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(text), &size))
        .Error()
        .Add("size", size)
        .Text("text", Lowered(text));
    line.Add("missing-value", RegQueryValueExW(key, TEXT("NoSuchValue"), nullptr, &type, nullptr,
                                               &size))
        .Error();
    line.Add("close", RegCloseKey(key)).Error();
}

void RegistryOpenMissing(Line& line) {
    HKEY key = nullptr;
    line.Add("open", RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QuarnfdNoSuchKey"), 0,
                                   KEY_READ, &key))
        .Error()
        .Given("key", key);
}

// ---------------------------------------------------------------- processes and modules
// Starts a program with no window and adds what CreateProcessW answered.
PROCESS_INFORMATION Start(Line& line, const WCHAR* program, WCHAR* commandLine) {
    // CreateProcessW may write into the command line, so callers pass an array of their own and
    // not a string literal.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    line.Add("create", CreateProcessW(program, commandLine, nullptr, nullptr, FALSE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        .Error();
    // The caller owns both handles. If the start failed they are still null from the initialiser,
    // which Line::Valid prints as 0.
    return process;
}

void ProcessExitCode(Line& line) {
    // The first word becomes the child's argv[0], so with --exit-code and 7 it sees three
    // arguments; main then returns 7 before it touches the driver.
    WCHAR commandLine[] = TEXT("\"C:\\quarnfd-probe\\platform_probe.exe\" --exit-code 7");
    PROCESS_INFORMATION process = Start(line, kChildProgram, commandLine);
    line.Valid("process", process.hProcess).Valid("thread", process.hThread);
    line.Add("wait", WaitForSingleObject(process.hProcess, kLongWait)).Error();
    DWORD code = 0;
    line.Add("exit", GetExitCodeProcess(process.hProcess, &code)).Error().Add("code", code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// Starts the probe's child with an attribute list naming `handle` for inheritance and the given
// current directory, and adds what CreateProcessW answered and the child's exit code.
void StartWithHandleList(Line& line, HANDLE handle, const WCHAR* currentDirectory,
                         BOOL inheritHandles = TRUE) {
    SIZE_T size = 0;
    // Asked without a buffer, the call fails by design with 122, ERROR_INSUFFICIENT_BUFFER, and
    // stores the size needed for one attribute.
    line.Add("size-query", InitializeProcThreadAttributeList(nullptr, 1, 0, &size)).Error();
    // The list lives inside this block, so the block has to stay alive and unmoved until
    // DeleteProcThreadAttributeList.
    std::vector<BYTE> block(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(block.data());
    line.Add("init", InitializeProcThreadAttributeList(list, 1, 0, &size)).Error();
    // The list keeps the address of `handle` and not its value, so the variable has to live until
    // the list is deleted. The by-value parameter does, as it lasts for the whole function.
    line.Add("update", UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle,
                                                 sizeof handle, nullptr, nullptr))
        .Error();
    STARTUPINFOEXW startup = {};
    // This has to be the size of the extended structure, and it goes together with
    // EXTENDED_STARTUPINFO_PRESENT below; the two tell CreateProcessW that an attribute list
    // follows the plain fields.
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process = {};
    WCHAR commandLine[] = TEXT("\"C:\\quarnfd-probe\\platform_probe.exe\" --exit-code 7");
    line.Add("create", CreateProcessW(kChildProgram, commandLine, nullptr, nullptr, inheritHandles,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      currentDirectory, &startup.StartupInfo, &process))
        .Error();
    // A refused start leaves the handle null, and the line then ends without the exit fields.
    // Several callers expect just that.
    if (process.hProcess != nullptr) {
        DWORD code = 0;
        WaitForSingleObject(process.hProcess, kLongWait);
        line.Add("exit", GetExitCodeProcess(process.hProcess, &code)).Add("code", code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    DeleteProcThreadAttributeList(list);
}

// The probe file, for reading, by a handle a child may inherit.
HANDLE OpenProbeFileInheritable() {
    // The TRUE makes the handle inheritable. It is what separates this from OpenFile, whose
    // handles a child cannot inherit.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    return CreateFileW(kProbeFile, GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void ProcessHandleList(Line& line) {
    HANDLE file = OpenProbeFileInheritable();
    StartWithHandleList(line, file, kFolder);
    CloseHandle(file);
}

void ProcessHandleListWithoutInheritance(Line& line) {
    HANDLE file = OpenProbeFileInheritable();
    // The list is well formed and its handle inheritable, so the one thing at odds with it is that
    // CreateProcessW is told to inherit no handles.
    StartWithHandleList(line, file, kFolder, FALSE);
    CloseHandle(file);
}

void ProcessHandleListOfAHandleNotInheritable(Line& line) {
    // OpenFile passes no security attributes, so the handle is not inheritable although the list
    // names it.
    HANDLE file = OpenFile(kProbeFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    StartWithHandleList(line, file, kFolder);
    CloseHandle(file);
}

void ProcessMissingCurrentDirectory(Line& line) {
    HANDLE file = OpenProbeFileInheritable();
    // The handle and the list are good here, so what the create field shows comes from the folder
    // that does not exist.
    StartWithHandleList(line, file, TEXT("C:\\quarnfd-probe\\no-such-folder"));
    CloseHandle(file);
}

void ProcessMissingProgram(Line& line) {
    WCHAR commandLine[] = TEXT("missing.exe");
    Start(line, kMissingProgram, commandLine);
}

void HostModuleFileName(Line& line) {
    WCHAR path[MAX_PATH] = {};
    // The length leaves out the terminator: the 35 characters of
    // C:\quarnfd-probe\platform_probe.exe give 35.
    line.Add("length", GetModuleFileNameW(nullptr, path, MAX_PATH)).Error().Text("path", Lowered(path));
    WCHAR shortPath[5] = {};
    // Five characters hold four of the path and a terminator, so this shows what a cut path
    // returns and which last error goes with it.
    line.Add("short", GetModuleFileNameW(nullptr, shortPath, 5)).Error();
}

void ModuleKernel32(Line& line) {
    HMODULE module = LoadLibraryW(TEXT("kernel32.dll"));
    line.Given("module", module).Error();
    // The casts are there because Line::Given takes an object pointer; the function is not called,
    // only its presence is printed.
    line.Given("wow64-directory", reinterpret_cast<void*>(GetProcAddress(module, "GetSystemWow64DirectoryW")))
        .Error();
    line.Given("disable", reinterpret_cast<void*>(GetProcAddress(module, "Wow64DisableWow64FsRedirection")))
        .Given("revert", reinterpret_cast<void*>(GetProcAddress(module, "Wow64RevertWow64FsRedirection")))
        .Error();
    // An export that does not exist gives null, and the error field after it is the platform's
    // reason.
    line.Given("missing", reinterpret_cast<void*>(GetProcAddress(module, "QuarnfdNoSuchExport")))
        .Error();
    line.Add("free", FreeLibrary(module)).Error();
}

void ModuleWintrustSearched(Line& line, DWORD flags) {
    // `flags` limits where the loader looks for the bare file name. The export is looked up before
    // the module is freed, as the handle is no good for it afterwards.
    HMODULE module = LoadLibraryExW(TEXT("Wintrust.dll"), nullptr, flags);
    line.Given("module", module).Error();
    line.Given("verify", reinterpret_cast<void*>(GetProcAddress(module, "WinVerifyTrustEx"))).Error();
    line.Add("free", FreeLibrary(module)).Error();
}

void ModuleMissing(Line& line) {
    line.Given("module", LoadLibraryW(TEXT("quarnfd-no-such-module.dll"))).Error();
}

// ---------------------------------------------------------------- directories and redirection
void Directories(Line& line) {
    WCHAR path[MAX_PATH];
    // On success each of these returns the length without the terminator.
    line.Add("windows", GetWindowsDirectoryW(path, MAX_PATH)).Error().Text("text", Lowered(path));
    line.Add("system", GetSystemDirectoryW(path, MAX_PATH)).Error().Text("text", Lowered(path));
    line.Add("wow64", GetSystemWow64DirectoryW(path, MAX_PATH)).Error().Text("text", Lowered(path));
    // With too small a buffer the return value is the size needed, this time with the terminator:
    // for C:\Windows\system32, 19 characters long, that is 20. The text is not printed, because
    // nothing useful need be in the buffer.
    line.Add("system-short", GetSystemDirectoryW(path, 4)).Error();
}

void RedirectionDisableAndRevert(Line& line) {
    // A 32-bit process asking for system32 is sent to SysWOW64, where the file does not exist, so
    // this is expected to be 0xffffffff. The Sysnative name finds it without any switch.
    line.Hex("redirected", GetFileAttributesW(kNativeOnlyFile)).Error();
    line.Add("sysnative-found", GetFileAttributesW(kNativeOnlyThroughSysnative) != INVALID_FILE_ATTRIBUTES)
        .Error();
    PVOID old = nullptr;
    // Switches redirection off for this thread only. The value stored in `old` has to go back to
    // the revert call unchanged, and the revert has to happen before the case ends, or later cases
    // on this thread would see the native folder.
    line.Add("disable", Wow64DisableWow64FsRedirection(&old)).Error();
    line.Add("native-found", GetFileAttributesW(kNativeOnlyFile) != INVALID_FILE_ATTRIBUTES).Error();
    line.Add("revert", Wow64RevertWow64FsRedirection(old)).Error();
    line.Hex("redirected-again", GetFileAttributesW(kNativeOnlyFile)).Error();
}

void RedirectionDisabledTwice(Line& line) {
    PVOID outer = nullptr;
    PVOID inner = nullptr;
    line.Add("outer", Wow64DisableWow64FsRedirection(&outer)).Error();
    line.Add("inner", Wow64DisableWow64FsRedirection(&inner)).Error();
    // Reverted in the opposite order of disabling. `inner` saved the state "already off", so
    // redirection is still off after this and the file is found; `outer` saved the original state
    // and brings redirection back.
    line.Add("revert-inner", Wow64RevertWow64FsRedirection(inner)).Error();
    line.Add("still-native", GetFileAttributesW(kNativeOnlyFile) != INVALID_FILE_ATTRIBUTES);
    line.Add("revert-outer", Wow64RevertWow64FsRedirection(outer)).Error();
    line.Add("redirected", GetFileAttributesW(kNativeOnlyFile) == INVALID_FILE_ATTRIBUTES);
}

void KnownFolderProgramFilesX86(Line& line) {
    PWSTR path = nullptr;
    // The cast to DWORD comes before the widening to 64 bits: a failed HRESULT is negative, and
    // 0x80070002 would otherwise print as 0xffffffff80070002.
    line.Hex("hr", static_cast<DWORD>(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT,
                                                           nullptr, &path)))
        .Error();
    line.Text("path", path != nullptr ? Lowered(path) : "-");
    // The string belongs to the caller and is freed with CoTaskMemFree, which accepts null, so a
    // failed call needs no branch of its own.
    CoTaskMemFree(path);
    line.Error("le-free");
}

// ---------------------------------------------------------------- the current process
void WaitOnCurrentProcess(Line& line) {
    // A process becomes signalled when it ends, so a wait on the running probe itself can only
    // time out, with 258.
    line.Add("zero", WaitNow(GetCurrentProcess())).Error();
    line.Add("short", WaitForSingleObject(GetCurrentProcess(), 20)).Error();
    HANDLE event = NewEvent(true, false);
    // The process comes first and is not signalled, so once the event is set the answer has to be
    // its index: any=258, then any-event-set=1.
    HANDLE handles[2] = {GetCurrentProcess(), event};
    line.Add("any", WaitForMultipleObjects(2, handles, FALSE, 20)).Error();
    SetEvent(event);
    line.Add("any-event-set", WaitForMultipleObjects(2, handles, FALSE, 0)).Error();
    CloseHandle(event);
}

void ExitCodeOfCurrentProcess(Line& line) {
    DWORD code = 0;
    // The process is still running, so the code is 259, STILL_ACTIVE.
    line.Add("ret", GetExitCodeProcess(GetCurrentProcess(), &code)).Error().Add("code", code);
}

// ---------------------------------------------------------------- suspended threads
constexpr DWORD kSuspendFailed = 0xFFFFFFFFu;

HANDLE NewSuspendedThread(Line& line) {
    // The thread starts with a suspend count of 1 and runs nothing until that reaches 0. The
    // caller has to resume it, wait for it and close the handle.
    HANDLE thread = CreateThread(nullptr, 0, ReturnFortyTwo, nullptr, CREATE_SUSPENDED, nullptr);
    line.Valid("handle", thread).Error();
    return thread;
}

// Resumes until the thread runs and waits for it to end.
void ResumeAndJoin(Line& line, HANDLE thread) {
    // ResumeThread returns the count from before the call, so 1 means that the thread has just
    // been set running. The handle has to be a good thread handle, because the failure value is
    // above 1 as well and would not end the loop.
    while (ResumeThread(thread) > 1) {
    }
    line.Add("joined", WaitForSingleObject(thread, kLongWait));
    CloseHandle(thread);
}

void ThreadCreatedSuspended(Line& line) {
    HANDLE thread = NewSuspendedThread(line);
    // A suspended thread has not ended, so the wait gives 258 and the exit code is STILL_ACTIVE,
    // the same picture as a running one.
    line.Add("wait", WaitForSingleObject(thread, 50));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    line.Add("code", code);
    // Both calls return the previous count. Suspend gives 1 and takes it to 2; resume gives 2 and
    // takes it back to 1, so the thread is still held. The last resume gives 1 and lets it run to
    // its exit code of 42.
    line.Add("suspend", SuspendThread(thread)).Error();
    line.Add("resume", ResumeThread(thread)).Error();
    line.Add("still-held", WaitForSingleObject(thread, 50));
    line.Add("resume-last", ResumeThread(thread)).Error();
    line.Add("joined", WaitForSingleObject(thread, kLongWait));
    GetExitCodeThread(thread, &code);
    line.Add("final-code", code);
    // The handle is still open although the thread has ended, so these two show how the calls
    // answer for a thread that can no longer run.
    line.Add("resume-ended", ResumeThread(thread)).Error();
    line.Add("suspend-ended", SuspendThread(thread) == kSuspendFailed).Error();
    CloseHandle(thread);
}

void ThreadSuspendCountLimit(Line& line) {
    HANDLE thread = NewSuspendedThread(line);
    // Creation already counts as one, so starting at 1 makes this 126 calls and brings the count
    // to the maximum of 127. The next suspend is the first beyond the limit.
    for (DWORD count = 1; count < MAXIMUM_SUSPEND_COUNT; ++count) SuspendThread(thread);
    line.Add("beyond", SuspendThread(thread) == kSuspendFailed).Error();
    // The refused suspend should not have counted, so this returns 127. ResumeAndJoin works off
    // the remaining 126.
    line.Add("resume", ResumeThread(thread)).Error();
    ResumeAndJoin(line, thread);
}

void ThreadResumeBadHandles(Line& line) {
    line.Add("resume-null", ResumeThread(nullptr) == kSuspendFailed).Error();
    line.Add("suspend-null", SuspendThread(nullptr) == kSuspendFailed).Error();
    // A good handle of the wrong kind, next to the null ones above: the error tells a bad handle
    // from one that is not a thread.
    HANDLE event = NewEvent(true, false);
    line.Add("resume-event", ResumeThread(event) == kSuspendFailed).Error();
    CloseHandle(event);
}

// ---------------------------------------------------------------- a failed key open
void RegistryFailedOpenClearsTheKey(Line& line) {
    // A value that is not null, so that key=0 in the line proves that the failed open wrote to it.
    // RegistryOpenMissing starts from null and cannot show this.
    HKEY key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    line.Add("missing", RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\QuarnfdNoSuchKey"), 0,
                                      KEY_READ, &key))
        .Error()
        .Given("key", key);
    // Set again, because the call above may have cleared it. This time the parent key is the bad
    // part and not the name.
    key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    line.Add("bad-parent", RegOpenKeyExW(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x5678)),
                                         TEXT("x"), 0, KEY_READ, &key))
        .Error()
        .Given("key", key);
}

// ---------------------------------------------------------------- a file handle in a wait
void FileHandleIsWaitable(Line& line) {
    // Uses a file of its own with CREATE_ALWAYS, so the case depends on no earlier file and on
    // nothing left over from a previous run.
    HANDLE file = OpenFile(kWaitedFile, GENERIC_WRITE, 0, CREATE_ALWAYS);
    line.Valid("handle", file).Error();
    line.Add("opened", WaitNow(file)).Error();
    DWORD written = 0;
    line.Add("write", WriteFile(file, "probe", 5, &written, nullptr)).Error();
    line.Add("written", WaitNow(file)).Error();
    HANDLE event = NewEvent(true, false);
    // The unset event comes first, so a result of 1 can only come from the file handle.
    HANDLE handles[2] = {event, file};
    line.Add("any", WaitForMultipleObjects(2, handles, FALSE, 0)).Error();
    CloseHandle(event);
    CloseHandle(file);
}

void DeviceHandleIsWaitable(Line& line) {
    // A newly opened handle, so its state has not been touched by earlier requests. It then takes
    // the place of g_device.
    HANDLE device = OpenDeviceAfterClosing();
    line.Valid("handle", device).Add("opened", WaitNow(device));
    g_device = device;
}

// ---------------------------------------------------------------- module search flags
#if !defined(LOAD_LIBRARY_SAFE_CURRENT_DIRS)
// Documented since Windows 10 1607; not every cross-compiler's headers have it.
#define LOAD_LIBRARY_SAFE_CURRENT_DIRS 0x00002000
#endif

// Loads `module` with `flags`, adds whether it loaded and the last error, and frees it.
void LoadWithFlags(Line& line, const char* key, const WCHAR* module, DWORD flags) {
    HMODULE loaded = LoadLibraryExW(module, nullptr, flags);
    line.Given(key, loaded).Error();
    // Freed at once, so that one set of flags does not find the module already loaded by the one
    // before it.
    if (loaded != nullptr) FreeLibrary(loaded);
}

void ModuleSearchFlags(Line& line) {
    // The module lies in the system folder, so whether it loads tells which of the flags make the
    // loader look there.
    const WCHAR* trust = TEXT("Wintrust.dll");
    LoadWithFlags(line, "application-dir", trust, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    LoadWithFlags(line, "user-dirs", trust, LOAD_LIBRARY_SEARCH_USER_DIRS);
    LoadWithFlags(line, "both", trust,
                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    LoadWithFlags(line, "safe-current-dirs", trust, LOAD_LIBRARY_SAFE_CURRENT_DIRS);
    // This flag searches the folder of the module's own path, and a bare name has none.
    LoadWithFlags(line, "dll-dir-of-a-bare-name", trust, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    // The altered search path and the LOAD_LIBRARY_SEARCH flags are documented as not to be
    // combined, so this asks how the platform answers the mixture.
    LoadWithFlags(line, "altered-with-search", trust,
                  LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // kernel32 is already in the process, so the name can be matched without a search, whatever
    // folder the flag names.
    LoadWithFlags(line, "loaded-kernel32-application-dir", TEXT("kernel32.dll"),
                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    LoadWithFlags(line, "missing-default-dirs", TEXT("quarnfd-no-such-module.dll"),
                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// ---------------------------------------------------------------- known-folder flags
void KnownFolderWithFlags(Line& line) {
    // Each row gives one result and one path, or "-" where none came back. The flags are tried
    // alone first and then in the combinations that may change the answer, such as
    // NOT_PARENT_RELATIVE with and without DEFAULT_PATH.
    const struct {
        const char* key;
        DWORD flags;
    } asked[] = {
        {"dont-verify", KF_FLAG_DONT_VERIFY},
        {"create", KF_FLAG_CREATE},
        {"no-alias", KF_FLAG_NO_ALIAS},
        {"init", KF_FLAG_INIT},
        {"default-path", KF_FLAG_DEFAULT_PATH},
        {"default-path-not-parent-relative", KF_FLAG_DEFAULT_PATH | KF_FLAG_NOT_PARENT_RELATIVE},
        {"not-parent-relative-alone", KF_FLAG_NOT_PARENT_RELATIVE},
        {"simple-idlist", KF_FLAG_SIMPLE_IDLIST},
        {"create-dont-verify", KF_FLAG_CREATE | KF_FLAG_DONT_VERIFY},
    };
    for (const auto& ask : asked) {
        PWSTR path = nullptr;
        HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, ask.flags, nullptr, &path);
        line.Hex(ask.key, static_cast<DWORD>(result));
        line.Text("path", path != nullptr ? Lowered(path) : "-");
        CoTaskMemFree(path);
    }
    // One field for all the calls: it shows the last value that any of them left, or the sentinel
    // if none wrote one.
    line.Error();
}

// ---------------------------------------------------------------- the table
struct Case {
    // The name opens the output line, so it has to be the same in both builds for the lines to
    // match up.
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; they only
    // pass fixed arguments to a shared routine.
    void (*run)(Line& line);
};

// The cases run in this order in one process, and some depend on it. file.create-new-and-write
// makes the file that the later file and handle-list cases open, and file.copy makes the one that
// file.move renames. The device cases hand g_device on from one to the next. A new case belongs
// after those whose leftovers it needs.
constexpr Case kCases[] = {
    {"wait.any-lowest-signalled-wins", WaitAnyLowestSignalled},
    {"wait.any-consumes-only-the-winner", WaitAnyConsumesOnlyTheWinner},
    {"wait.auto-reset-consumed-once", AutoResetConsumedOnce},
    {"wait.all-consumes-every-auto-reset", WaitAllConsumesEvery},
    {"wait.times-out", WaitTimesOut},
    {"wait.null-handle", WaitOnNullHandle},
    {"wait.closed-handle", WaitOnClosedHandle},
    {"wait.any-with-one-bad-handle", WaitAnyWithOneBadHandle},
    {"wait.no-handles", WaitOnNoHandles},
    {"wait.all-on-one-handle-twice", WaitAllOnOneHandleTwice},
    {"thread.exit-code", ThreadExitCode},
    {"thread.still-active", ThreadStillActive},
    {"thread.exit-code-of-null", ThreadExitCodeOfNull},
    {"thread.current-id", CurrentThreadId},
    {"section.recursion", CriticalSectionRecursion},
    {"section.excludes-other-threads", CriticalSectionExcludesOtherThreads},
    {"interlocked", Interlocked},
    {"heap.zeroed-block", HeapZeroedBlock},
    {"heap.empty-block", HeapEmptyBlock},
    {"event.create-set-reset", EventCreateSetReset},
    {"event.null-handle", EventSetOnNull},
    {"event.closed-handle", EventSetOnClosedHandle},
    {"handle.close-twice", CloseTwice},
    {"handle.close-null", CloseNull},
    {"handle.current-process", ClosePseudoProcess},
    {"device.open", DeviceOpen},
    {"device.open-missing", DeviceOpenMissing},
    {"device.second-open-of-unshared", DeviceOpenedTwiceUnshared},
    {"device.immediate-success", [](Line& line) { DeviceImmediate(line, ERROR_SUCCESS); }},
    {"device.immediate-buffer-overflow",
     [](Line& line) { DeviceImmediate(line, ERROR_MORE_DATA); }},
    {"device.immediate-other-warning",
     [](Line& line) { DeviceImmediate(line, ERROR_NO_MORE_ITEMS); }},
    {"device.immediate-error", [](Line& line) { DeviceImmediate(line, ERROR_INVALID_PARAMETER); }},
    {"device.no-byte-count-with-overlapped",
     [](Line& line) { DeviceImmediate(line, ERROR_SUCCESS, false); }},
    {"device.pending-success", [](Line& line) { DevicePending(line, ERROR_SUCCESS); }},
    {"device.pending-other-warning", [](Line& line) { DevicePending(line, ERROR_NO_MORE_ITEMS); }},
    {"device.pending-error", [](Line& line) { DevicePending(line, ERROR_INVALID_PARAMETER); }},
    {"device.result-waits-manual-event", [](Line& line) { DeviceResultWithWaiting(line, true); }},
    {"device.result-waits-auto-event", [](Line& line) { DeviceResultWithWaiting(line, false); }},
    {"device.result-waits-on-the-file", DeviceResultWithWaitingOnTheFile},
    {"device.result-waits-event-set-early", DeviceResultWithWaitingOnAnEventSetEarly},
    {"device.cancel-on-issuing-thread", DeviceCancelOnIssuingThread},
    {"device.cancel-on-another-thread", DeviceCancelOnAnotherThread},
    {"device.cancel-with-nothing-pending", DeviceCancelWithNothingPending},
    {"device.close-while-pending", DeviceCloseWhilePending},
    {"device.synchronous-success", [](Line& line) { DeviceSynchronous(line, ERROR_SUCCESS); }},
    {"device.synchronous-other-warning",
     [](Line& line) { DeviceSynchronous(line, ERROR_NO_MORE_ITEMS); }},
    {"device.synchronous-error",
     [](Line& line) { DeviceSynchronous(line, ERROR_INVALID_PARAMETER); }},
    {"device.null-handle", DeviceNullHandle},
    {"file.create-new-and-write", FileCreateNewAndWrite},
    {"file.create-new-when-it-exists", FileCreateNewWhenItExists},
    {"file.open-always-when-it-exists", FileOpenAlwaysWhenItExists},
    {"file.open-missing", FileOpenMissing},
    {"file.sharing", FileSharing},
    {"file.write-without-write-access", FileWriteWithoutWriteAccess},
    {"file.attributes", FileAttributes},
    {"file.copy", FileCopy},
    {"file.information-by-handle", FileInformationByHandle},
    {"file.create-new-with-descriptor", FileCreateNewWithDescriptor},
    {"file.move", FileMove},
    {"registry.open-and-query", RegistryOpenAndQuery},
    {"registry.open-missing", RegistryOpenMissing},
    {"process.exit-code", ProcessExitCode},
    {"process.missing-program", ProcessMissingProgram},
    {"process.handle-list", ProcessHandleList},
    {"process.handle-list-of-a-handle-not-inheritable", ProcessHandleListOfAHandleNotInheritable},
    {"process.handle-list-without-inheritance", ProcessHandleListWithoutInheritance},
    {"process.missing-current-directory", ProcessMissingCurrentDirectory},
    {"module.host-file-name", HostModuleFileName},
    {"module.kernel32", ModuleKernel32},
    {"module.wintrust-from-system32",
     [](Line& line) { ModuleWintrustSearched(line, LOAD_LIBRARY_SEARCH_SYSTEM32); }},
    {"module.missing", ModuleMissing},
    {"directories", Directories},
    {"redirection.disable-and-revert", RedirectionDisableAndRevert},
    {"redirection.disabled-twice", RedirectionDisabledTwice},
    {"known-folder.program-files-x86", KnownFolderProgramFilesX86},
    {"process.wait-on-current", WaitOnCurrentProcess},
    {"process.exit-code-of-current", ExitCodeOfCurrentProcess},
    {"thread.created-suspended", ThreadCreatedSuspended},
    {"thread.suspend-count-limit", ThreadSuspendCountLimit},
    {"thread.resume-bad-handles", ThreadResumeBadHandles},
    {"registry.failed-open-clears-the-key", RegistryFailedOpenClearsTheKey},
    {"file.handle-is-waitable", FileHandleIsWaitable},
    {"module.wintrust-from-default-dirs",
     [](Line& line) { ModuleWintrustSearched(line, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); }},
    {"module.search-flags", ModuleSearchFlags},
    {"known-folder.flags", KnownFolderWithFlags},
    {"device.handle-is-waitable", DeviceHandleIsWaitable},
};

#if !defined(_WIN32)
// The emulated machine as the differential stage sets up the Wine prefix: the probe's folder
// with the probe in it, a file in the native system folder only, the service key with its text,
// and the probe as the program a case starts.
void SetUpMachine() {
    // The file cases and the child program need this folder, so it is made first.
    sim::CreateDirectories(kFolder);
    // This is the path that HostModuleFileName reads back, and it matches where the probe lies
    // under Wine.
    sim::SetHostExecutablePath(kChildProgram);
    sim::Program child;
    child.exitCode = kChildExitCode;
    sim::InstallProgram(kChildProgram, child);
    sim::WriteFileContents(kNativeOnlyFile, "native");
    sim::SetRegistryString(kRegistryKey, kRegistryValue, u"hello");
}
#endif

}  // namespace

// Returns 0 when all cases have run, whatever they answered, since judging the answers is left to
// the comparison; 2 means that the probe could not do its work.
int main(int argc, char** argv) {
    // The child of process.exit-code, under Wine.
    if (argc == 3 && std::strcmp(argv[1], "--exit-code") == 0) return std::atoi(argv[2]);
#if !defined(_WIN32)
    // Done before the driver starts and before any case runs, because the cases expect the folder,
    // the program and the registry text to be there.
    SetUpMachine();
#endif
    if (!g_driver.Start()) {
        std::printf("probe: the driver does not start\n");
        return 2;
    }
    // Opened after the driver has started, since the device exists only then. The result is not
    // checked here; the first device case opens it again and prints whether that worked.
    g_device = OpenDevice(FILE_FLAG_OVERLAPPED);
    for (const Case& probe : kCases) {
        Line line;
        // Each case starts from the sentinel and an empty line, so an error left behind by one
        // case, or by printing its line, does not reach the next.
        SetLastError(kSentinel);
        probe.run(line);
        std::printf("%s: %s\n", probe.name, line.Get().c_str());
        // Flushed after each case so that the lines up to then are kept if a later case hangs or
        // brings the process down; the last line printed then tells where it stopped.
        std::fflush(stdout);
    }
    CloseHandle(g_device);
    g_driver.Stop();
    return 0;
}
