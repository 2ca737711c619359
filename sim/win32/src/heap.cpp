// The process heap: plain malloc blocks, so that the sanitizers see every overrun and every use
// after HeapFree, with a table of live blocks for the counters and for catching bad frees. The
// table is split by address, so that threads allocating at once seldom meet on one lock.
#include "kernel_internal.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace sim::detail {

namespace {

uint64_t MixAddress(const void* block) {
    // Blocks are at least 16-byte aligned: the bits below carry nothing.
    return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15u;
}

// Live blocks and their sizes, in one array probed linearly. Adding and removing a block
// allocates nothing, so the table does not double the allocator's own work as a map of nodes
// would.
class BlockTable {
public:
    void Add(void* block, size_t bytes) {
        if ((live_ + 1) * 2 > slots_.size()) Grow();
        size_t index = Home(block);
        while (slots_[index].block != nullptr) index = (index + 1) & Mask();
        slots_[index] = {block, bytes};
        ++live_;
    }
    // Takes the block out; false when it is not a live block.
    bool Remove(void* block, size_t* bytes) {
        if (slots_.empty()) return false;
        size_t index = Home(block);
        while (slots_[index].block != block) {
            if (slots_[index].block == nullptr) return false;
            index = (index + 1) & Mask();
        }
        *bytes = slots_[index].bytes;
        // Moves back each later entry of the run that may stand in the freed slot, so that
        // every entry stays reachable from its home without marks of removed ones.
        size_t hole = index;
        for (size_t next = (hole + 1) & Mask(); slots_[next].block != nullptr;
             next = (next + 1) & Mask()) {
            size_t home = Home(slots_[next].block);
            bool staysAfterHole = hole <= next ? (hole < home && home <= next)
                                               : (hole < home || home <= next);
            if (staysAfterHole) continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = {};
        --live_;
        return true;
    }
    size_t Count() const { return live_; }

private:
    struct Slot {
        void* block = nullptr;  // null: free
        size_t bytes = 0;
    };

    size_t Mask() const { return slots_.size() - 1; }
    size_t Home(const void* block) const { return (MixAddress(block) >> 20) & Mask(); }
    void Grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        live_ = 0;
        for (const Slot& slot : old)
            if (slot.block != nullptr) Add(slot.block, slot.bytes);
    }

    std::vector<Slot> slots_;  // a power of two long, at most half full
    size_t live_ = 0;
};

struct HeapShard {
    std::mutex lock;
    BlockTable blocks;
    size_t bytes = 0;  // in those blocks
};

constexpr int kHeapShardBits = 6;
constexpr size_t kHeapShards = size_t{1} << kHeapShardBits;

struct Heap {
    HeapShard shards[kHeapShards];

    HeapShard& ShardOf(const void* block) { return shards[MixAddress(block) >> (64 - kHeapShardBits)]; }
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
        *blocks += shard.blocks.Count();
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
    shard.blocks.Add(block, bytes);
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
        size_t bytes = 0;
        if (!shard.blocks.Remove(block, &bytes))
            Misuse("HeapFree: not a live block of the process heap: %p", block);
        shard.bytes -= bytes;
    }
    std::free(block);
    return TRUE;
}
