/*
 * Both allocation calls draw on the process heap, so FreeBlock can release a block from either
 * one.
 */
#include "core/heap.h"

namespace quarnfd {

void* AllocateZeroed(size_t bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }

void* Allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void FreeBlock(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace quarnfd
