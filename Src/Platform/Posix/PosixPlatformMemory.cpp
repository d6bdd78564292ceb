// The POSIX backend of the platform-memory contract: private heaps from PrivateHeap, movable
// objects from MovableMemory. Only the handle types are translated here.
#include "Platform/PlatformMemory.h"

#include "Platform/Posix/MovableMemory.h"
#include "Platform/Posix/PrivateHeap.h"
#include "Platform/Posix/ProcessThreads.h"
#include "Platform/Posix/RegionChunks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace Memory::Platform::Backend {

namespace {

Posix::PrivateHeap* AsHeap(HeapHandle heap) { return static_cast<Posix::PrivateHeap*>(heap); }
Posix::MovableObject* AsObject(MovableHandle object) { return static_cast<Posix::MovableObject*>(object); }

// Commits pages for writing without writing to them (Linux 5.14 on). Older systems refuse it, once.
#if defined(MADV_POPULATE_WRITE)
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
constinit std::atomic<bool> populateRefused{false};

} // namespace

// Every caller of the contract serialises its heap creations and destructions (see HeapCreate).
HeapHandle HeapCreate(uint32_t initialCommit, uint32_t maximum)
{
    return Posix::PrivateHeapCreateSerialised(initialCommit, maximum);
}

// The header is laid out straight in the fresh heap, where an allocation would place it.
HeapHandle HeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header)
{
    return Posix::PrivateHeapCreateSerialisedWithBlock(initialCommit, maximum, headerSize, header);
}

// Both blocks are laid out at once in the fresh heap, where the two allocations would place them.
HeapHandle HeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header,
                                        uint32_t size, void** block, uint32_t* toClear)
{
    return Posix::PrivateHeapCreateSerialisedWithBlocks(initialCommit, maximum, headerSize, header, size, block,
                                                        toClear);
}

void* HeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill)
{
    return Posix::PrivateHeapAllocate(AsHeap(heap), size, zeroFill);
}

void* HeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return Posix::PrivateHeapAllocateUncleared(AsHeap(heap), size, toClear);
}

// A heap with nothing but its header has empty free lists: the block is found without a search.
void* HeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return Posix::PrivateHeapAllocateUnclearedAfterFirst(AsHeap(heap), size, toClear);
}

// The resize exports inline every call of theirs: the heap's resize keeps in line only the growth
// into its top, and every other resize is out of line there.
void* HeapReAllocate(HeapHandle heap, void* block, uint32_t newSize)
{
    return Posix::PrivateHeapReAllocate(AsHeap(heap), block, newSize);
}

uint32_t HeapBlockSize(HeapHandle heap, const void* block) { return Posix::PrivateHeapBlockSize(AsHeap(heap), block); }

bool HeapRelease(HeapHandle heap, void* block) { return Posix::PrivateHeapRelease(AsHeap(heap), block); }

bool HeapReleaseSized(HeapHandle heap, void* block, uint32_t* size)
{
    return Posix::PrivateHeapReleaseSized(AsHeap(heap), block, size);
}

bool HeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size)
{
    return Posix::PrivateHeapReleaseBeforeDestroy(AsHeap(heap), block, size);
}

uint32_t HeapLargestPlaceable(HeapHandle heap, uint32_t limit)
{
    return Posix::PrivateHeapLargestPlaceable(AsHeap(heap), limit);
}

void HeapDestroy(HeapHandle heap) { Posix::PrivateHeapDestroySerialised(AsHeap(heap)); }

void HeapDestroyWithHeader(HeapHandle heap, void* header)
{
    Posix::PrivateHeapDestroySerialisedWithBlock(AsHeap(heap), header);
}

// One system call commits the pages that the heap's first writes would otherwise fault in one by
// one under the caller's lock: a fault costs more than its share of the call, and the call is made
// before blocks reach the pages. A process without threads leaves the pages to those writes. The
// call writes no byte: pages already there stay as they are, and a range that is not mapped, or
// not writable, is refused.
void CommitPagesAhead(void* from, uint32_t bytes)
{
    if (!Posix::ProcessHasThreads() || populateRefused.load(std::memory_order_relaxed)) {
        return;
    }
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = (base + page - 1u) & ~(page - 1u);
    const std::uintptr_t end = (base + bytes) & ~(page - 1u);
    if (end <= start) {
        return;
    }
    const int callerErrno = errno;
    if (madvise(static_cast<char*>(from) + (start - base), end - start, kPopulateWrite) != 0 && errno == EINVAL) {
        populateRefused.store(true, std::memory_order_relaxed);
    }
    errno = callerErrno;
}

// The chunk of zone regions mapped ahead of the ones in use, where there is one.
void* TakeRangeToCommitAhead(uint32_t* bytes) { return Posix::TakeChunkToCommit(bytes); }

void ReturnRangeToCommitAhead(void* range) { Posix::ReturnChunkToCommit(range); }

MovableHandle MovableAllocate(uint32_t size) { return Posix::MovableAllocate(size); }

void* MovableLock(MovableHandle object) { return Posix::MovableLock(AsObject(object)); }

MovableHandle MovableFromAddress(const void* address) { return Posix::MovableFromAddress(address); }

void MovableUnlock(MovableHandle object) { Posix::MovableUnlock(AsObject(object)); }

void MovableRelease(MovableHandle object) { Posix::MovableRelease(AsObject(object)); }

MovableHandle MovableReAllocate(MovableHandle object, uint32_t newSize)
{
    return Posix::MovableReAllocate(AsObject(object), newSize);
}

void* MovableGrowInPlace(const void* address, uint32_t newSize) { return Posix::MovableGrowInPlace(address, newSize); }

} // namespace Memory::Platform::Backend
