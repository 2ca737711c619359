// An in-memory file system: one tree per drive letter, files with attributes and contents,
// opens with sharing and inheritance, and access denied on demand.
#include "machine_internal.h"
#include "scheduler.h"

#include <map>
#include <mutex>
#include <vector>

namespace sim::detail {

struct FileNode {
    explicit FileNode(bool directory) : directory(directory) {}

    const bool directory;
    DWORD attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    std::string contents;
    std::map<std::u16string, std::shared_ptr<FileNode>> children;  // by folded name
    std::vector<std::weak_ptr<OpenFile>> opens;
};

namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | 0x0001u;             // FILE_READ_DATA
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | 0x0002u | 0x0004u;  // write, append
constexpr DWORD kDeleteRights = GENERIC_ALL | 0x00010000u;                       // DELETE

struct FileSystem {
    std::map<char16_t, std::shared_ptr<FileNode>> drives;
    std::vector<std::u16string> deniedAccess;
    std::vector<std::u16string> deniedWrite;
    std::vector<FileOpen> opens;
};

using Files = MachinePart<FileSystem>;

std::vector<std::u16string> Components(const std::u16string& nativePath) {
    std::vector<std::u16string> parts;
    size_t start = 3;
    while (start < nativePath.size()) {
        size_t end = nativePath.find(u'\\', start);
        if (end == std::u16string::npos) end = nativePath.size();
        parts.push_back(nativePath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The node at a normalised path, or null. Files::Lock() held.
std::shared_ptr<FileNode> FindLocked(const std::u16string& nativePath) {
    auto drive = Files::Get().drives.find(nativePath[0]);
    if (drive == Files::Get().drives.end()) return nullptr;
    std::shared_ptr<FileNode> node = drive->second;
    for (const std::u16string& part : Components(nativePath)) {
        if (!node->directory) return nullptr;
        auto child = node->children.find(FoldCase(part));
        if (child == node->children.end()) return nullptr;
        node = child->second;
    }
    return node;
}

// The folder that holds `nativePath`, or null when it is missing. Files::Lock() held.
std::shared_ptr<FileNode> FindParentLocked(const std::u16string& nativePath) {
    size_t slash = nativePath.rfind(u'\\');
    if (slash <= 2) {
        auto drive = Files::Get().drives.find(nativePath[0]);
        return drive == Files::Get().drives.end() ? nullptr : drive->second;
    }
    std::shared_ptr<FileNode> parent = FindLocked(nativePath.substr(0, slash));
    return parent && parent->directory ? parent : nullptr;
}

std::u16string LeafName(const std::u16string& nativePath) {
    return nativePath.substr(nativePath.rfind(u'\\') + 1);
}

// Creates every missing folder down to and including `nativePath`. Files::Lock() held.
std::shared_ptr<FileNode> MakeDirectoriesLocked(const std::u16string& nativePath) {
    std::shared_ptr<FileNode>& root = Files::Get().drives[nativePath[0]];
    if (!root) root = std::make_shared<FileNode>(true);
    std::shared_ptr<FileNode> node = root;
    for (const std::u16string& part : Components(nativePath)) {
        std::shared_ptr<FileNode>& child = node->children[FoldCase(part)];
        if (!child) child = std::make_shared<FileNode>(true);
        node = child;
    }
    return node;
}

bool IsDeniedLocked(const std::vector<std::u16string>& rules, const std::u16string& nativePath) {
    for (const std::u16string& rule : rules) {
        if (IsAtOrBelow(nativePath, rule)) return true;
    }
    return false;
}

DWORD AccessErrorLocked(const std::u16string& nativePath) {
    return IsDeniedLocked(Files::Get().deniedAccess, nativePath) ? ERROR_ACCESS_DENIED : 0;
}

DWORD WriteErrorLocked(const std::u16string& nativePath) {
    if (DWORD error = AccessErrorLocked(nativePath)) return error;
    return IsDeniedLocked(Files::Get().deniedWrite, nativePath) ? ERROR_ACCESS_DENIED : 0;
}

// Whether a new open with `access` and `share` conflicts with an open that is still alive.
// Files::Lock() held.
bool SharingConflictLocked(FileNode& node, DWORD access, DWORD share) {
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        std::shared_ptr<OpenFile> open = weak.lock();
        if (open && open->IsOpen() && SharingConflicts(access, share, open->access, open->share))
            return true;
    }
    return false;
}

void DropClosedOpensLocked(FileNode& node) {
    std::vector<std::weak_ptr<OpenFile>> alive;
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        if (!weak.expired()) alive.push_back(weak);
    }
    node.opens.swap(alive);
}

// Every open anywhere in the tree. Files::Lock() held.
void CollectOpensLocked(const FileNode& node, std::vector<std::shared_ptr<OpenFile>>& opens) {
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        if (std::shared_ptr<OpenFile> open = weak.lock()) opens.push_back(open);
    }
    for (const auto& child : node.children) CollectOpensLocked(*child.second, opens);
}

struct OpenOutcome {
    std::shared_ptr<OpenFile> file;
    DWORD error;       // when file is null
    bool existed;      // for ERROR_ALREADY_EXISTS on success
};

OpenOutcome OpenLocked(const std::u16string& path, DWORD access, DWORD share, bool inheritable,
                       DWORD disposition) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return {nullptr, ERROR_INVALID_PARAMETER, false};
    }
    if (DWORD error = AccessErrorLocked(path)) return {nullptr, error, false};
    std::shared_ptr<FileNode> parent = FindParentLocked(path);
    if (!parent) return {nullptr, ERROR_PATH_NOT_FOUND, false};
    std::shared_ptr<FileNode> node = FindLocked(path);
    bool existed = node != nullptr;
    if (existed && node->directory) return {nullptr, ERROR_ACCESS_DENIED, true};
    if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        return {nullptr, ERROR_FILE_NOT_FOUND, false};
    }
    if (existed && disposition == CREATE_NEW) return {nullptr, ERROR_FILE_EXISTS, true};

    bool writes = (access & kWriteRights) != 0 || !existed || disposition == CREATE_ALWAYS ||
                  disposition == TRUNCATE_EXISTING;
    if (writes) {
        if (DWORD error = WriteErrorLocked(path)) return {nullptr, error, existed};
        if (existed && (node->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return {nullptr, ERROR_ACCESS_DENIED, true};
        }
    }
    if (existed) {
        if (SharingConflictLocked(*node, access, share)) {
            return {nullptr, ERROR_SHARING_VIOLATION, true};
        }
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) node->contents.clear();
    } else {
        node = std::make_shared<FileNode>(false);
        parent->children[FoldCase(LeafName(path))] = node;
    }
    auto file = std::make_shared<OpenFile>(node, path, access, share, inheritable);
    DropClosedOpensLocked(*node);
    node->opens.push_back(file);
    return {file, 0, existed};
}

// 0 or the reason the copy failed. Files::Lock() held.
DWORD CopyLocked(const std::u16string& source, const std::u16string& target, bool failIfExists) {
    if (DWORD error = AccessErrorLocked(source)) return error;
    std::shared_ptr<FileNode> from = FindLocked(source);
    if (!from) return FindParentLocked(source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (from->directory) return ERROR_ACCESS_DENIED;
    if (SharingConflictLocked(*from, GENERIC_READ, FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    OpenOutcome to =
        OpenLocked(target, GENERIC_WRITE, 0, false, failIfExists ? CREATE_NEW : CREATE_ALWAYS);
    if (!to.file) return to.error;
    to.file->node->contents = from->contents;
    to.file->node->attributes = from->attributes;
    return 0;
}

void ResetFiles() {
    std::lock_guard<std::mutex> hold(Files::Lock());
    Files::Get() = FileSystem{};
    for (const char16_t* folder :
         {u"C:\\Windows\\system32", u"C:\\Windows\\SysWOW64", u"C:\\Windows\\TEMP",
          u"C:\\Program Files", u"C:\\Program Files (x86)"}) {
        MakeDirectoriesLocked(folder);
    }
}

const bool registered = (RegisterResetHook(&ResetFiles), ResetFiles(), true);

std::u16string NativeOrDie(const std::u16string& path) {
    std::optional<std::u16string> native = NormalisePath(path);
    if (!native) Misuse("not a path the machine accepts");
    return *native;
}

}  // namespace

HANDLE OpenFileForProcess(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes) {
    RecordCall("CreateFileW", FromWide(fileName));
    FileOpen record = {};
    record.path = FromWide(fileName);
    record.access = desiredAccess;
    record.share = shareMode;
    record.securityAttributesGiven = securityAttributes != nullptr;
    if (securityAttributes != nullptr) record.securityAttributes = *securityAttributes;
    record.disposition = creationDisposition;
    record.flagsAndAttributes = flagsAndAttributes;

    std::optional<std::u16string> path = ResolveForThisThread(fileName);
    bool inheritable = securityAttributes != nullptr && securityAttributes->bInheritHandle;
    OpenOutcome outcome = {nullptr, ERROR_PATH_NOT_FOUND, false};
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        if (path) outcome = OpenLocked(*path, desiredAccess, shareMode, inheritable, creationDisposition);
        bool reportsExisting = outcome.existed && (creationDisposition == CREATE_ALWAYS ||
                                                   creationDisposition == OPEN_ALWAYS);
        record.opened = outcome.file != nullptr;
        record.lastError = !record.opened ? outcome.error : reportsExisting ? ERROR_ALREADY_EXISTS : 0;
        Files::Get().opens.push_back(record);
    }
    if (!outcome.file) {
        SetLastError(record.lastError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(outcome.file);
    SetLastError(record.lastError);
    return handle;
}

bool OpenFile::IsOpen() const {
    return openInProcess.load() || ProcessClockNowMs() < heldUntilMs.load();
}

void OpenFile::HoldUntil(uint64_t untilMs) {
    uint64_t held = heldUntilMs.load();
    while (held < untilMs && !heldUntilMs.compare_exchange_weak(held, untilMs)) {
    }
}

std::vector<std::shared_ptr<OpenFile>> InheritableOpenFiles() {
    std::vector<std::shared_ptr<OpenFile>> all;
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        for (const auto& drive : Files::Get().drives) CollectOpensLocked(*drive.second, all);
    }
    std::vector<std::shared_ptr<OpenFile>> inheritable;
    for (const std::shared_ptr<OpenFile>& open : all) {
        if (open->inheritable && open->IsOpenInProcess()) inheritable.push_back(open);
    }
    return inheritable;
}

bool WriteToOpenFile(OpenFile& file, const void* bytes, size_t count) {
    if ((file.access & kWriteRights) == 0) return false;
    std::lock_guard<std::mutex> hold(Files::Lock());
    file.node->contents.append(static_cast<const char*>(bytes), count);
    return true;
}

bool IsFile(const std::u16string& nativePath) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(nativePath);
    return node && !node->directory;
}

bool IsFolder(const std::u16string& nativePath) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(nativePath);
    return node && node->directory;
}

DWORD AccessErrorFor(const std::u16string& nativePath) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    return AccessErrorLocked(nativePath);
}

bool SharingConflicts(DWORD access, DWORD share, DWORD openAccess, DWORD openShare) {
    auto overlaps = [](DWORD rightsAsked, DWORD rights, DWORD shareGiven, DWORD shareBit) {
        return (rightsAsked & rights) != 0 && (shareGiven & shareBit) == 0;
    };
    return overlaps(access, kReadRights, openShare, FILE_SHARE_READ) ||
           overlaps(access, kWriteRights, openShare, FILE_SHARE_WRITE) ||
           overlaps(access, kDeleteRights, openShare, FILE_SHARE_DELETE) ||
           overlaps(openAccess, kReadRights, share, FILE_SHARE_READ) ||
           overlaps(openAccess, kWriteRights, share, FILE_SHARE_WRITE) ||
           overlaps(openAccess, kDeleteRights, share, FILE_SHARE_DELETE);
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void CreateDirectories(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    MakeDirectoriesLocked(native);
}

void WriteFileContents(const std::u16string& path, const std::string& contents) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> parent = MakeDirectoriesLocked(native.substr(0, native.rfind(u'\\')));
    std::shared_ptr<FileNode>& node = parent->children[FoldCase(LeafName(native))];
    if (!node || node->directory) node = std::make_shared<FileNode>(false);
    node->contents = contents;
}

bool FileExists(const std::u16string& path) { return IsFile(NativeOrDie(path)); }

std::string ReadFileContents(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(native);
    return node && !node->directory ? node->contents : std::string();
}

void SetFileAttributesOf(const std::u16string& path, DWORD attributes) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    if (std::shared_ptr<FileNode> node = FindLocked(native)) {
        node->attributes = attributes | (node->directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
}

void DenyAccess(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    Files::Get().deniedAccess.push_back(native);
}

void DenyWrite(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    Files::Get().deniedWrite.push_back(native);
}

std::vector<FileOpen> FileOpens() {
    std::lock_guard<std::mutex> hold(Files::Lock());
    return Files::Get().opens;
}

size_t OpenCount(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(native);
    if (!node) return 0;
    size_t count = 0;
    for (const std::weak_ptr<OpenFile>& weak : node->opens) {
        std::shared_ptr<OpenFile> open = weak.lock();
        if (open && open->IsOpen()) ++count;
    }
    return count;
}

}  // namespace sim

using namespace sim::detail;

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
    RecordCall("GetFileAttributesW", FromWide(fileName));
    if (ShouldFail("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
    std::optional<std::u16string> path = ResolveForThisThread(fileName);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD error = 0;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        error = AccessErrorLocked(*path);
        if (error == 0) {
            std::shared_ptr<FileNode> node = FindLocked(*path);
            if (node) {
                attributes = node->attributes;
            } else {
                error = FindParentLocked(*path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            }
        }
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) SetLastError(error);
    return attributes;
}

BOOL WINAPI CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    RecordCall("CopyFileW", FromWide(existingFileName), FromWide(newFileName));
    if (ShouldFail("CopyFileW")) return FALSE;
    std::optional<std::u16string> source = ResolveForThisThread(existingFileName);
    std::optional<std::u16string> target = ResolveForThisThread(newFileName);
    if (!source || !target) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    DWORD error;
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        error = CopyLocked(*source, *target, failIfExists != FALSE);
    }
    // A successful copy clears the last error.
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED) {
    ControlledPoint("WriteFile", file);
    if (bytesWritten != nullptr) *bytesWritten = 0;  // before any check, as the platform does
    if (ShouldFail("WriteFile")) return FALSE;
    std::shared_ptr<OpenFile> open = LookUpHandleAs<OpenFile>(file, sim::HandleKind::File);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!WriteToOpenFile(*open, buffer, bytesToWrite)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
    return TRUE;
}
