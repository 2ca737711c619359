// The process heap. Under a sanitizer its blocks are the sanitizer's malloc blocks, so that it
// sees every overrun and every use after HeapFree. Elsewhere they are mimalloc's: per-thread
// pages, and a block freed on another thread than the one that took it goes back to its page by
// one atomic push, as the platform heap's low-fragmentation front end takes such a block back at
// about the cost of a local free; glibc's arenas charge that free many times over, and the
// hand-over of a message from one thread to another would measure them.
// Each block carries a header before the caller's bytes, with a mark that tells a live block from
// any other address and the block's size for the counters, so that taking and freeing a block
// touches only the block and the allocator, as on the platform, and no table that the threads of
// a hand-over would pass between them.
#include "kernel_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

// The sanitizers' allocators know their live allocations.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
extern "C" int __sanitizer_get_ownership(const volatile void* address);
#elif defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* address);
#endif

// GCC names the sanitizers by macros, clang by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WIN32EMU_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WIN32EMU_SANITIZED_HEAP 1
#endif
#endif

#if !defined(WIN32EMU_SANITIZED_HEAP)
#include <mimalloc.h>

#include <dlfcn.h>
#endif

namespace sim::detail {

namespace {

struct BlockHeader {
    uintptr_t mark;  // kLiveMark ^ the header's address while the block is live, 0 once freed
    size_t bytes;
};
// The caller's bytes keep the allocator's 16-byte alignment.
static_assert(sizeof(BlockHeader) == 16, "a block's header must keep the block aligned");

#if defined(WIN32EMU_SANITIZED_HEAP)
void* TakeMemory(size_t bytes, bool zeroed) {
    return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}
void GiveBackMemory(void* memory) { std::free(memory); }
#else
// mimalloc's library defines malloc and free as well: linked into a program, it would take over
// the whole process's allocations, the C++ runtime's and the test framework's among them. Loaded
// with its symbols kept local, it serves the process heap alone.
struct Mimalloc {
    decltype(&mi_malloc) take;
    decltype(&mi_zalloc) takeZeroed;
    decltype(&mi_free) giveBack;
};

void* MustFind(void* library, const char* name) {
    void* function = dlsym(library, name);
    if (function == nullptr) Misuse("the process heap: %s has no %s", WIN32EMU_MIMALLOC_LIBRARY, name);
    return function;
}

const Mimalloc& LoadedMimalloc() {
    static const Mimalloc loaded = [] {
        void* library = dlopen(WIN32EMU_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) Misuse("the process heap: %s", dlerror());
        return Mimalloc{reinterpret_cast<decltype(&mi_malloc)>(MustFind(library, "mi_malloc")),
                        reinterpret_cast<decltype(&mi_zalloc)>(MustFind(library, "mi_zalloc")),
                        reinterpret_cast<decltype(&mi_free)>(MustFind(library, "mi_free"))};
    }();
    return loaded;
}

void* TakeMemory(size_t bytes, bool zeroed) {
    const Mimalloc& mimalloc = LoadedMimalloc();
    return zeroed ? mimalloc.takeZeroed(bytes) : mimalloc.take(bytes);
}
void GiveBackMemory(void* memory) { LoadedMimalloc().giveBack(memory); }
#endif

constexpr uintptr_t kLiveMark = static_cast<uintptr_t>(0x48454150424C4F43u);

uintptr_t MarkFor(const BlockHeader* header) {
    return kLiveMark ^ reinterpret_cast<uintptr_t>(header);
}

// The header is the caller's to leave alone: under AddressSanitizer a write to it is reported
// as any underrun of the block would be.
void HideHeader(BlockHeader* header) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(header, sizeof *header);
#else
    (void)header;
#endif
}

// The header of a live block, or null when `block` is not one.
BlockHeader* LiveHeaderOf(void* block) {
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    // Under a sanitizer no header is read that is not a live allocation's: it would rightly
    // report the read of a freed one.
#if defined(__SANITIZE_ADDRESS__)
    if (!__sanitizer_get_ownership(header)) return nullptr;
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof *header);
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer owns every address of its heap, freed or not; a freed one has no size.
    if (__sanitizer_get_allocated_size(header) == 0) return nullptr;
#endif
    return header->mark == MarkFor(header) ? header : nullptr;
}

// A block that a failed HeapFree keeps stays in the heap, as on the platform, where nothing
// may point to it any more: the leak checker is not to count it as lost.
void KeepBlockOfFailedFree(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    if (block == nullptr) return;
    BlockHeader* header = LiveHeaderOf(block);
    if (header != nullptr) {
        HideHeader(header);
        __lsan_ignore_object(header);
    }
#else
    (void)block;
#endif
}

// Live blocks and bytes, counted by the threads that take and free them: each adds to a record
// of its own, so that no counter moves between threads, and the sum over the records is exact.
// A record outlives its thread and goes to the next thread that starts, counts and all.
// A cache line each: records made one after the other, as a reader's and a dispatcher's are,
// would otherwise share a line and move it between their processors on every block.
struct alignas(kCacheLineBytes) HeapCounts {
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> bytes{0};
};

struct HeapCountRecords {
    std::mutex lock;
    std::vector<HeapCounts*> all;    // never freed
    std::vector<HeapCounts*> spare;  // of threads that have ended
};

HeapCountRecords& Records() {
    static HeapCountRecords* records = new HeapCountRecords;
    return *records;
}

thread_local HeapCounts* t_heapCounts = nullptr;

// Hands the thread's record on when the thread ends.
struct HeapCountsOwner {
    HeapCounts* counts = nullptr;
    ~HeapCountsOwner() {
        if (counts == nullptr) return;
        std::lock_guard<std::mutex> guard(Records().lock);
        // A block freed later in the thread's end still counts here: the counters are atomic,
        // so the record may serve the thread that takes it next at the same time.
        Records().spare.push_back(counts);
    }
};
thread_local HeapCountsOwner t_heapCountsOwner;

HeapCounts& CountsOfThisThread() {
    if (t_heapCounts != nullptr) return *t_heapCounts;
    HeapCountRecords& records = Records();
    {
        std::lock_guard<std::mutex> guard(records.lock);
        if (!records.spare.empty()) {
            t_heapCounts = records.spare.back();
            records.spare.pop_back();
        } else {
            t_heapCounts = new HeapCounts;
            records.all.push_back(t_heapCounts);
        }
    }
    t_heapCountsOwner.counts = t_heapCounts;
    return *t_heapCounts;
}

void CountBlock(int64_t blocks, int64_t bytes) {
    HeapCounts& counts = CountsOfThisThread();
    counts.blocks.fetch_add(blocks, std::memory_order_relaxed);
    counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// The process heap's handle: an address of the emulation's own, which HeapAlloc and HeapFree
// compare with the handle they are given.
int g_processHeap;
HANDLE ProcessHeapHandle() { return &g_processHeap; }

// Fills blocks that are not asked to be zeroed, so that reading them unset shows.
constexpr int kFreshBlockFill = 0xBE;

}  // namespace

void CountHeapBlocks(size_t* blocks, size_t* bytes) {
    int64_t totalBlocks = 0;
    int64_t totalBytes = 0;
    HeapCountRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    for (const HeapCounts* counts : records.all) {
        totalBlocks += counts->blocks.load(std::memory_order_relaxed);
        totalBytes += counts->bytes.load(std::memory_order_relaxed);
    }
    // A thread that frees what another took counts below zero, so a sum read while blocks
    // move between threads is off by those blocks, and may come out below zero.
    *blocks = static_cast<size_t>(std::max<int64_t>(totalBlocks, 0));
    *bytes = static_cast<size_t>(std::max<int64_t>(totalBytes, 0));
}

}  // namespace sim::detail

using namespace sim::detail;

HANDLE WINAPI GetProcessHeap(void) { return ProcessHeapHandle(); }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != ProcessHeapHandle()) Misuse("HeapAlloc: not the process heap: %p", heap);
    if (ShouldFailHeapAllocation()) return nullptr;
    if (bytes > std::numeric_limits<size_t>::max() - sizeof(BlockHeader)) return nullptr;
    size_t total = sizeof(BlockHeader) + bytes;
    void* allocation = TakeMemory(total, (flags & HEAP_ZERO_MEMORY) != 0);
    if (allocation == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(allocation);
    header->mark = MarkFor(header);
    header->bytes = bytes;
    HideHeader(header);
    void* block = header + 1;
    if (!(flags & HEAP_ZERO_MEMORY)) std::memset(block, kFreshBlockFill, bytes);
    CountBlock(1, static_cast<int64_t>(bytes));
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (heap != ProcessHeapHandle()) Misuse("HeapFree: not the process heap: %p", heap);
    if (ShouldFail("HeapFree")) {
        KeepBlockOfFailedFree(block);
        return FALSE;
    }
    if (block == nullptr) return TRUE;
    BlockHeader* header = LiveHeaderOf(block);
    if (header == nullptr) Misuse("HeapFree: not a live block of the process heap: %p", block);
    header->mark = 0;
    CountBlock(-1, -static_cast<int64_t>(header->bytes));
    GiveBackMemory(header);
    return TRUE;
}
