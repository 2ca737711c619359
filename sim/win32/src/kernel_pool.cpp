// Lookaside lists by size class, as the kernel keeps them per processor: each thread keeps a
// few free blocks of each class, and trades them in batches with one list shared by all, so
// that a block freed by another thread than the one that took it comes back without malloc.
// Both levels are bounded; past them, and for large blocks, the system allocator serves.
#include "kernel_pool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace sim::detail {

namespace {

constexpr size_t kSmallestClassBytes = 64;
constexpr int kClassCount = 9;  // 64 bytes to 16 KB
constexpr int kThreadDepth = 32;
constexpr int kBatch = kThreadDepth / 2;
constexpr int kSharedDepth = 256;

size_t ClassBytes(int sizeClass) { return kSmallestClassBytes << sizeClass; }

// The class that holds `bytes`, or -1 when it is too large for any.
int ClassOf(size_t bytes) {
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass)
        if (bytes <= ClassBytes(sizeClass)) return sizeClass;
    return -1;
}

// A cached block is poisoned whole under AddressSanitizer, so that a use of a request's buffer
// after the request is gone is still caught. The lists hold the blocks' addresses outside the
// blocks, where the leak checker sees them.
void Poison(void* block, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

void Unpoison(void* block, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

template <int Depth>
struct FreeList {
    void* blocks[Depth];
    int count = 0;

    void Push(void* block) { blocks[count++] = block; }
    void* Pop() { return blocks[--count]; }

    // Moves up to `most` blocks to `to`, as far as it has room.
    template <int ToDepth>
    void MoveTo(FreeList<ToDepth>& to, int most) {
        while (count > 0 && to.count < ToDepth && most-- > 0) to.Push(Pop());
    }
};

struct SharedLists {
    std::mutex lock;
    FreeList<kSharedDepth> lists[kClassCount];
};

// Never freed: the blocks it holds stay reachable for the leak checker.
SharedLists& Shared() {
    static SharedLists* shared = new SharedLists;
    return *shared;
}

struct ThreadLists {
    FreeList<kThreadDepth> lists[kClassCount];
    bool registered = false;  // the owner below will hand the blocks back
    bool ended = false;       // the thread is ending: its frees go to the shared lists
};
thread_local ThreadLists t_lists;

void FreeToSystem(void* block, int sizeClass) {
    Unpoison(block, ClassBytes(sizeClass));
    std::free(block);
}

template <int Depth>
void ReturnToShared(FreeList<Depth>& from, int sizeClass, int most) {
    std::lock_guard<std::mutex> guard(Shared().lock);
    from.MoveTo(Shared().lists[sizeClass], most);
}

// Hands the thread's blocks on when the thread ends, as far as the shared lists take them.
struct ThreadListsOwner {
    ThreadLists* lists = nullptr;
    ~ThreadListsOwner() {
        if (lists == nullptr) return;
        lists->ended = true;
        for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
            auto& list = lists->lists[sizeClass];
            ReturnToShared(list, sizeClass, list.count);
            while (list.count > 0) FreeToSystem(list.Pop(), sizeClass);
        }
    }
};
thread_local ThreadListsOwner t_listsOwner;

ThreadLists& ListsOfThisThread() {
    if (!t_lists.registered) {
        t_lists.registered = true;
        t_listsOwner.lists = &t_lists;
    }
    return t_lists;
}

}  // namespace

void* KernelPoolAllocate(size_t bytes) {
    int sizeClass = ClassOf(bytes);
    void* block = nullptr;
    if (sizeClass >= 0) {
        ThreadLists& lists = ListsOfThisThread();
        auto& list = lists.lists[sizeClass];
        if (list.count == 0 && !lists.ended) {
            std::lock_guard<std::mutex> guard(Shared().lock);
            Shared().lists[sizeClass].MoveTo(list, kBatch);
        }
        if (list.count > 0) block = list.Pop();
    }
    if (block == nullptr) block = std::malloc(sizeClass >= 0 ? ClassBytes(sizeClass) : bytes);
    if (block == nullptr) throw std::bad_alloc();
    // The rest of the class is the pool's, not the caller's.
    if (sizeClass >= 0) {
        Poison(block, ClassBytes(sizeClass));
        Unpoison(block, bytes);
    }
    return block;
}

void KernelPoolFree(void* block, size_t bytes) {
    if (block == nullptr) return;
    int sizeClass = ClassOf(bytes);
    if (sizeClass < 0) {
        std::free(block);
        return;
    }
    Poison(block, ClassBytes(sizeClass));
    ThreadLists& lists = ListsOfThisThread();
    auto& list = lists.lists[sizeClass];
    if (lists.ended) {
        // A free while the thread's owner is gone: straight to the shared lists, or malloc.
        FreeList<1> single;
        single.Push(block);
        ReturnToShared(single, sizeClass, 1);
        if (single.count > 0) FreeToSystem(single.Pop(), sizeClass);
        return;
    }
    if (list.count == kThreadDepth) ReturnToShared(list, sizeClass, kBatch);
    // The shared lists are full too: one block makes room.
    if (list.count == kThreadDepth) FreeToSystem(list.Pop(), sizeClass);
    list.Push(block);
}

}  // namespace sim::detail
