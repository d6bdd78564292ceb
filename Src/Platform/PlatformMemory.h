// The platform-memory contract: private heaps and movable memory, at the level of the system calls
// that handle storage makes. Handle storage calls only these functions; which backend serves them
// (the POSIX services of Src/Platform/Posix or the Win32 functions) is chosen by the build.
//
// In the internal test build (MEMORY_PLATFORM_FAULTS) the Platform* functions are defined by the
// fault-injection unit, which may fail a call before forwarding it to the backend; in the shipped
// library they forward inline and cost nothing.
#ifndef MEMORY_SRC_PLATFORM_PLATFORMMEMORY_H
#define MEMORY_SRC_PLATFORM_PLATFORMMEMORY_H

#include <cstdint>

namespace Memory::Platform {

using HeapHandle = void*;    // a private heap; null names none
using MovableHandle = void*; // a movable memory object; null names none

// How many times its budget a zone's heap may hold, so that the budget, which counts a block as its
// size plus 16 bytes, and not the heap decides when the zone is full. Our own heap, and the 32-bit
// system heap for blocks of 8 bytes or more, spend no more than that on a block; the system heap of
// 64-bit Windows rounds a block up to 16 bytes plus a 16-byte header, and spends 48 bytes on any
// block of up to 40 bytes under Wine: nearly three times the 17 bytes charged for a 1-byte block.
#if defined(_WIN64)
inline constexpr uint32_t kZoneHeapScale = 3;
#else
inline constexpr uint32_t kZoneHeapScale = 1;
#endif

// Whether a heap's pages are committed by the system at their first touch, which the heap makes
// under its caller's lock; CommitPagesAhead then lets that caller commit pages before blocks reach
// them. False where the system heap commits by itself.
#if defined(_WIN32)
inline constexpr bool kHeapCommitsOnTouch = false;
#else
inline constexpr bool kHeapCommitsOnTouch = true;
#endif

// What HeapLargestPlaceable answers when a heap cannot say: every request must be tried.
inline constexpr uint32_t kPlaceableUnknown = UINT32_MAX;

namespace Backend {
// Creates a private heap that does no locking of its own (callers serialise every call on it) and
// never grows past `maximum` bytes of blocks. Null on failure. Callers also serialise every
// HeapCreate and HeapDestroy with one another (handle storage makes them all under ModuleLock), so a
// backend may keep what these two share without a lock.
HeapHandle HeapCreate(uint32_t initialCommit, uint32_t maximum);
// HeapCreate and then, in the new heap, HeapAllocate(heap, headerSize, false) for its owner's
// header: null when the heap cannot be made; otherwise the heap, with *header the block or null
// when it cannot be had (the caller then destroys the heap). A backend may lay the block out
// straight in the fresh heap, but places it where that allocation would.
HeapHandle HeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header);
// A block of at least `size` bytes, zero-filled when asked, or null when the heap has no room.
void* HeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill);
// HeapAllocate(heap, size, true) with the zero fill left to the caller: the block's first
// *toClear bytes (at most `size`) may hold old data and must be zeroed before anyone reads them;
// every byte after them up to `size` is already zero. *toClear is 0 on failure and when the
// backend zeroes in the call. Lets the caller clear the block after it has let go of its lock.
void* HeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear);
// HeapAllocateUncleared in a heap that HeapCreateWithHeader has just made, its header the only
// block it gave, with no other call on that heap in between: the same block and answer. A backend
// may skip the search that a heap with no released block does not need.
void* HeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear);
// HeapCreateWithHeader and then, when *header was had, HeapAllocateUnclearedAfterHeader(heap,
// size, toClear) for the owner's first block: the same heap and answers, *block null and *toClear 0
// when that block is not had. A backend may lay out both blocks at once in the fresh heap.
HeapHandle HeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header,
                                        uint32_t size, void** block, uint32_t* toClear);
// The block resized, possibly moved, contents kept up to the smaller size and the added part not
// zero-filled; null on failure with the old block intact.
void* HeapReAllocate(HeapHandle heap, void* block, uint32_t newSize);
// The size last asked for the block.
uint32_t HeapBlockSize(HeapHandle heap, const void* block);
// True when the release succeeded; false (and nothing changed) for an address that is not a live
// block of this heap.
bool HeapRelease(HeapHandle heap, void* block);
// HeapRelease that also stores in `size` what HeapBlockSize said of the block just before; a
// backend that can validates the block once for both.
bool HeapReleaseSized(HeapHandle heap, void* block, uint32_t* size);
// HeapReleaseSized of a block whose heap the caller destroys next, with no other call on that heap
// in between: the same answer and size. A backend may leave the block for the destruction to take.
bool HeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size);
// The largest request HeapAllocate would grant now: every size up to it succeeds, one byte more
// fails; given a `limit`, the smaller of that and `limit` (cheaper to learn). kPlaceableUnknown when
// the backend cannot tell (then only a call can say).
uint32_t HeapLargestPlaceable(HeapHandle heap, uint32_t limit = UINT32_MAX);
// Releases the heap with every block still in it.
void HeapDestroy(HeapHandle heap);
// Commits the whole pages of [from, from + bytes), meant to be a range of a heap's arena above its
// high-water mark or one that TakeRangeToCommitAhead gave, as the first write to them would, while
// the process has threads. Any thread may call it at any time: it changes no byte of any mapping,
// whatever lies there by then (a destroyed heap's range is committed as it stands, or refused),
// and decides nothing: a hint, which the backend may ignore, and which fails silently.
void CommitPagesAhead(void* from, uint32_t bytes);
// Fresh memory that the backend has mapped for heaps it is yet to create, each range given out
// once: one that a thread with time to spare may pass to CommitPagesAhead, so that the heaps later
// created there find their pages committed. Null, with *bytes 0, for none. Any thread may call it.
void* TakeRangeToCommitAhead(uint32_t* bytes);
// Gives back a range that TakeRangeToCommitAhead gave and nobody was found to commit, so that it
// can be given out again.
void ReturnRangeToCommitAhead(void* range);
// HeapRelease of `header`, the block that HeapCreateWithHeader gave, and then HeapDestroy; the
// release's result is not reported. A backend may leave the release to the destruction.
void HeapDestroyWithHeader(HeapHandle heap, void* header);

// A movable object of at least `size` bytes, contents undefined, or null.
MovableHandle MovableAllocate(uint32_t size);
// The object's current address, fixed while it stays locked; null on failure. Locks nest.
void* MovableLock(MovableHandle object);
// The object locked at `address` (an address that MovableLock returned).
MovableHandle MovableFromAddress(const void* address);
// Drops one lock.
void MovableUnlock(MovableHandle object);
// Releases the object.
void MovableRelease(MovableHandle object);
// The object resized, free to move although locked, contents kept up to the smaller size; its
// handle, or null with the old object intact.
MovableHandle MovableReAllocate(MovableHandle object, uint32_t newSize);
// The common step of a growth, where the backend can take it in one call: MovableFromAddress, then
// MovableReAllocate to `newSize` and MovableLock, for an object that grows where it is. Returns
// `address`, the object grown and locked once more; null, with nothing changed, whenever the
// backend does not take that step so (the three calls are made then).
void* MovableGrowInPlace(const void* address, uint32_t newSize);
} // namespace Backend

// Never failed by the fault injection: it decides nothing.
inline void PlatformCommitPagesAhead(void* from, uint32_t bytes) { Backend::CommitPagesAhead(from, bytes); }
inline void* PlatformTakeRangeToCommitAhead(uint32_t* bytes) { return Backend::TakeRangeToCommitAhead(bytes); }
inline void PlatformReturnRangeToCommitAhead(void* range) { Backend::ReturnRangeToCommitAhead(range); }

#if defined(MEMORY_PLATFORM_FAULTS)
HeapHandle PlatformHeapCreate(uint32_t initialCommit, uint32_t maximum);
// Counted and failed as the HeapCreate and the HeapAllocate that it stands for.
HeapHandle PlatformHeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header);
// PlatformHeapCreateWithHeader and then, when the header was had,
// PlatformHeapAllocateUnclearedAfterHeader: counted and failed as the calls it stands for.
HeapHandle PlatformHeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize,
                                                void** header, uint32_t size, void** block, uint32_t* toClear);
void* PlatformHeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill);
// Counted and failed as the HeapAllocate with zero fill that it stands for.
void* PlatformHeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear);
// Counted and failed as the HeapAllocate with zero fill that it stands for.
void* PlatformHeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear);
void* PlatformHeapReAllocate(HeapHandle heap, void* block, uint32_t newSize);
uint32_t PlatformHeapBlockSize(HeapHandle heap, const void* block);
bool PlatformHeapRelease(HeapHandle heap, void* block);
bool PlatformHeapReleaseSized(HeapHandle heap, void* block, uint32_t* size);
// Counted and failed as the HeapRelease that it stands for.
bool PlatformHeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size);
uint32_t PlatformHeapLargestPlaceable(HeapHandle heap, uint32_t limit = UINT32_MAX);
// Whether a HeapAllocate that HeapLargestPlaceable says fits will succeed: false while a test has
// planned HeapAllocate failures, so callers then make every call the plan counts on.
bool PlatformHeapPlacementTrusted();
void PlatformHeapDestroy(HeapHandle heap);
// Counted, and failed, as the HeapRelease that it stands for; the heap is destroyed either way.
void PlatformHeapDestroyWithHeader(HeapHandle heap, void* header);
MovableHandle PlatformMovableAllocate(uint32_t size);
void* PlatformMovableLock(MovableHandle object);
MovableHandle PlatformMovableFromAddress(const void* address);
void PlatformMovableUnlock(MovableHandle object);
void PlatformMovableRelease(MovableHandle object);
MovableHandle PlatformMovableReAllocate(MovableHandle object, uint32_t newSize);
// Always null: the three calls it stands for are made, each counted and failed by the plan.
void* PlatformMovableGrowInPlace(const void* address, uint32_t newSize);
#else
inline HeapHandle PlatformHeapCreate(uint32_t initialCommit, uint32_t maximum)
{
    return Backend::HeapCreate(initialCommit, maximum);
}
inline HeapHandle PlatformHeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize,
                                               void** header)
{
    return Backend::HeapCreateWithHeader(initialCommit, maximum, headerSize, header);
}
inline HeapHandle PlatformHeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize,
                                                       void** header, uint32_t size, void** block, uint32_t* toClear)
{
    return Backend::HeapCreateWithHeaderAndBlock(initialCommit, maximum, headerSize, header, size, block, toClear);
}
inline void* PlatformHeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill)
{
    return Backend::HeapAllocate(heap, size, zeroFill);
}
inline void* PlatformHeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return Backend::HeapAllocateUncleared(heap, size, toClear);
}
inline void* PlatformHeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return Backend::HeapAllocateUnclearedAfterHeader(heap, size, toClear);
}
inline void* PlatformHeapReAllocate(HeapHandle heap, void* block, uint32_t newSize)
{
    return Backend::HeapReAllocate(heap, block, newSize);
}
inline uint32_t PlatformHeapBlockSize(HeapHandle heap, const void* block)
{
    return Backend::HeapBlockSize(heap, block);
}
inline bool PlatformHeapRelease(HeapHandle heap, void* block) { return Backend::HeapRelease(heap, block); }
inline bool PlatformHeapReleaseSized(HeapHandle heap, void* block, uint32_t* size)
{
    return Backend::HeapReleaseSized(heap, block, size);
}
inline bool PlatformHeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size)
{
    return Backend::HeapReleaseBeforeDestroy(heap, block, size);
}
inline uint32_t PlatformHeapLargestPlaceable(HeapHandle heap, uint32_t limit = UINT32_MAX)
{
    return Backend::HeapLargestPlaceable(heap, limit);
}
inline constexpr bool PlatformHeapPlacementTrusted() { return true; }
inline void PlatformHeapDestroy(HeapHandle heap) { Backend::HeapDestroy(heap); }
inline void PlatformHeapDestroyWithHeader(HeapHandle heap, void* header)
{
    Backend::HeapDestroyWithHeader(heap, header);
}
inline MovableHandle PlatformMovableAllocate(uint32_t size) { return Backend::MovableAllocate(size); }
inline void* PlatformMovableLock(MovableHandle object) { return Backend::MovableLock(object); }
inline MovableHandle PlatformMovableFromAddress(const void* address) { return Backend::MovableFromAddress(address); }
inline void PlatformMovableUnlock(MovableHandle object) { Backend::MovableUnlock(object); }
inline void PlatformMovableRelease(MovableHandle object) { Backend::MovableRelease(object); }
inline MovableHandle PlatformMovableReAllocate(MovableHandle object, uint32_t newSize)
{
    return Backend::MovableReAllocate(object, newSize);
}
inline void* PlatformMovableGrowInPlace(const void* address, uint32_t newSize)
{
    return Backend::MovableGrowInPlace(address, newSize);
}
#endif

} // namespace Memory::Platform

#endif
