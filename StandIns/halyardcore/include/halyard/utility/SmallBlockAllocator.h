// halyard::utility::SmallBlockAllocator: a thread-safe allocator of small blocks whose release is
// told the block's size. Exhaustion is reported by a null result; it raises nothing of its own.
//
// Blocks of up to detail::kLargestClassSize bytes come from size classes, each thread keeping a
// free list per class. On Linux the common case of Allocate and Dispose, a pop from or a push onto
// the calling thread's list, is made inline in the caller; everything else (no list yet, an empty
// or full list, a test hook, a larger size) goes to the out-of-line AllocateCall and DisposeCall.
#ifndef HALYARD_UTILITY_SMALLBLOCKALLOCATOR_H
#define HALYARD_UTILITY_SMALLBLOCKALLOCATOR_H

#include <halyard/CoreExport.h>

#include <array>
#include <atomic>
#include <cstdint>

// AddressSanitizer builds hand every block to the C++ runtime's allocator, so that it sees each
// block's bounds, its release and the size given back: they have no thread lists to take inline.
#if defined(__SANITIZE_ADDRESS__)
#define HALYARD_SMALL_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYARD_SMALL_BLOCKS_ASAN 1
#endif
#endif
#if !defined(_WIN32) && !defined(HALYARD_SMALL_BLOCKS_ASAN)
#define HALYARD_SMALL_BLOCKS_INLINE 1
#endif

namespace halyard::testing {
class AllocatorEvents;
}

namespace halyard::utility::SmallBlockAllocator {

namespace detail {

// Sizes up to this are served from the size classes; larger ones by the C++ runtime's allocator.
inline constexpr unsigned kLargestClassSize = 2048;
// Number of size classes: 16-byte steps to 256 bytes, then eight classes per power of two.
inline constexpr unsigned kClassCount = 40;

inline constexpr std::array<unsigned, kClassCount> kClassSizes = {
    16,  32,  48,  64,  80,  96,  112, 128, 144, 160, 176, 192,  208,  224,  240,  256,  288,  320,  352,  384,
    416, 448, 480, 512, 576, 640, 704, 768, 832, 896, 960, 1024, 1152, 1280, 1408, 1536, 1664, 1792, 1920, 2048,
};
static_assert(kClassSizes[kClassCount - 1] == kLargestClassSize);

// Class of every size, in 16-byte steps: entry i serves sizes 16 * (i - 1) + 1 to 16 * i.
constexpr std::array<std::uint8_t, kLargestClassSize / 16 + 1> BuildClassLookup()
{
    std::array<std::uint8_t, kLargestClassSize / 16 + 1> lookup{};
    unsigned index = 0;
    for (unsigned step = 0; step < lookup.size(); ++step) {
        while (kClassSizes[index] < step * 16) {
            ++index;
        }
        lookup[step] = static_cast<std::uint8_t>(index);
    }
    return lookup;
}
inline constexpr auto kClassLookup = BuildClassLookup();

// Index of the class that serves `size` (0..kLargestClassSize; size 0 is served as 1).
constexpr unsigned ClassIndex(unsigned size) { return kClassLookup[(size + 15) / 16]; }

// Blocks moved between a thread and the central list at once: 16 KiB of them, but 16 to 64 blocks.
constexpr std::array<std::uint32_t, kClassCount> BuildBatchSizes()
{
    std::array<std::uint32_t, kClassCount> batches{};
    for (unsigned index = 0; index < kClassCount; ++index) {
        const unsigned blocks = 16384 / kClassSizes[index];
        batches[index] = blocks < 16 ? 16 : (blocks > 64 ? 64 : blocks);
    }
    return batches;
}
inline constexpr auto kBatchSizes = BuildBatchSizes();

// A free block. `next` links the blocks of one list or batch; `nextBatch`, in the first block of
// a batch on a central list only, links the batches. Every class holds two pointers.
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* nextBatch;
};
static_assert(sizeof(FreeBlock) <= kClassSizes[0], "the smallest class holds a free block's links");

// One thread's free blocks. Invariant: lists[c] holds count blocks, fewer than 2 * kBatchSizes[c].
struct ThreadCache {
    struct List {
        FreeBlock* head;
        std::uint32_t count;
    };
    List lists[kClassCount];
};

#if !defined(_WIN32)
// Points at the calling thread's cache once it has one; null before, and again once the thread's
// thread-local objects have begun to be destroyed. Constant-initialised, in the static TLS block
// (a few bytes, which the loader keeps room for even when a library is loaded at run time), so
// that reading it is one load from the thread pointer, in this library and in its callers.
// Its callers compile in the classes, the batches and the cache's layout above: the inline
// namespace names that layout in its symbol, so that a caller built against another layout fails
// to load rather than take blocks of the wrong size. Change the name with any of them.
inline namespace layout1 {
#if defined(__ELF__)
HALYARD_CORE_API extern constinit thread_local ThreadCache* tCache __attribute__((tls_model("initial-exec")));
#else
HALYARD_CORE_API extern constinit thread_local ThreadCache* tCache;
#endif
} // namespace layout1
#endif

} // namespace detail

// A writable block of at least `size` bytes (contents indeterminate), aligned to at least 8 bytes,
// or null when none can be had. Safe to call from any thread at once. An exception can only come
// from a test hook.
#if defined(HALYARD_SMALL_BLOCKS_INLINE)
void* Allocate(unsigned size);
#else
HALYARD_CORE_API void* Allocate(unsigned size);
#endif

// Returns a block to the allocator. `p` is a result of Allocate (null is ignored) and `size`
// exactly the size that Allocate was given for it; sanitizer builds report a mismatch.
#if defined(HALYARD_SMALL_BLOCKS_INLINE)
void Dispose(void* p, unsigned size);
#else
HALYARD_CORE_API void Dispose(void* p, unsigned size);
#endif

#if defined(HALYARD_SMALL_BLOCKS_INLINE)

// Allocate and Dispose in full, for every case the inline paths leave to them.
HALYARD_CORE_API void* AllocateCall(unsigned size);
HALYARD_CORE_API void DisposeCall(void* p, unsigned size);

} // namespace halyard::utility::SmallBlockAllocator

namespace halyard::detail {
// The installed allocator hook, null when none (set by testing::SetAllocatorEvents); the inline
// paths read it and leave every call to the full ones while a hook is installed.
HALYARD_CORE_API extern std::atomic<testing::AllocatorEvents*> gAllocatorEvents;
} // namespace halyard::detail

namespace halyard::utility::SmallBlockAllocator {

// A pop from the calling thread's list of the class, as AllocateCall would make it.
inline void* Allocate(unsigned size)
{
    if (size <= detail::kLargestClassSize &&
        halyard::detail::gAllocatorEvents.load(std::memory_order_relaxed) == nullptr) {
        detail::ThreadCache* cache = detail::tCache;
        if (cache != nullptr) [[likely]] {
            detail::ThreadCache::List& list = cache->lists[detail::ClassIndex(size)];
            detail::FreeBlock* block = list.head;
            if (block != nullptr) [[likely]] {
                list.head = block->next;
                --list.count;
                return block;
            }
        }
    }
    return AllocateCall(size);
}

// A push onto the calling thread's list of the class while it stays under its limit, as
// DisposeCall would make it; a push that reaches the limit is DisposeCall's, which drains the list.
inline void Dispose(void* p, unsigned size)
{
    if (p != nullptr && size <= detail::kLargestClassSize &&
        halyard::detail::gAllocatorEvents.load(std::memory_order_relaxed) == nullptr) {
        detail::ThreadCache* cache = detail::tCache;
        if (cache != nullptr) [[likely]] {
            const unsigned index = detail::ClassIndex(size);
            detail::ThreadCache::List& list = cache->lists[index];
            if (list.count + 1 < 2 * detail::kBatchSizes[index]) [[likely]] {
                auto* block = static_cast<detail::FreeBlock*>(p);
                block->next = list.head;
                list.head = block;
                ++list.count;
                return;
            }
        }
    }
    DisposeCall(p, size);
}

#endif

} // namespace halyard::utility::SmallBlockAllocator

#endif
