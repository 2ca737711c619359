// The process heap: plain malloc blocks, so that the sanitizers see every overrun and every use
// after HeapFree, with a table of live blocks for the counters and for catching bad frees. The
// table is split by address, so that threads allocating at once seldom meet on one lock.
#include "kernel_internal.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace sim::detail {

namespace {

struct HeapShard {
    std::mutex lock;
    std::unordered_map<void*, size_t> blocks;  // live block -> size
    size_t bytes = 0;                          // in those blocks
};

constexpr size_t kHeapShards = 64;

struct Heap {
    HeapShard shards[kHeapShards];

    HeapShard& ShardOf(const void* block) {
        // Blocks are at least 16-byte aligned; mixing the bits above spreads neighbours apart.
        auto address = reinterpret_cast<uintptr_t>(block) >> 4;
        return shards[(address ^ (address >> 6) ^ (address >> 12)) % kHeapShards];
    }
};

Heap& ProcessHeap() {
    static Heap* heap = new Heap;
    return *heap;
}

HANDLE ProcessHeapHandle() { return &ProcessHeap(); }

// Fills blocks that are not asked to be zeroed, so that reading them unset shows.
constexpr int kFreshBlockFill = 0xBE;

}  // namespace

void CountHeapBlocks(size_t* blocks, size_t* bytes) {
    *blocks = 0;
    *bytes = 0;
    for (HeapShard& shard : ProcessHeap().shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        *blocks += shard.blocks.size();
        *bytes += shard.bytes;
    }
}

}  // namespace sim::detail

using namespace sim::detail;

HANDLE WINAPI GetProcessHeap(void) { return ProcessHeapHandle(); }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != ProcessHeapHandle()) Misuse("HeapAlloc: not the process heap: %p", heap);
    if (ShouldFailHeapAllocation()) return nullptr;
    // A block of 0 bytes is still a distinct live block, as malloc(0) gives here.
    void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (block == nullptr) return nullptr;
    if (!(flags & HEAP_ZERO_MEMORY)) std::memset(block, kFreshBlockFill, bytes);
    HeapShard& shard = ProcessHeap().ShardOf(block);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.blocks.emplace(block, bytes);
    shard.bytes += bytes;
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (heap != ProcessHeapHandle()) Misuse("HeapFree: not the process heap: %p", heap);
    if (ShouldFail("HeapFree")) return FALSE;
    if (block == nullptr) return TRUE;
    {
        HeapShard& shard = ProcessHeap().ShardOf(block);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto entry = shard.blocks.find(block);
        if (entry == shard.blocks.end())
            Misuse("HeapFree: not a live block of the process heap: %p", block);
        shard.bytes -= entry->second;
        shard.blocks.erase(entry);
    }
    std::free(block);
    return TRUE;
}
