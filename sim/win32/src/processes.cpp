// Programs that CreateProcessW can start, and the processes it makes of them. A program runs
// no code: it writes its output when it starts and ends when the emulated program clock has
// passed its run time. Waits on processes move that clock instead of sleeping (kernel.cpp asks
// AdvanceProgramClockForWait), so a 90-second time-out takes no real time.
#include "machine_internal.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace sim::detail {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> g_clockMs{0};

// Everything that follows the program clock changes when the clock moves: one queue for all.
WaitQueue& ProgramClockQueue() {
    static WaitQueue* queue = new WaitQueue;
    return *queue;
}

// A process or its primary thread: signalled once the clock reaches the program's end.
class ProgramClockObject : public KernelObject {
public:
    explicit ProgramClockObject(uint64_t endMs) : KernelObject(HandleKind::Process), endMs(endMs) {}
    WaitQueue* Queue() override { return &ProgramClockQueue(); }
    bool IsSignalled() const override { return ProcessClockNowMs() >= endMs; }

    const uint64_t endMs;
};

class ProcessObject final : public ProgramClockObject {
public:
    ProcessObject(uint64_t endMs, DWORD exitCode, std::vector<std::shared_ptr<OpenFile>> inherited)
        : ProgramClockObject(endMs), exitCode(exitCode), inherited(std::move(inherited)) {}

    const DWORD exitCode;
    // Kept for the program's lifetime; they count as open only until it ends.
    const std::vector<std::shared_ptr<OpenFile>> inherited;
};

// The primary thread belongs to the emulated program, not to a thread of this process, so its
// handle counts with the process handles.
class ProgramThreadObject final : public ProgramClockObject {
public:
    using ProgramClockObject::ProgramClockObject;
};

struct ProgramEntry {
    Program usual;
    std::map<std::u16string, Program> byCommandLine;
};

struct ProcessTable {
    std::map<std::u16string, ProgramEntry> programs;  // by folded native path
    std::vector<std::shared_ptr<ProcessObject>> processes;
    std::vector<ProcessLaunch> launches;
    DWORD nextId = 1000;
    std::function<void()> startHook;
};

// The emulation's layout of a caller's attribute-list buffer.
struct AttributeEntry {
    DWORD_PTR attribute;
    PVOID value;
    SIZE_T size;
};
struct AttributeList {
    static constexpr uint32_t kInitialised = 0x41545452;  // "ATTR"
    alignas(AttributeEntry) uint32_t state;
    uint32_t capacity;
    uint32_t used;
    // The entries follow the header in the caller's buffer.
    AttributeEntry* Entries() { return reinterpret_cast<AttributeEntry*>(this + 1); }

    static SIZE_T BytesFor(DWORD count) { return sizeof(AttributeList) + sizeof(AttributeEntry) * count; }
};

AttributeList* InitialisedList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    auto* attributes = reinterpret_cast<AttributeList*>(list);
    return attributes != nullptr && attributes->state == AttributeList::kInitialised ? attributes
                                                                                      : nullptr;
}

using Processes = MachinePart<ProcessTable>;

void ResetProcesses() {
    Processes::Reset();
    g_clockMs = 0;
}

const bool registered = (RegisterResetHook(&ResetProcesses), true);

// The program file a launch names: the application name, or else the command line's first
// token (quoted or up to the first blank), with ".exe" added when it has no extension.
std::u16string ExecutableNamed(LPCWSTR applicationName, LPCWSTR commandLine) {
    if (applicationName != nullptr) return applicationName;
    std::u16string line = FromWide(commandLine);
    std::u16string token;
    if (!line.empty() && line[0] == u'"') {
        token = line.substr(1, line.find(u'"', 1) - 1);
    } else {
        token = line.substr(0, line.find(u' '));
    }
    size_t lastPart = token.rfind(u'\\');
    size_t dot = token.rfind(u'.');
    if (dot == std::u16string::npos || (lastPart != std::u16string::npos && dot < lastPart)) {
        token += u".exe";
    }
    return token;
}

// How the program at a native path behaves with `commandLine`, or the error of starting it.
DWORD FindProgram(const std::u16string& path, const std::u16string& commandLine,
                  Program* program) {
    if (DWORD error = AccessErrorFor(path)) return error;
    if (!IsFile(path)) {
        std::optional<std::u16string> parent = NormalisePath(path + u"\\..");
        return parent && IsFolder(*parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    std::lock_guard<std::mutex> hold(Processes::Lock());
    auto found = Processes::Get().programs.find(FoldCase(path));
    if (found == Processes::Get().programs.end()) return 193;  // ERROR_BAD_EXE_FORMAT: a file, no program
    auto run = found->second.byCommandLine.find(commandLine);
    *program = run != found->second.byCommandLine.end() ? run->second : found->second.usual;
    return 0;
}

// The open file a standard handle stands for in the new program, or null when it cannot use
// it: the launch does not pass standard handles, or the program did not inherit the handle.
std::shared_ptr<OpenFile> StandardFile(const STARTUPINFOW& startup,
                                       const std::vector<std::shared_ptr<OpenFile>>& inherited,
                                       HANDLE handle) {
    if ((startup.dwFlags & STARTF_USESTDHANDLES) == 0) return nullptr;
    std::shared_ptr<OpenFile> file = LookUpHandleAs<OpenFile>(handle, HandleKind::File);
    for (const std::shared_ptr<OpenFile>& open : inherited) {
        if (open == file) return file;
    }
    return nullptr;
}

// The handles a launch's attribute list names for inheritance; false when the list is not one
// InitializeProcThreadAttributeList made or names a handle that is not an inheritable one of
// this process (ERROR_INVALID_PARAMETER). No list leaves `listed` empty and `given` false.
bool ListedHandles(LPPROC_THREAD_ATTRIBUTE_LIST list, bool* given,
                   std::vector<std::shared_ptr<OpenFile>>* listed) {
    *given = false;
    AttributeList* attributes = InitialisedList(list);
    if (attributes == nullptr) return false;
    for (uint32_t i = 0; i < attributes->used; ++i) {
        const AttributeEntry& entry = attributes->Entries()[i];
        if (entry.attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) continue;
        *given = true;
        const HANDLE* handles = static_cast<const HANDLE*>(entry.value);
        for (SIZE_T n = 0; n < entry.size / sizeof(HANDLE); ++n) {
            std::shared_ptr<OpenFile> file = LookUpHandleAs<OpenFile>(handles[n], HandleKind::File);
            if (!file || !file->inheritable) return false;
            listed->push_back(file);
        }
    }
    return true;
}

void RecordLaunch(const ProcessLaunch& launch) {
    std::lock_guard<std::mutex> hold(Processes::Lock());
    Processes::Get().launches.push_back(launch);
}

// Creates the program's file at `path`; the key of its entry in the program table.
std::u16string ProgramFileKey(const std::u16string& path) {
    WriteFileContents(path, "MZ");
    return FoldCase(*NormalisePath(path));
}

BOOL FailLaunch(ProcessLaunch& launch, DWORD error) {
    launch.started = false;
    launch.lastError = error;
    RecordLaunch(launch);
    SetLastError(error);
    return FALSE;
}

}  // namespace

uint64_t ProcessClockNowMs() { return g_clockMs.load(); }

void MoveProcessClockTo(uint64_t ms) {
    if (ms > g_clockMs.load()) g_clockMs = ms;
}

bool AdvanceProgramClockForWait(const std::shared_ptr<KernelObject>* objects, DWORD count,
                                bool waitAll, DWORD milliseconds) {
    uint64_t satisfiedAt = waitAll ? 0 : kNever;
    for (DWORD i = 0; i < count; ++i) {
        auto* program = dynamic_cast<const ProgramClockObject*>(objects[i].get());
        if (program == nullptr) return false;
        satisfiedAt = waitAll ? std::max(satisfiedAt, program->endMs)
                              : std::min(satisfiedAt, program->endMs);
    }
    uint64_t now = g_clockMs.load();
    uint64_t target = milliseconds == INFINITE ? satisfiedAt
                                               : std::min(satisfiedAt, now + milliseconds);
    // An endless wait on a program that never ends blocks for real, as it would on Windows.
    if (target == kNever) return false;
    if (target > now) {
        g_clockMs = target;
        ProgramClockQueue().WakeWaitersLocked();
    }
    return true;
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void InstallProgram(const std::u16string& path, const Program& program) {
    std::u16string key = ProgramFileKey(path);
    std::lock_guard<std::mutex> hold(Processes::Lock());
    Processes::Get().programs[key].usual = program;
}

void InstallProgramRun(const std::u16string& path, const std::u16string& commandLine,
                       const Program& program) {
    std::u16string key = ProgramFileKey(path);
    std::lock_guard<std::mutex> hold(Processes::Lock());
    Processes::Get().programs[key].byCommandLine[commandLine] = program;
}

void SetProgramStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(Processes::Lock());
    Processes::Get().startHook = std::move(hook);
}

std::vector<ProcessLaunch> ProcessLaunches() {
    std::lock_guard<std::mutex> hold(Processes::Lock());
    return Processes::Get().launches;
}

uint64_t ProcessClockMs() { return ProcessClockNowMs(); }

size_t RunningPrograms() {
    std::lock_guard<std::mutex> hold(Processes::Lock());
    return std::count_if(Processes::Get().processes.begin(), Processes::Get().processes.end(),
                         [](const std::shared_ptr<ProcessObject>& process) {
                             return !process->IsSignalled();
                         });
}

}  // namespace sim

using namespace sim::detail;

BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                           DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                           LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
    RecordCall("CreateProcessW", FromWide(applicationName));
    if (commandLine != nullptr) {
        // The platform may write into the command line; a read-only one faults here as there.
        volatile WCHAR* writable = commandLine;
        writable[0] = writable[0];
    }

    sim::ProcessLaunch launch = {};
    launch.applicationNameGiven = applicationName != nullptr;
    launch.applicationName = FromWide(applicationName);
    launch.commandLineGiven = commandLine != nullptr;
    launch.commandLine = FromWide(commandLine);
    launch.processAttributesGiven = processAttributes != nullptr;
    launch.threadAttributesGiven = threadAttributes != nullptr;
    launch.inheritHandles = inheritHandles;
    launch.creationFlags = creationFlags;
    launch.environmentGiven = environment != nullptr;
    launch.currentDirectoryGiven = currentDirectory != nullptr;
    launch.currentDirectory = FromWide(currentDirectory);
    if (startupInfo != nullptr) launch.startup = *startupInfo;
    if (ShouldFail("CreateProcessW")) return FailLaunch(launch, GetLastError());
    if (startupInfo == nullptr || processInformation == nullptr ||
        (applicationName == nullptr && commandLine == nullptr)) {
        return FailLaunch(launch, ERROR_INVALID_PARAMETER);
    }

    // Only the handles the list names are inherited, and a list is for a launch that inherits.
    std::vector<std::shared_ptr<OpenFile>> listed;
    if ((creationFlags & EXTENDED_STARTUPINFO_PRESENT) != 0) {
        LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPSTARTUPINFOEXW>(startupInfo)->lpAttributeList;
        launch.attributeListGiven = list != nullptr;
        bool handleListGiven = false;
        if (list != nullptr && (!ListedHandles(list, &handleListGiven, &listed) ||
                                (handleListGiven && !inheritHandles))) {
            return FailLaunch(launch, ERROR_INVALID_PARAMETER);
        }
        launch.handleListLength = listed.size();
        if (!handleListGiven) listed = InheritableOpenFiles();
    } else {
        listed = InheritableOpenFiles();
    }

    std::u16string executable = ExecutableNamed(applicationName, commandLine);
    std::optional<std::u16string> path = ResolveForThisThread(executable.c_str());
    if (!path) return FailLaunch(launch, ERROR_FILE_NOT_FOUND);
    sim::Program program;
    if (DWORD error = FindProgram(*path, launch.commandLine, &program)) return FailLaunch(launch, error);
    if (currentDirectory != nullptr) {
        std::optional<std::u16string> folder = ResolveForThisThread(currentDirectory);
        if (!folder || !IsFolder(*folder)) return FailLaunch(launch, ERROR_DIRECTORY);
        launch.startedIn = *folder;
    } else {
        launch.startedIn = CurrentDirectoryText();
    }

    uint64_t start = ProcessClockNowMs();
    uint64_t end = program.runTimeMs == sim::kRunsForever ? std::numeric_limits<uint64_t>::max()
                                                           : start + program.runTimeMs;
    std::vector<std::shared_ptr<OpenFile>> inherited;
    if (inheritHandles) inherited = listed;
    for (const std::shared_ptr<OpenFile>& file : inherited) {
        file->HoldUntil(end);
        launch.inheritedFiles.push_back(file->path);
    }
    std::shared_ptr<OpenFile> output = StandardFile(*startupInfo, inherited, startupInfo->hStdOutput);
    std::shared_ptr<OpenFile> error = StandardFile(*startupInfo, inherited, startupInfo->hStdError);
    if (output) {
        launch.standardOutputFile = output->path;
        WriteToOpenFile(*output, program.standardOutput.data(), program.standardOutput.size());
    }
    if (error) {
        launch.standardErrorFile = error->path;
        WriteToOpenFile(*error, program.standardError.data(), program.standardError.size());
    }

    auto process = std::make_shared<ProcessObject>(end, program.exitCode, std::move(inherited));
    auto thread = std::make_shared<ProgramThreadObject>(end);
    DWORD processId;
    {
        std::lock_guard<std::mutex> hold(Processes::Lock());
        Processes::Get().processes.push_back(process);
        processId = Processes::Get().nextId;
        Processes::Get().nextId += 8;
    }
    processInformation->hProcess = program.noProcessHandle ? nullptr : InsertHandle(process);
    processInformation->hThread = InsertHandle(thread);
    processInformation->dwProcessId = processId;
    processInformation->dwThreadId = processId + 4;
    launch.started = true;
    RecordLaunch(launch);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(Processes::Lock());
        hook = Processes::Get().startHook;
    }
    if (hook) hook();
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (ShouldFail("GetExitCodeProcess")) return FALSE;
    // The pseudo handle names this process, which is still running as it asks.
    if (process == GetCurrentProcess() && exitCode != nullptr) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto object = std::dynamic_pointer_cast<ProcessObject>(LookUpHandle(process));
    if (!object || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->IsSignalled() ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList,
                                              DWORD attributeCount, DWORD flags, SIZE_T* size) {
    if (ShouldFail("InitializeProcThreadAttributeList")) return FALSE;
    if (size == nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = AttributeList::BytesFor(attributeCount);
    // The size query fails by design, with the size needed.
    if (attributeList == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* list = reinterpret_cast<AttributeList*>(attributeList);
    list->state = AttributeList::kInitialised;
    list->capacity = attributeCount;
    list->used = 0;
    *size = needed;
    return TRUE;
}

BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD flags,
                                      DWORD_PTR attribute, PVOID value, SIZE_T size,
                                      PVOID previousValue, SIZE_T* returnSize) {
    if (ShouldFail("UpdateProcThreadAttribute")) return FALSE;
    AttributeList* list = InitialisedList(attributeList);
    if (list == nullptr) Misuse("UpdateProcThreadAttribute on a list that was not initialised");
    if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (flags != 0 || previousValue != nullptr || returnSize != nullptr || value == nullptr ||
        size == 0 || size % sizeof(HANDLE) != 0 || list->used == list->capacity) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The list keeps the caller's pointer: the value must live as long as the list.
    list->Entries()[list->used++] = AttributeEntry{attribute, value, size};
    return TRUE;
}

void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList) {
    AttributeList* list = InitialisedList(attributeList);
    if (list == nullptr) Misuse("DeleteProcThreadAttributeList on a list that was not initialised");
    list->state = 0;
}
