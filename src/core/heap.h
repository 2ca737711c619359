// The library's one allocator: the process heap, never a throwing new.
#ifndef QUARNFDAPI_CORE_HEAP_H
#define QUARNFDAPI_CORE_HEAP_H

#include "core/platform.h"

#include <cstddef>

namespace quarnfd {

// Null when the heap cannot provide the block.
void* AllocateZeroed(size_t bytes);
// The same without the zeroing, for a block its caller fills whole at once.
void* Allocate(size_t bytes);
// Accepts null.
void FreeBlock(void* block);

}  // namespace quarnfd

#endif
