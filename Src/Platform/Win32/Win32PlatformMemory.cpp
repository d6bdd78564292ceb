// The Win32 backend of the platform-memory contract: private heaps are the system's own heaps
// created without serialisation and with a fixed maximum, movable objects are GMEM_MOVEABLE global
// memory. Each function is one system call with the arguments handle storage relies on.
#include "Platform/PlatformMemory.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>

namespace Memory::Platform::Backend {

namespace {

// Handle storage serialises every call on a heap under ModuleLock, so no heap call locks.
constexpr DWORD kNoSerialize = HEAP_NO_SERIALIZE;

HANDLE AsHeap(HeapHandle heap) { return static_cast<HANDLE>(heap); }
HGLOBAL AsObject(MovableHandle object) { return static_cast<HGLOBAL>(object); }

} // namespace

HeapHandle HeapCreate(uint32_t initialCommit, uint32_t maximum)
{
    // A nonzero maximum makes the heap fixed: it never grows past it and refuses what does not fit.
    return ::HeapCreate(kNoSerialize, initialCommit, maximum);
}

HeapHandle HeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header)
{
    HeapHandle heap = HeapCreate(initialCommit, maximum);
    *header = heap != nullptr ? HeapAllocate(heap, headerSize, false) : nullptr;
    return heap;
}

void* HeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill)
{
    const DWORD flags = zeroFill ? kNoSerialize | HEAP_ZERO_MEMORY : kNoSerialize;
    return ::HeapAlloc(AsHeap(heap), flags, size);
}

// The system zeroes the block in the call (it does not say which bytes are already zero), so
// nothing is left to the caller.
void* HeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    *toClear = 0;
    return HeapAllocate(heap, size, true);
}

void* HeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return HeapAllocateUncleared(heap, size, toClear);
}

HeapHandle HeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header,
                                        uint32_t size, void** block, uint32_t* toClear)
{
    *block = nullptr;
    *toClear = 0;
    HeapHandle heap = HeapCreateWithHeader(initialCommit, maximum, headerSize, header);
    if (heap != nullptr && *header != nullptr) {
        *block = HeapAllocateUnclearedAfterHeader(heap, size, toClear);
    }
    return heap;
}

void* HeapReAllocate(HeapHandle heap, void* block, uint32_t newSize)
{
    // Without HEAP_ZERO_MEMORY the added part is left as it is; without HEAP_REALLOC_IN_PLACE_ONLY
    // the block may move. On failure the old block stays valid.
    return ::HeapReAlloc(AsHeap(heap), kNoSerialize, block, newSize);
}

uint32_t HeapBlockSize(HeapHandle heap, const void* block)
{
    // Heap blocks are bounded by the heap's 32-bit maximum, so the size fits; a failure gives
    // (SIZE_T)-1, which narrows to UINT32_MAX on every target.
    return static_cast<uint32_t>(::HeapSize(AsHeap(heap), kNoSerialize, block));
}

bool HeapRelease(HeapHandle heap, void* block) { return ::HeapFree(AsHeap(heap), kNoSerialize, block) != FALSE; }

bool HeapReleaseSized(HeapHandle heap, void* block, uint32_t* size)
{
    // The system's heap answers the two questions in two calls.
    *size = HeapBlockSize(heap, block);
    return HeapRelease(heap, block);
}

bool HeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size)
{
    return HeapReleaseSized(heap, block, size);
}

// The system's heap does not tell what it could place, so every request is tried.
uint32_t HeapLargestPlaceable(HeapHandle, uint32_t) { return kPlaceableUnknown; }

void HeapDestroy(HeapHandle heap) { ::HeapDestroy(AsHeap(heap)); }

void HeapDestroyWithHeader(HeapHandle heap, void* header)
{
    static_cast<void>(HeapRelease(heap, header));
    HeapDestroy(heap);
}

// The system heap commits its pages itself (kHeapCommitsOnTouch is false): nothing to do.
void CommitPagesAhead(void*, uint32_t) {}

// Nor does it map memory ahead of its heaps.
void* TakeRangeToCommitAhead(uint32_t* bytes)
{
    *bytes = 0;
    return nullptr;
}

void ReturnRangeToCommitAhead(void*) {}

MovableHandle MovableAllocate(uint32_t size) { return ::GlobalAlloc(GMEM_MOVEABLE, size); }

void* MovableLock(MovableHandle object) { return ::GlobalLock(AsObject(object)); }

MovableHandle MovableFromAddress(const void* address) { return ::GlobalHandle(address); }

void MovableUnlock(MovableHandle object)
{
    // The result tells whether the object is still locked, which nothing here needs.
    ::GlobalUnlock(AsObject(object));
}

void MovableRelease(MovableHandle object)
{
    // The result is not consulted: a refused release has nothing left to undo.
    ::GlobalFree(AsObject(object));
}

MovableHandle MovableReAllocate(MovableHandle object, uint32_t newSize)
{
    // GMEM_MOVEABLE lets the object move even while it is locked; null leaves the old one intact.
    return ::GlobalReAlloc(AsObject(object), newSize, GMEM_MOVEABLE);
}

// The system resizes in one call already: every growth goes through the three calls.
void* MovableGrowInPlace(const void*, uint32_t) { return nullptr; }

} // namespace Memory::Platform::Backend
