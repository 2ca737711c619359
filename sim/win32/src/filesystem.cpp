// An in-memory file system: one tree per drive letter, files with attributes and contents, hard
// and symbolic links, security descriptors given at creation, opens with sharing and
// inheritance, moves, and access denied on demand.
#include "machine_internal.h"
#include "scheduler.h"

#include <map>
#include <mutex>
#include <vector>

namespace sim::detail {

// One file, folder or symbolic link. Names live in the parent's `children` map rather than in the
// node, so a move or a hard link only changes which maps point here, while contents, opens,
// verdict and index stay with the node. Apart from the const fields, the state is read and changed
// under Files::Lock().
struct FileNode {
    explicit FileNode(bool directory) : directory(directory), index(++nextIndex) {}

    const bool directory;
    // Taken from a counter that starts at 1 and that ResetFiles leaves alone, so files made after
    // a machine reset continue the numbering instead of repeating it.
    const DWORD index;  // the file's identity on its volume
    // The initialiser reads `directory`, so that field has to stay declared above this one:
    // members are initialised in declaration order.
    DWORD attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    std::string contents;
    std::u16string linkTarget;  // a symbolic link's target (native); empty for anything else
    DWORD names = 1;            // the folder entries that reach it: its hard links
    std::optional<LONG> trustVerdict;  // the trust service's answer for its signature
    FileSecurity security;
    // Keys are the FoldCase form of a name, so an insert, lookup or erase with an unfolded key
    // would miss the entry.
    std::map<std::u16string, std::shared_ptr<FileNode>> children;  // by folded name
    // Weak, so this list does not keep an open alive. Entries may have expired, and a live one may
    // already be closed, so readers lock each entry and then ask IsOpen.
    std::vector<std::weak_ptr<OpenFile>> opens;

    // The target text itself marks a link: a node given an empty target would behave as a plain
    // file.
    bool IsSymbolicLink() const { return !linkTarget.empty(); }

private:
    static inline std::atomic<DWORD> nextIndex{0};
};

namespace {

// How many symbolic links one open follows before it gives up, as the platform does.
constexpr int kMaxLinksFollowed = 31;

// GENERIC_ALL is in all three masks, so an open that asks for it must be allowed reading, writing
// and deletion by every other live open's share mode.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | 0x0001u;             // FILE_READ_DATA
// Also decides whether an open counts as writing in OpenLocked and whether WriteToOpenFile accepts
// bytes; the append right alone is enough for both.
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | 0x0002u | 0x0004u;  // write, append
constexpr DWORD kDeleteRights = GENERIC_ALL | 0x00010000u;                       // DELETE

struct FileSystem {
    // Keyed by the first character of the native path exactly as given; unlike file names it is
    // not folded here, so paths must arrive with the drive letter in one consistent case.
    std::map<char16_t, std::shared_ptr<FileNode>> drives;
    // Rules cover a path and everything below it. They are only ever added, until ResetFiles
    // replaces the whole FileSystem.
    std::vector<std::u16string> deniedAccess;
    std::vector<std::u16string> deniedWrite;
    // The log of attempted opens, refused ones included, in the order they were decided.
    std::vector<FileOpen> opens;
};

using Files = MachinePart<FileSystem>;

// Splits a path after its three-character drive prefix: "C:\Windows\system32" gives "Windows" and
// "system32". Both "C:\" and "C:" give an empty list, which the callers treat as the drive's root.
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
        // A file or a link in the middle of a path ends the walk, so "C:\a.txt\b" is not found.
        // Links are not followed here at all: callers that want the target of a final link loop
        // over `linkTarget` themselves.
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
    // For "C:\a.txt" the last backslash is at index 2, so the parent is the drive's root. The root
    // has to be taken directly from the map because there is no folder name in front of the slash
    // to look up.
    if (slash <= 2) {
        auto drive = Files::Get().drives.find(nativePath[0]);
        return drive == Files::Get().drives.end() ? nullptr : drive->second;
    }
    std::shared_ptr<FileNode> parent = FindLocked(nativePath.substr(0, slash));
    return parent && parent->directory ? parent : nullptr;
}

// For the root "C:\" the result is empty.
std::u16string LeafName(const std::u16string& nativePath) {
    return nativePath.substr(nativePath.rfind(u'\\') + 1);
}

// Creates every missing folder down to and including `nativePath`. Files::Lock() held.
std::shared_ptr<FileNode> MakeDirectoriesLocked(const std::u16string& nativePath) {
    // operator[] adds an empty slot for a drive not seen before, and the reference lets the next
    // line fill that slot in place. The lookups use find instead, so that asking about a drive
    // does not create it.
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

// 0 means allowed. The path need not exist: the rules are matched on its text, so a denied path is
// refused before anyone learns whether something is there.
DWORD AccessErrorLocked(const std::u16string& nativePath) {
    return IsDeniedLocked(Files::Get().deniedAccess, nativePath) ? ERROR_ACCESS_DENIED : 0;
}

// A path denied all access is denied writing too, so callers that are about to write need only
// this check.
DWORD WriteErrorLocked(const std::u16string& nativePath) {
    if (DWORD error = AccessErrorLocked(nativePath)) return error;
    return IsDeniedLocked(Files::Get().deniedWrite, nativePath) ? ERROR_ACCESS_DENIED : 0;
}

// Whether a new open with `access` and `share` conflicts with an open that is still alive.
// Files::Lock() held.
bool SharingConflictLocked(FileNode& node, DWORD access, DWORD share) {
    // Both conditions matter: an OpenFile can outlive its handle, in which case it is alive but
    // IsOpen may be false, and it must not block new opens.
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        std::shared_ptr<OpenFile> open = weak.lock();
        if (open && open->IsOpen() && SharingConflicts(access, share, open->access, open->share))
            return true;
    }
    return false;
}

// Whether an open that is still alive was made without `shareBit`. Files::Lock() held.
bool HeldWithoutSharingLocked(const FileNode& node, DWORD shareBit) {
    // Looks only at what the earlier open shares, not at its access, unlike SharingConflictLocked.
    // MoveLocked uses it with FILE_SHARE_DELETE.
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        std::shared_ptr<OpenFile> open = weak.lock();
        if (open && open->IsOpen() && (open->share & shareBit) == 0) return true;
    }
    return false;
}

// Removes only expired entries. An open that is closed but still referenced stays in the list,
// since it may count as open until its hold time passes.
void DropClosedOpensLocked(FileNode& node) {
    std::vector<std::weak_ptr<OpenFile>> alive;
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        if (!weak.expired()) alive.push_back(weak);
    }
    node.opens.swap(alive);
}

// Every open anywhere in the tree. Files::Lock() held.
void CollectOpensLocked(const FileNode& node, std::vector<std::shared_ptr<OpenFile>>& opens) {
    // Collects every OpenFile object still alive, closed ones included; the callers filter by
    // IsOpen or IsOpenInProcess.
    for (const std::weak_ptr<OpenFile>& weak : node.opens) {
        if (std::shared_ptr<OpenFile> open = weak.lock()) opens.push_back(open);
    }
    for (const auto& child : node.children) CollectOpensLocked(*child.second, opens);
}

// `existed` is filled in on refusals too, but matters to the caller only when `file` is set.
struct OpenOutcome {
    std::shared_ptr<OpenFile> file;
    DWORD error;       // when file is null
    bool existed;      // for ERROR_ALREADY_EXISTS on success
};

// What an open is given beyond its path, access, sharing and disposition.
struct OpenRequest {
    bool inheritable = false;
    bool openReparsePoint = false;      // FILE_FLAG_OPEN_REPARSE_POINT
    // Borrowed for the duration of the open; a new node gets its own copy.
    const FileSecurity* security = nullptr;  // for a file it creates
};

// Decides one open completely before changing anything: disposition, access rules, existence,
// links, write permission and sharing are checked first, and only then is a file truncated or
// created. Recurses once per symbolic link. Files::Lock() is held throughout, so the answers
// cannot go stale between the checks and the change.
OpenOutcome OpenLocked(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                       const OpenRequest& request, int linksFollowed = 0) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return {nullptr, ERROR_INVALID_PARAMETER, false};
    }
    // Runs again for each link target through the recursion, so a denied file cannot be reached
    // through a link placed outside the denied folder.
    if (DWORD error = AccessErrorLocked(path)) return {nullptr, error, false};
    std::shared_ptr<FileNode> parent = FindParentLocked(path);
    if (!parent) return {nullptr, ERROR_PATH_NOT_FOUND, false};
    std::shared_ptr<FileNode> node = FindLocked(path);
    bool existed = node != nullptr;
    // A name that is taken, by a folder or a link as by a file, is never created anew.
    if (existed && disposition == CREATE_NEW) return {nullptr, ERROR_FILE_EXISTS, true};
    // Folders are not opened at all, whatever access or flags are given.
    if (existed && node->directory) return {nullptr, ERROR_ACCESS_DENIED, true};
    // The other dispositions go on to create the file, so from here a missing node means creation.
    if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        return {nullptr, ERROR_FILE_NOT_FOUND, false};
    }
    // Must come after the CREATE_NEW check, which refuses a link's name without looking at its
    // target. The target is then opened under the same disposition, so OPEN_ALWAYS on a link to a
    // missing file creates the target.
    if (existed && node->IsSymbolicLink() && !request.openReparsePoint) {
        // `linksFollowed` starts at 0, so 31 links are followed and meeting a 32nd fails. This is
        // also what ends a link that leads back to itself.
        if (linksFollowed == kMaxLinksFollowed) return {nullptr, ERROR_CANT_RESOLVE_FILENAME, true};
        return OpenLocked(node->linkTarget, access, share, disposition, request, linksFollowed + 1);
    }

    // Creating or emptying a file changes the disk even when only reading is asked for. For
    // example, GENERIC_READ with OPEN_ALWAYS on a missing file below a DenyWrite path is refused,
    // while the same open of an existing file there passes.
    bool writes = (access & kWriteRights) != 0 || !existed || disposition == CREATE_ALWAYS ||
                  disposition == TRUNCATE_EXISTING;
    if (writes) {
        if (DWORD error = WriteErrorLocked(path)) return {nullptr, error, existed};
        // Applies to replacing the contents as well as to write access, so CREATE_ALWAYS cannot
        // empty a read-only file.
        if (existed && (node->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return {nullptr, ERROR_ACCESS_DENIED, true};
        }
    }
    if (existed) {
        // Has to precede the truncation below, or a refused open would still have wiped the
        // contents under the other holder.
        if (SharingConflictLocked(*node, access, share)) {
            return {nullptr, ERROR_SHARING_VIOLATION, true};
        }
        // The node is kept rather than replaced: its index, hard links, attributes and security
        // stay as they were, and so does any other open of it.
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
            node->contents.clear();
            node->trustVerdict.reset();
        }
    } else {
        node = std::make_shared<FileNode>(false);
        if (request.security != nullptr) node->security = *request.security;
        parent->children[FoldCase(LeafName(path))] = node;
    }
    // The path recorded is the one finally reached, after links. The file must be registered on
    // the node so that later opens and moves see it.
    auto file = std::make_shared<OpenFile>(node, path, access, share, request.inheritable);
    DropClosedOpensLocked(*node);
    node->opens.push_back(file);
    return {file, 0, existed};
}

// 0 or the reason the copy failed. Files::Lock() held.
DWORD CopyLocked(std::u16string source, const std::u16string& target, bool failIfExists) {
    // The copy reads what a link at the source names.
    std::shared_ptr<FileNode> from;
    // Each step checks access on the current name before looking it up, so denial of either the
    // link or its target stops the copy. The limit matches OpenLocked: 31 links are followed, the
    // 32nd fails.
    for (int followed = 0;; ++followed) {
        if (DWORD error = AccessErrorLocked(source)) return error;
        from = FindLocked(source);
        if (!from) return FindParentLocked(source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        if (!from->IsSymbolicLink()) break;
        if (followed == kMaxLinksFollowed) return ERROR_CANT_RESOLVE_FILENAME;
        source = from->linkTarget;
    }
    if (from->directory) return ERROR_ACCESS_DENIED;
    // The copy acts as a reader that shares only reading. A source held open with GENERIC_WRITE
    // therefore fails with a sharing violation, even if that open shares reading.
    if (SharingConflictLocked(*from, GENERIC_READ, FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    // Sharing nothing makes a target that is in use for reading, writing or deletion refuse the
    // copy. A link at the target is followed, except that CREATE_NEW fails on the link's own name.
    // This open gets no handle and ends when `to` is destroyed.
    OpenOutcome to = OpenLocked(target, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                OpenRequest{});
    if (!to.file) return to.error;
    to.file->node->contents = from->contents;
    // Set after the open on purpose: copying a read-only source makes the target read-only too, so
    // a second copy over it is then refused.
    to.file->node->attributes = from->attributes;
    // The bytes are identical, so the signature verdict carries over, including having none.
    to.file->node->trustVerdict = from->trustVerdict;
    return 0;
}

// Whether anything at or below `node` is open. Files::Lock() held.
bool AnythingOpenLocked(const FileNode& node) {
    std::vector<std::shared_ptr<OpenFile>> opens;
    CollectOpensLocked(node, opens);
    for (const std::shared_ptr<OpenFile>& open : opens) {
        if (open->IsOpen()) return true;
    }
    return false;
}

// 0 or the reason the move failed. The name moves, not what a link at it names. Files::Lock()
// held.
DWORD MoveLocked(const std::u16string& source, const std::u16string& target, DWORD flags) {
    // A move removes one name and adds another, so both ends need write permission.
    if (DWORD error = WriteErrorLocked(source)) return error;
    if (DWORD error = WriteErrorLocked(target)) return error;
    std::shared_ptr<FileNode> from = FindLocked(source);
    if (!from) return FindParentLocked(source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (source[0] != target[0] && (flags & MOVEFILE_COPY_ALLOWED) == 0) return ERROR_NOT_SAME_DEVICE;
    // The move opens its source for deletion: every open of it must share that.
    if (from->directory ? AnythingOpenLocked(*from) : HeldWithoutSharingLocked(*from, FILE_SHARE_DELETE)) {
        return from->directory ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
    }
    std::shared_ptr<FileNode> toParent = FindParentLocked(target);
    if (!toParent) return ERROR_PATH_NOT_FOUND;
    std::shared_ptr<FileNode> replaced = FindLocked(target);
    // Finding the source itself at the target is no conflict. That is the case when only the
    // letter case changes, as from "a.txt" to "A.TXT", since both fold to the same key.
    if (replaced && replaced != from) {
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return ERROR_ALREADY_EXISTS;
        if (replaced->directory || from->directory ||
            (replaced->attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
            HeldWithoutSharingLocked(*replaced, FILE_SHARE_DELETE)) {
            return ERROR_ACCESS_DENIED;
        }
        // The replaced node can live on through opens that shared deletion. A file with one name
        // then reports 0 links through such a handle.
        --replaced->names;
    }
    // Erase before insert: when both names fold to the same key, the opposite order would delete
    // the entry just written and lose the file.
    FindParentLocked(source)->children.erase(FoldCase(LeafName(source)));
    toParent->children[FoldCase(LeafName(target))] = from;
    return 0;
}

// Puts back an empty C: drive with the standard folders, and drops the deny rules and the log of
// opens with the old tree.
void ResetFiles() {
    std::lock_guard<std::mutex> hold(Files::Lock());
    Files::Get() = FileSystem{};
    for (const char16_t* folder :
         {u"C:\\Windows\\system32", u"C:\\Windows\\SysWOW64", u"C:\\Windows\\TEMP",
          u"C:\\Program Files", u"C:\\Program Files (x86)"}) {
        MakeDirectoriesLocked(folder);
    }
}

// The hook restores the tree on each ResetMachine; the direct call builds it during static
// initialisation, so the standard folders exist without a reset having run.
const bool registered = (RegisterResetHook(&ResetFiles), ResetFiles(), true);

// For paths given by tests, where a bad one is an error in the test: Misuse aborts the process, so
// the dereference below is reached only with a value. Paths from emulated calls return an error
// code instead.
std::u16string NativeOrDie(const std::u16string& path) {
    std::optional<std::u16string> native = NormalisePath(path);
    if (!native) Misuse("not a path the machine accepts");
    return *native;
}

}  // namespace

// Resolves the name and the descriptor first, then decides the open and logs it under one hold of
// the lock, and finally creates the handle outside the lock. A failure at any stage still leaves a
// record for FileOpens.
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
    OpenRequest request;
    request.inheritable = securityAttributes != nullptr && securityAttributes->bInheritHandle;
    request.openReparsePoint = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    // A descriptor applies only to a file the open creates.
    std::optional<FileSecurity> security;
    // The outcome starts out as this refusal and is overwritten only when there is a path to open.
    DWORD refusal = ERROR_PATH_NOT_FOUND;  // when nothing can be opened
    if (securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr) {
        security = SecurityOfDescriptor(securityAttributes->lpSecurityDescriptor);
        if (security) {
            // Points into the local `security`, which has to outlive the OpenLocked call below.
            request.security = &*security;
        } else {
            refusal = ERROR_INVALID_SECURITY_DESCR;
            // Clearing the path is what skips the open, so a bad descriptor neither creates nor
            // truncates a file.
            path.reset();
        }
    }
    OpenOutcome outcome = {nullptr, refusal, false};
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        if (path) outcome = OpenLocked(*path, desiredAccess, shareMode, creationDisposition, request);
        // Only these two dispositions can succeed both on a new and on an existing file, so the
        // last error tells the caller which it was. OPEN_EXISTING leaves 0 on success.
        bool reportsExisting = outcome.existed && (creationDisposition == CREATE_ALWAYS ||
                                                   creationDisposition == OPEN_ALWAYS);
        record.opened = outcome.file != nullptr;
        record.lastError = !record.opened ? outcome.error : reportsExisting ? ERROR_ALREADY_EXISTS : 0;
        // Logged under the same lock as the open, so with several threads the log order is the
        // order in which the opens took effect.
        Files::Get().opens.push_back(record);
    }
    if (!outcome.file) {
        SetLastError(record.lastError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(outcome.file);
    // Set after InsertHandle, so that nothing done there can replace the value the caller is to
    // see, which includes 0 on a plain success.
    SetLastError(record.lastError);
    return handle;
}

// An open counts while the process has it, or until its hold time is reached: with heldUntilMs at
// 500 it is still open at 499 and no longer at 500.
bool OpenFile::IsOpen() const {
    return openInProcess.load() || ProcessClockNowMs() < heldUntilMs.load();
}

void OpenFile::StartIo() {
    std::lock_guard<QueueLock> guard(Queue()->Lock());
    ioUnderWay = true;
}

// The flag is cleared and the waiters are woken under one hold of the queue lock, so a thread
// checking the flag under that lock cannot slip in between and miss the wake.
void OpenFile::CompleteIo() {
    std::lock_guard<QueueLock> guard(Queue()->Lock());
    ioUnderWay = false;
    Queue()->WakeWaitersLocked();
}

// Only ever extends the hold: with 500 stored, 300 changes nothing and 800 stores 800. A failed
// exchange reloads `held`, so the loop compares again with whatever another thread has just
// stored.
void OpenFile::HoldUntil(uint64_t untilMs) {
    uint64_t held = heldUntilMs.load();
    while (held < untilMs && !heldUntilMs.compare_exchange_weak(held, untilMs)) {
    }
}

// Gathers under the lock and filters after it; the shared pointers keep the opens alive in
// between. An open that is merely held past its close is not inherited, hence IsOpenInProcess
// rather than IsOpen.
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

// Bytes go to the end of the contents; there is no file position. Writing "ab" and then "cd" to an
// empty file gives "abcd", also when the two writes come through different opens. False means the
// open lacks write rights, and then nothing has changed.
bool WriteToOpenFile(OpenFile& file, const void* bytes, size_t count) {
    if ((file.access & kWriteRights) == 0) return false;
    std::lock_guard<std::mutex> hold(Files::Lock());
    file.node->contents.append(static_cast<const char*>(bytes), count);
    file.node->trustVerdict.reset();  // the bytes a signature covered have changed
    return true;
}

// Follows links at the final name. No value means either that nothing is there or that no verdict
// was set; deny rules are not consulted.
std::optional<LONG> VerdictOfFileAt(const std::u16string& nativePath) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(nativePath);
    for (int followed = 0; node && node->IsSymbolicLink() && followed < kMaxLinksFollowed; ++followed) {
        node = FindLocked(node->linkTarget);
    }
    return node ? node->trustVerdict : std::nullopt;
}

// Answers for the file that was opened, even if its name has since been moved or now belongs to
// another file.
std::optional<LONG> VerdictOfOpenFile(const OpenFile& file) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    return file.node->trustVerdict;
}

// Set the verdict after the contents have been written through a handle, since such writes and
// truncating opens clear it. A missing file or a folder is silently skipped, and a link is not
// followed.
void SetVerdictOfFileAt(const std::u16string& nativePath, LONG verdict) {
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(nativePath);
    if (node && !node->directory) node->trustVerdict = verdict;
}

// A symbolic link counts as a file even when its target is missing, because the link node itself
// is looked at.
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

// The test runs both ways: what the new open asks for must be shared by the old one, and what the
// old one holds must be shared by the new. If a file is open for GENERIC_READ with
// FILE_SHARE_READ, a new GENERIC_WRITE open conflicts even when it shares everything, because the
// first does not share writing.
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

// Sets up a file directly, past the deny rules, the read-only attribute and sharing. Missing
// folders are created.
void WriteFileContents(const std::u16string& path, const std::string& contents) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    // For "C:\a.txt" this passes "C:", which has no components and so yields the drive's root.
    std::shared_ptr<FileNode> parent = MakeDirectoriesLocked(native.substr(0, native.rfind(u'\\')));
    std::shared_ptr<FileNode>& node = parent->children[FoldCase(LeafName(native))];
    // An existing file keeps its node, so hard links and current opens see the new contents. A
    // folder at that name is replaced by a file.
    if (!node || node->directory) node = std::make_shared<FileNode>(false);
    node->contents = contents;
}

bool FileExists(const std::u16string& path) { return IsFile(NativeOrDie(path)); }

// An empty result stands for a missing file, a folder or an empty file alike; FileExists tells a
// missing one apart.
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
        // The directory bit is added back for a folder, so a caller can pass just the attribute of
        // interest without making the folder look like a file.
        node->attributes = attributes | (node->directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
}

// Affects later checks by path only. A handle opened earlier keeps working, since WriteToOpenFile
// does not consult the rules.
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

// The target need not exist: it is kept as a path and looked up at each open. Whatever had the
// link's name before is replaced.
void CreateSymbolicLink(const std::u16string& link, const std::u16string& target) {
    std::u16string native = NativeOrDie(link);
    std::u16string named = NativeOrDie(target);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> parent = MakeDirectoriesLocked(native.substr(0, native.rfind(u'\\')));
    auto node = std::make_shared<FileNode>(false);
    node->linkTarget = named;
    node->attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    parent->children[FoldCase(LeafName(native))] = node;
}

void CreateHardLink(const std::u16string& link, const std::u16string& existing) {
    std::u16string native = NativeOrDie(link);
    std::u16string named = NativeOrDie(existing);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(named);
    if (!node || node->directory) Misuse("a hard link needs an existing file");
    std::shared_ptr<FileNode> parent = MakeDirectoriesLocked(native.substr(0, native.rfind(u'\\')));
    // Both names now lead to the same node, so contents, attributes and opens are shared, and
    // GetFileInformationByHandle reports 2 links for a file that had one.
    ++node->names;
    parent->children[FoldCase(LeafName(native))] = node;
}

FileSecurity SecurityOf(const std::u16string& path) {
    std::u16string native = NativeOrDie(path);
    std::lock_guard<std::mutex> hold(Files::Lock());
    std::shared_ptr<FileNode> node = FindLocked(native);
    return node ? node->security : FileSecurity{};
}

std::vector<FileOpen> FileOpens() {
    std::lock_guard<std::mutex> hold(Files::Lock());
    return Files::Get().opens;
}

// Counts by node, so opens through another hard link are included, as are closed ones still within
// their hold time. Opens that followed a symbolic link count at the target's path, not at the
// link's.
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

// Reports on the name itself: for a symbolic link these are the link's attributes, not the
// target's. The call is recorded before the planned fault is checked, so a call made to fail still
// appears in the record.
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
                // Tells a missing file in an existing folder from a missing folder, as the open,
                // copy and move paths do.
                error = FindParentLocked(*path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            }
        }
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) SetLastError(error);
    return attributes;
}

namespace {
// Resolves both names for the calling thread and runs `operation` on them under the file
// system's lock; its error, or ERROR_INVALID_NAME for a name that does not resolve.
template <typename Operation>
DWORD OnTwoNames(LPCWSTR existingFileName, LPCWSTR newFileName, Operation operation) {
    // Both names are resolved before the lock is taken, and the operation then runs under a single
    // hold, so no other thread can change the tree between its checks and its changes.
    std::optional<std::u16string> source = ResolveForThisThread(existingFileName);
    std::optional<std::u16string> target = ResolveForThisThread(newFileName);
    if (!source || !target) return ERROR_INVALID_NAME;
    std::lock_guard<std::mutex> hold(Files::Lock());
    return operation(*source, *target);
}
}  // namespace

BOOL WINAPI CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    RecordCall("CopyFileW", FromWide(existingFileName), FromWide(newFileName));
    if (ShouldFail("CopyFileW")) return FALSE;
    const DWORD error = OnTwoNames(
        existingFileName, newFileName,
        [failIfExists](const std::u16string& source, const std::u16string& target) {
            return CopyLocked(source, target, failIfExists != FALSE);
        });
    // A successful copy clears the last error.
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED) {
    ControlledPoint("WriteFile", file);
    if (bytesWritten != nullptr) *bytesWritten = 0;  // before any check, as the platform does
    if (ShouldFail("WriteFile")) return FALSE;
    // The shared pointer keeps the open alive for the rest of the call, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<OpenFile> open = LookUpHandleAs<OpenFile>(file, sim::HandleKind::File);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The write is bracketed by StartIo and CompleteIo, and CompleteIo runs before the result is
    // examined, so a refused write does not leave the file marked busy.
    open->StartIo();
    bool written = WriteToOpenFile(*open, buffer, bytesToWrite);
    open->CompleteIo();
    if (!written) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (ShouldFail("GetFileInformationByHandle")) return FALSE;
    std::shared_ptr<OpenFile> open = LookUpHandleAs<OpenFile>(file, sim::HandleKind::File);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (information == nullptr) Misuse("GetFileInformationByHandle without a record to fill");
    BY_HANDLE_FILE_INFORMATION filled = {};
    {
        std::lock_guard<std::mutex> hold(Files::Lock());
        const FileNode& node = *open->node;
        filled.dwFileAttributes = node.attributes;
        // Derived from the drive letter of the opened path, so that files on different drives
        // differ: for C, 0x43, it is 0x51A00043. Together with the index it lets a caller tell
        // whether two handles name the same file.
        filled.dwVolumeSerialNumber = 0x51A00000u + open->path[0];
        filled.nFileSizeLow = static_cast<DWORD>(node.contents.size());
        filled.nNumberOfLinks = node.names;
        filled.nFileIndexLow = node.index;
    }
    *information = filled;
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    RecordCall("MoveFileExW", FromWide(existingFileName), FromWide(newFileName));
    if (ShouldFail("MoveFileExW")) return FALSE;
    const DWORD error = OnTwoNames(
        existingFileName, newFileName,
        [flags](const std::u16string& source, const std::u16string& target) {
            return MoveLocked(source, target, flags);
        });
    // Unlike CopyFileW, success leaves the thread's last error untouched.
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
