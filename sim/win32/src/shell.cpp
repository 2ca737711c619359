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
    // Flags and tokens would change the answer on Windows; this machine knows only the default
    // answer for the calling user, so it refuses any other request instead of misleading.
    if (flags != KF_FLAG_DEFAULT || token != nullptr) return kInvalidArgument;
    *path = NewTaskString(ProgramFilesX86Text());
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
