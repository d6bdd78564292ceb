// The private-heap service: heaps with a fixed maximum, no locking of their own, constant-time
// allocate, release and resize (two-level segregated fit), and regions cached for cheap create and
// destroy, cheapest for callers that serialise those two themselves.
// PrivateHeapCreate/Allocate/ReAllocate/BlockSize/Release/Destroy; PrivateHeapLargestPlaceable
// tells the largest request that would be placed now; PrivateHeapCheck walks a heap and counts
// broken invariants.
#ifndef MEMORY_SRC_PLATFORM_POSIX_PRIVATEHEAP_H
#define MEMORY_SRC_PLATFORM_POSIX_PRIVATEHEAP_H

#include <cstdint>

namespace Memory::Platform::Posix {

struct PrivateHeap;

// Payload alignment of every block: 16 bytes with 64-bit pointers, 8 with 32-bit ones.
inline constexpr uint32_t kHeapAlignment = sizeof(void*) == 8 ? 16u : 8u;
// Largest maximum a heap can be created with (requested sizes are packed in 23 bits).
inline constexpr uint32_t kHeapLargestMaximum = (1u << 23) - kHeapAlignment;
// What PrivateHeapBlockSize reports for an address that is not a live block of the heap.
inline constexpr uint32_t kHeapBadBlockSize = UINT32_MAX;

// Bytes of the heap's maximum that a block of `size` bytes takes, its header included:
// round_up(size + 8, alignment), at least 16. Never more than size + 16 (32-bit) or size + 24.
// Defined for sizes up to kHeapLargestMaximum.
constexpr uint32_t PrivateHeapFootprint(uint32_t size)
{
    const uint32_t rounded = (size + 8u + kHeapAlignment - 1u) & ~(kHeapAlignment - 1u);
    return rounded < 16u ? 16u : rounded;
}

// A heap whose blocks, headers included, never take more than `maximum` bytes (1 to
// kHeapLargestMaximum); its own bookkeeping sits beside them. Pages are committed by the system
// on first touch, so `initialCommit` is only a hint. Null when the maximum is out of range or the
// system refuses the memory.
PrivateHeap* PrivateHeapCreate(uint32_t initialCommit, uint32_t maximum);

// A block of `size` bytes (0 gives a minimal block), aligned to kHeapAlignment, its first `size`
// bytes zeroed when `zeroFill` is set; null when it does not fit.
void* PrivateHeapAllocate(PrivateHeap* heap, uint32_t size, bool zeroFill);

// PrivateHeapAllocate with zero fill, except that the zeroing is left to the caller: the block's
// first *toClear bytes (at most `size`, 0 on failure) may hold old data; the rest of its `size`
// bytes lie at or above the high-water mark and are zero already. The bytes are open to the
// sanitizers as an allocated block's are, so the caller may clear them at any time before it reads
// them, without the heap's lock.
void* PrivateHeapAllocateUncleared(PrivateHeap* heap, uint32_t size, uint32_t* toClear);

// The block resized to `newSize`: in place when it fits in the block's capacity or in a free block
// after it, otherwise moved (min(old, new) bytes copied). The added part is not zeroed. Null, with
// the block untouched, when it does not fit or `block` is not a live block of `heap`.
void* PrivateHeapReAllocate(PrivateHeap* heap, void* block, uint32_t newSize);

// The size last asked for the block, or kHeapBadBlockSize when `block` is not a live block.
uint32_t PrivateHeapBlockSize(const PrivateHeap* heap, const void* block);

// Releases a live block; false, with the heap unchanged, for any other address (double free,
// foreign or interior pointer).
bool PrivateHeapRelease(PrivateHeap* heap, void* block);

// PrivateHeapRelease that also reports what PrivateHeapBlockSize would have said of the block just
// before (kHeapBadBlockSize for an address that is not a live block), validating it once.
bool PrivateHeapReleaseSized(PrivateHeap* heap, void* block, uint32_t* size);

// PrivateHeapReleaseSized of a block whose heap is destroyed next, with no other call on it in
// between: the same validation, answer and size, but the block is left live for the destruction to
// take, except where released blocks get a fill pattern (debug builds without a memory checker).
bool PrivateHeapReleaseBeforeDestroy(PrivateHeap* heap, void* block, uint32_t* size);

// The largest request that PrivateHeapAllocate would place now: every size up to it succeeds and
// one byte more fails (0 when not even one byte fits). Reads the class bitmaps, the top block and
// at most the few blocks that the fallback scan of the highest class would try, so the cost is
// constant. What it took from the lists is kept for the next call while no change since could have
// altered it in a way the heap cannot follow. With a `limit`, the smaller of that figure and `limit`.
uint32_t PrivateHeapLargestPlaceable(PrivateHeap* heap, uint32_t limit = UINT32_MAX);

// Releases the heap with every block still in it. Null is ignored.
void PrivateHeapDestroy(PrivateHeap* heap);

// PrivateHeapCreate and PrivateHeapDestroy for callers that never make two calls of this pair at
// once (one lock of theirs serialises them all): the region that such a caller last gave back is
// kept for the next such creation, taken and given back with no lock. Heaps made by either pair
// may be destroyed by either, and behave the same whichever pair made them.
PrivateHeap* PrivateHeapCreateSerialised(uint32_t initialCommit, uint32_t maximum);
void PrivateHeapDestroySerialised(PrivateHeap* heap);
// PrivateHeapCreateSerialised followed by PrivateHeapAllocate(heap, firstSize, false), the block
// laid out straight in the new arena, where that allocation would place it. *firstBlock is null
// when the block does not fit (the heap is made all the same); the result is null only when the
// heap cannot be made.
PrivateHeap* PrivateHeapCreateSerialisedWithBlock(uint32_t initialCommit, uint32_t maximum, uint32_t firstSize,
                                                  void** firstBlock);
// PrivateHeapCreateSerialisedWithBlock of `headerSize` and then, when *header was had,
// PrivateHeapAllocateUnclearedAfterFirst of `size`: the same heap, blocks and answers (*block null
// and *toClear 0 when the block is not had), both blocks laid out straight in the new arena.
PrivateHeap* PrivateHeapCreateSerialisedWithBlocks(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize,
                                                   void** header, uint32_t size, void** block, uint32_t* toClear);
// PrivateHeapAllocateUncleared in a heap that PrivateHeapCreateSerialisedWithBlock (or any
// creation) has just made, with no other call on it since: the same block and the same answer,
// found without a search, since every free list of such a heap is still empty.
void* PrivateHeapAllocateUnclearedAfterFirst(PrivateHeap* heap, uint32_t size, uint32_t* toClear);
// PrivateHeapDestroySerialised of a heap whose first block is `firstBlock`, which goes with the heap
// unreleased, except where released blocks get a fill pattern.
void PrivateHeapDestroySerialisedWithBlock(PrivateHeap* heap, void* firstBlock);

// Walks the physical block chain, the free lists and the bitmaps, the counters and the zeroed
// tail above the high-water mark; returns how many invariants are broken (0 for a sound heap).
uint32_t PrivateHeapCheck(const PrivateHeap* heap);

// Process-wide counters of the region cache, for tests and benchmarks.
struct PrivateHeapRegionStats {
    uint64_t mapped;   // regions obtained from the system
    uint64_t reused;   // regions taken from the cache
    uint64_t unmapped; // regions given back to the system
};
PrivateHeapRegionStats PrivateHeapRegionStatistics();

} // namespace Memory::Platform::Posix

#endif
