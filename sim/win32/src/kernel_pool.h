// The emulated kernel's own memory for request records and system buffers, apart from the
// process heap, as the I/O manager takes them from the kernel's pool and lookaside lists: device
// I/O never takes or frees a block of the allocator behind HeapAlloc, so it leaves the process
// heap's state as it finds it. Not counted as heap blocks.
#ifndef WIN32EMU_KERNEL_POOL_H
#define WIN32EMU_KERNEL_POOL_H

#include <cstddef>

namespace sim::detail {

// At least `bytes` bytes, aligned as malloc aligns; under AddressSanitizer only those bytes
// may be touched. Throws std::bad_alloc as operator new does.
void* KernelPoolAllocate(size_t bytes);
// `bytes` as it was allocated with.
void KernelPoolFree(void* block, size_t bytes);

template <typename T>
struct KernelPoolAllocator {
    using value_type = T;

    KernelPoolAllocator() = default;
    template <typename U>
    KernelPoolAllocator(const KernelPoolAllocator<U>&) {}

    T* allocate(size_t count) { return static_cast<T*>(KernelPoolAllocate(count * sizeof(T))); }
    void deallocate(T* block, size_t count) { KernelPoolFree(block, count * sizeof(T)); }

    template <typename U>
    bool operator==(const KernelPoolAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const KernelPoolAllocator<U>&) const { return false; }
};

}  // namespace sim::detail

#endif
