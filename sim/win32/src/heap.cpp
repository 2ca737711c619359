// The process heap: plain malloc blocks, so that the sanitizers see every overrun and every use
// after HeapFree, with a table of live blocks for the counters and for catching bad frees.
#include "kernel_internal.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace sim::detail {

namespace {

struct Heap {
    std::mutex lock;
    std::unordered_map<void*, size_t> blocks;  // live block -> size
};

Heap& ProcessHeap() {
    static Heap* heap = new Heap;
    return *heap;
}

HANDLE ProcessHeapHandle() { return &ProcessHeap(); }

// Fills blocks that are not asked to be zeroed, so that reading them unset shows.
constexpr int kFreshBlockFill = 0xBE;

}  // namespace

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
    {
        std::lock_guard<std::mutex> guard(ProcessHeap().lock);
        ProcessHeap().blocks.emplace(block, bytes);
    }
    ++Live().heapBlocks;
    size_t inUse = Live().heapBytes += bytes;
    size_t peak = Live().peakHeapBytes;
    while (inUse > peak && !Live().peakHeapBytes.compare_exchange_weak(peak, inUse)) {
    }
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (heap != ProcessHeapHandle()) Misuse("HeapFree: not the process heap: %p", heap);
    if (ShouldFail("HeapFree")) return FALSE;
    if (block == nullptr) return TRUE;
    size_t bytes;
    {
        std::lock_guard<std::mutex> guard(ProcessHeap().lock);
        auto entry = ProcessHeap().blocks.find(block);
        if (entry == ProcessHeap().blocks.end())
            Misuse("HeapFree: not a live block of the process heap: %p", block);
        bytes = entry->second;
        ProcessHeap().blocks.erase(entry);
    }
    --Live().heapBlocks;
    Live().heapBytes -= bytes;
    std::free(block);
    return TRUE;
}
