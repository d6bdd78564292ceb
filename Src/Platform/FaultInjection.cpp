// The platform contract for the internal test build: each call that can fail consults the plan of
// FailPlatformCall before forwarding to the backend.
#include "Platform/FaultInjection.h"

#include "Platform/PlatformMemory.h"

#include <atomic>

namespace Memory::Platform {

namespace {

struct FaultPlan {
    std::atomic<uint32_t> successesLeft{0};
    std::atomic<uint32_t> failuresLeft{0};
    std::atomic<uint64_t> calls{0};
};

constinit FaultPlan plans[static_cast<unsigned>(PlatformCall::Count)];

// True when this call of `kind` must fail. Tests that plan failures run single-threaded; the
// atomics only keep concurrent tests that plan nothing free of races.
bool ShouldFail(PlatformCall kind)
{
    FaultPlan& plan = plans[static_cast<unsigned>(kind)];
    plan.calls.fetch_add(1, std::memory_order_relaxed);
    if (plan.failuresLeft.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    if (plan.successesLeft.load(std::memory_order_relaxed) > 0) {
        plan.successesLeft.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    plan.failuresLeft.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

} // namespace

void FailPlatformCall(PlatformCall kind, uint32_t successes, uint32_t failures)
{
    FaultPlan& plan = plans[static_cast<unsigned>(kind)];
    plan.successesLeft.store(successes, std::memory_order_relaxed);
    plan.failuresLeft.store(failures, std::memory_order_relaxed);
}

void ClearPlatformFaults()
{
    for (FaultPlan& plan : plans) {
        plan.successesLeft.store(0, std::memory_order_relaxed);
        plan.failuresLeft.store(0, std::memory_order_relaxed);
    }
}

uint64_t PlatformCallCount(PlatformCall kind)
{
    return plans[static_cast<unsigned>(kind)].calls.load(std::memory_order_relaxed);
}

HeapHandle PlatformHeapCreate(uint32_t initialCommit, uint32_t maximum)
{
    return ShouldFail(PlatformCall::HeapCreate) ? nullptr : Backend::HeapCreate(initialCommit, maximum);
}

HeapHandle PlatformHeapCreateWithHeader(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize, void** header)
{
    *header = nullptr;
    if (ShouldFail(PlatformCall::HeapCreate)) {
        return nullptr;
    }
    HeapHandle heap = Backend::HeapCreateWithHeader(initialCommit, maximum, headerSize, header);
    // A header refused here leaves its block in the heap, which the caller destroys at once.
    if (heap != nullptr && ShouldFail(PlatformCall::HeapAllocate)) {
        *header = nullptr;
    }
    return heap;
}

HeapHandle PlatformHeapCreateWithHeaderAndBlock(uint32_t initialCommit, uint32_t maximum, uint32_t headerSize,
                                                void** header, uint32_t size, void** block, uint32_t* toClear)
{
    *block = nullptr;
    *toClear = 0;
    HeapHandle heap = PlatformHeapCreateWithHeader(initialCommit, maximum, headerSize, header);
    if (heap != nullptr && *header != nullptr) {
        *block = PlatformHeapAllocateUnclearedAfterHeader(heap, size, toClear);
    }
    return heap;
}

void* PlatformHeapAllocate(HeapHandle heap, uint32_t size, bool zeroFill)
{
    return ShouldFail(PlatformCall::HeapAllocate) ? nullptr : Backend::HeapAllocate(heap, size, zeroFill);
}

void* PlatformHeapAllocateUncleared(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    if (ShouldFail(PlatformCall::HeapAllocate)) {
        *toClear = 0;
        return nullptr;
    }
    return Backend::HeapAllocateUncleared(heap, size, toClear);
}

void* PlatformHeapAllocateUnclearedAfterHeader(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    if (ShouldFail(PlatformCall::HeapAllocate)) {
        *toClear = 0;
        return nullptr;
    }
    return Backend::HeapAllocateUnclearedAfterHeader(heap, size, toClear);
}

void* PlatformHeapReAllocate(HeapHandle heap, void* block, uint32_t newSize)
{
    return ShouldFail(PlatformCall::HeapReAllocate) ? nullptr : Backend::HeapReAllocate(heap, block, newSize);
}

uint32_t PlatformHeapBlockSize(HeapHandle heap, const void* block) { return Backend::HeapBlockSize(heap, block); }

bool PlatformHeapRelease(HeapHandle heap, void* block)
{
    // A refused release leaves the block allocated, as a refusing heap would.
    return ShouldFail(PlatformCall::HeapRelease) ? false : Backend::HeapRelease(heap, block);
}

bool PlatformHeapReleaseSized(HeapHandle heap, void* block, uint32_t* size)
{
    // Counted as the release it is; a refused one still reports the size the heap knows.
    if (ShouldFail(PlatformCall::HeapRelease)) {
        *size = Backend::HeapBlockSize(heap, block);
        return false;
    }
    return Backend::HeapReleaseSized(heap, block, size);
}

bool PlatformHeapReleaseBeforeDestroy(HeapHandle heap, void* block, uint32_t* size)
{
    if (ShouldFail(PlatformCall::HeapRelease)) {
        *size = Backend::HeapBlockSize(heap, block);
        return false;
    }
    return Backend::HeapReleaseBeforeDestroy(heap, block, size);
}

// A question, not a call that can fail: never counted, never failed.
uint32_t PlatformHeapLargestPlaceable(HeapHandle heap, uint32_t limit)
{
    return Backend::HeapLargestPlaceable(heap, limit);
}

bool PlatformHeapPlacementTrusted()
{
    return plans[static_cast<unsigned>(PlatformCall::HeapAllocate)].failuresLeft.load(std::memory_order_relaxed) == 0;
}

void PlatformHeapDestroy(HeapHandle heap) { Backend::HeapDestroy(heap); }

void PlatformHeapDestroyWithHeader(HeapHandle heap, void* header)
{
    // A refused release leaves the header for the destruction to take, as it would any block.
    static_cast<void>(ShouldFail(PlatformCall::HeapRelease));
    Backend::HeapDestroyWithHeader(heap, header);
}

MovableHandle PlatformMovableAllocate(uint32_t size)
{
    return ShouldFail(PlatformCall::MovableAllocate) ? nullptr : Backend::MovableAllocate(size);
}

void* PlatformMovableLock(MovableHandle object)
{
    return ShouldFail(PlatformCall::MovableLock) ? nullptr : Backend::MovableLock(object);
}

MovableHandle PlatformMovableFromAddress(const void* address) { return Backend::MovableFromAddress(address); }

void PlatformMovableUnlock(MovableHandle object) { Backend::MovableUnlock(object); }

void PlatformMovableRelease(MovableHandle object) { Backend::MovableRelease(object); }

MovableHandle PlatformMovableReAllocate(MovableHandle object, uint32_t newSize)
{
    return ShouldFail(PlatformCall::MovableReAllocate) ? nullptr : Backend::MovableReAllocate(object, newSize);
}

void* PlatformMovableGrowInPlace(const void*, uint32_t) { return nullptr; }

} // namespace Memory::Platform
