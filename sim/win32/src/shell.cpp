// Known folders and the task-memory strings the shell hands out.
#include "machine_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

// {7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}
const KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};

namespace sim::detail {
namespace {

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);  // E_INVALIDARG
constexpr HRESULT kFolderNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The flags that can be asked of this folder: it is a fixed folder, so the ones about aliases,
// defaults, initialisation and ID lists give the same path. The default path apart from the
// parent's place needs the default path asked for too. Package redirection and the flags for
// setting a path are not part of this machine.
constexpr DWORD kAcceptedFlags = KF_FLAG_SIMPLE_IDLIST | KF_FLAG_NOT_PARENT_RELATIVE |
                                 KF_FLAG_DEFAULT_PATH | KF_FLAG_INIT | KF_FLAG_NO_ALIAS |
                                 KF_FLAG_DONT_VERIFY | KF_FLAG_CREATE;

bool AreFlagsValid(DWORD flags) {
    if ((flags & ~kAcceptedFlags) != 0) return false;
    return (flags & KF_FLAG_NOT_PARENT_RELATIVE) == 0 || (flags & KF_FLAG_DEFAULT_PATH) != 0;
}

// S_OK when the folder is there as `flags` ask: made when missing with KF_FLAG_CREATE, not
// looked for with KF_FLAG_DONT_VERIFY alone, otherwise present and reachable.
HRESULT CheckFolder(const std::u16string& folder, DWORD flags) {
    bool creates = (flags & KF_FLAG_CREATE) != 0;
    if ((flags & KF_FLAG_DONT_VERIFY) != 0 && !creates) return S_OK;
    std::optional<std::u16string> native = NormalisePath(folder);
    if (!native) return kFolderNotFound;
    if (DWORD error = AccessErrorFor(*native)) return HRESULT_FROM_WIN32(error);
    if (creates && !IsFolder(*native)) sim::CreateDirectories(*native);
    return IsFolder(*native) ? S_OK : kFolderNotFound;
}

// Every string handed out and not yet freed.
using Blocks = MachinePart<std::set<void*>>;

void ResetBlocks() {
    std::lock_guard<std::mutex> hold(Blocks::Lock());
    for (void* block : Blocks::Get()) free(block);
    Blocks::Get().clear();
}

const bool registered = (RegisterResetHook(&ResetBlocks), true);

PWSTR NewTaskString(const std::u16string& text) {
    auto* block = static_cast<PWSTR>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (block == nullptr) return nullptr;
    text.copy(block, text.size());
    block[text.size()] = 0;
    std::lock_guard<std::mutex> hold(Blocks::Lock());
    Blocks::Get().insert(block);
    return block;
}

}  // namespace

size_t TaskStringCount() {
    std::lock_guard<std::mutex> hold(Blocks::Lock());
    return Blocks::Get().size();
}

}  // namespace sim::detail

using namespace sim::detail;

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token,
                                    PWSTR* path) {
    RecordCall("SHGetKnownFolderPath");
    if (path == nullptr) return kInvalidArgument;
    *path = nullptr;  // on every failure, as the platform does
    if (ShouldFail("SHGetKnownFolderPath")) return HRESULT_FROM_WIN32(GetLastError());
    if (memcmp(&folderId, &FOLDERID_ProgramFilesX86, sizeof(GUID)) != 0) return kFolderNotFound;
    // A token would ask for another user's answer; this machine knows only the calling user's,
    // so it refuses instead of misleading.
    if (!AreFlagsValid(flags) || token != nullptr) return kInvalidArgument;
    std::u16string folder = ProgramFilesX86Text();
    if (HRESULT checked = CheckFolder(folder, flags); checked != S_OK) return checked;
    *path = NewTaskString(folder);
    return *path != nullptr ? S_OK : E_OUTOFMEMORY;
}

void WINAPI CoTaskMemFree(LPVOID block) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(Blocks::Lock());
        if (Blocks::Get().erase(block) == 0) {
            // Freeing what the shell never handed out corrupts a real heap: stop at once.
            Misuse("CoTaskMemFree of a block the shell did not hand out");
        }
    }
    free(block);
}
