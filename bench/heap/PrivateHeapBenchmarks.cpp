// Costs of the private heap next to the C allocator, in one run so that ratios hold on a noisy
// machine: allocate/release pairs (with and without zero fill), a mixed-size churn, growth by small
// steps, and the create/destroy of a zone-sized heap.
#include "Platform/Posix/PrivateHeap.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

constexpr uint32_t kZoneMaximum = 261'376;

// Narrows the 64-bit benchmark argument; the sizes registered with Arg below go no higher than
// 8192, so nothing is lost.
uint32_t SizeArg(const benchmark::State& state) { return static_cast<uint32_t>(state.range(0)); }

// A zone heap that already holds a few blocks, as a zone in use does.
PrivateHeap* PopulatedZone(std::vector<void*>& live)
{
    PrivateHeap* heap = PrivateHeapCreate(356, kZoneMaximum);
    for (uint32_t i = 0; i < 32; ++i) {
        // The sizes run from 16 to at most 315 bytes: i = 8 gives 16 + 296 = 312, and i = 9 wraps
        // to 16 + 33 = 49. As 37 and 300 share no factor, all 32 sizes differ.
        live.push_back(PrivateHeapAllocate(heap, 16 + (i * 37u) % 300, true));
    }
    return heap;
}

// Leaves the released pointers in live, so callers use it as their last step. The heap must come
// from PopulatedZone or hold no other block the caller still needs, since it is destroyed here.
void ReleaseAll(PrivateHeap* heap, std::vector<void*>& live)
{
    for (void* block : live) {
        PrivateHeapRelease(heap, block);
    }
    PrivateHeapDestroy(heap);
}

// --- Allocate and release one block ---------------------------------------------------------------

void BM_HeapAllocateReleaseZeroed(benchmark::State& state)
{
    std::vector<void*> live;
    PrivateHeap* heap = PopulatedZone(live);
    const uint32_t size = SizeArg(state);
    for (auto _ : state) {
        // The zero fill happens inside the call, which is why the C counterpart pairs malloc with
        // memset.
        void* block = PrivateHeapAllocate(heap, size, true);
        benchmark::DoNotOptimize(block);
        PrivateHeapRelease(heap, block);
    }
    ReleaseAll(heap, live);
}

void BM_HeapAllocateRelease(benchmark::State& state)
{
    std::vector<void*> live;
    PrivateHeap* heap = PopulatedZone(live);
    const uint32_t size = SizeArg(state);
    for (auto _ : state) {
        void* block = PrivateHeapAllocate(heap, size, false);
        benchmark::DoNotOptimize(block);
        PrivateHeapRelease(heap, block);
    }
    ReleaseAll(heap, live);
}

void BM_MallocMemsetFree(benchmark::State& state)
{
    const uint32_t size = SizeArg(state);
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::memset(block, 0, size);
        // The block is freed at once, so the compiler could drop the memset as a dead store.
        // DoNotOptimize lets the pointer escape and this barrier makes the written bytes count as
        // read, which keeps the fill in the measured time.
        benchmark::ClobberMemory();
        std::free(block);
    }
}

void BM_MallocFree(benchmark::State& state)
{
    const uint32_t size = SizeArg(state);
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}

// Each heap benchmark is followed by its C counterpart with the same sizes, so the rows to compare
// stand next to each other.
BENCHMARK(BM_HeapAllocateReleaseZeroed)->Arg(16)->Arg(100)->Arg(1000)->Arg(8192);
BENCHMARK(BM_MallocMemsetFree)->Arg(16)->Arg(100)->Arg(1000)->Arg(8192);
BENCHMARK(BM_HeapAllocateRelease)->Arg(16)->Arg(100)->Arg(1000)->Arg(8192);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(100)->Arg(1000)->Arg(8192);

// --- Mixed sizes: replace a random one of 512 live blocks ----------------------------------------

constexpr uint32_t kChurnSlots = 512;

// The fixed seed gives both churn benchmarks the same sizes, drawn before timing starts. About one
// in four is taken from 0 to 1999 and the rest from 0 to 199, a mean near 325 bytes; a size of 0
// can occur.
std::vector<uint32_t> ChurnSizes()
{
    std::mt19937 random(7);
    std::vector<uint32_t> sizes(4096);
    for (uint32_t& size : sizes) {
        size = static_cast<uint32_t>(random() % 4 == 0 ? random() % 2000 : random() % 200);
    }
    return sizes;
}

void BM_HeapChurnZeroed(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = ChurnSizes();
    PrivateHeap* heap = PrivateHeapCreate(0, kHeapLargestMaximum);
    std::vector<void*> slots(kChurnSlots, nullptr);
    uint32_t i = 0;
    for (auto _ : state) {
        // The multiplier is odd and 512 is a power of two, so 512 consecutive values of i reach
        // each slot exactly once: 0, 433, 354, 275 and so on. Once the slots are full, a block
        // therefore lives for exactly 512 iterations.
        void*& slot = slots[(i * 2654435761u) % kChurnSlots];
        PrivateHeapRelease(heap, slot);
        // 4096 is a multiple of 512, so each slot cycles through the same eight sizes and the
        // whole pattern repeats every 4096 iterations.
        slot = PrivateHeapAllocate(heap, sizes[i % sizes.size()], true);
        benchmark::DoNotOptimize(slot);
        ++i;
    }
    // Blocks still held in slots are not released one by one first, unlike in the malloc version.
    PrivateHeapDestroy(heap);
}

void BM_MallocChurnZeroed(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = ChurnSizes();
    std::vector<void*> slots(kChurnSlots, nullptr);
    uint32_t i = 0;
    for (auto _ : state) {
        void*& slot = slots[(i * 2654435761u) % kChurnSlots];
        // During the first 512 iterations the slot is still null, which free accepts.
        std::free(slot);
        const uint32_t size = sizes[i % sizes.size()];
        slot = std::malloc(size);
        benchmark::DoNotOptimize(slot);
        std::memset(slot, 0, size);
        benchmark::ClobberMemory();
        ++i;
    }
    for (void* slot : slots) {
        std::free(slot);
    }
}

BENCHMARK(BM_HeapChurnZeroed);
BENCHMARK(BM_MallocChurnZeroed);

// --- Growth by one 4-byte item per call, from 4 to 4096 bytes -----------------------------------

void BM_HeapGrowBySmallSteps(benchmark::State& state)
{
    std::vector<void*> live;
    PrivateHeap* heap = PopulatedZone(live);
    const bool interleaved = state.range(0) != 0; // another small block placed after every step
    std::vector<void*> others;
    for (auto _ : state) {
        auto* array = static_cast<uint32_t*>(PrivateHeapAllocate(heap, 4, false));
        // On entry the array has room for count items. Each pass fills the last one and then grows
        // by one: count = 1 goes from 4 to 8 bytes, count = 1023 from 4092 to 4096, making 1023
        // resizes.
        for (uint32_t count = 1; count < 1024; ++count) {
            array[count - 1] = count;
            array = static_cast<uint32_t*>(PrivateHeapReAllocate(heap, array, (count + 1) * 4));
            // Holds for every eighth step, 8 to 1016, so 127 blocks of 24 bytes per iteration.
            // They can take the space behind the array and so hinder growth in place.
            if (interleaved && count % 8 == 0) {
                others.push_back(PrivateHeapAllocate(heap, 24, false));
            }
        }
        benchmark::DoNotOptimize(array);
        PrivateHeapRelease(heap, array);
        for (void* other : others) {
            PrivateHeapRelease(heap, other);
        }
        // Keeps the vector's capacity, so later iterations don't pay for growing it again.
        others.clear();
    }
    // Counts resizes, so the reported rate is per growth step rather than per finished array.
    state.SetItemsProcessed(state.iterations() * 1023);
    ReleaseAll(heap, live);
}

void BM_ReallocGrowBySmallSteps(benchmark::State& state)
{
    const bool interleaved = state.range(0) != 0;
    std::vector<void*> others;
    for (auto _ : state) {
        auto* array = static_cast<uint32_t*>(std::malloc(4));
        for (uint32_t count = 1; count < 1024; ++count) {
            array[count - 1] = count;
            array = static_cast<uint32_t*>(std::realloc(array, (count + 1) * 4));
            if (interleaved && count % 8 == 0) {
                others.push_back(std::malloc(24));
            }
        }
        benchmark::DoNotOptimize(array);
        std::free(array);
        for (void* other : others) {
            std::free(other);
        }
        others.clear();
    }
    state.SetItemsProcessed(state.iterations() * 1023);
}

// Argument 0 grows the array alone, 1 with the small blocks in between.
BENCHMARK(BM_HeapGrowBySmallSteps)->Arg(0)->Arg(1);
BENCHMARK(BM_ReallocGrowBySmallSteps)->Arg(0)->Arg(1);

// --- A zone's life: create, one zeroed block, release, destroy --------------------------------

void BM_HeapCreateDestroyZone(benchmark::State& state)
{
    for (auto _ : state) {
        // The same initial size, 356, and maximum as in PopulatedZone, but here the heap starts
        // empty in every iteration.
        PrivateHeap* heap = PrivateHeapCreate(100 + 256, kZoneMaximum);
        void* header = PrivateHeapAllocate(heap, 40, false);
        void* block = PrivateHeapAllocate(heap, 100, true);
        benchmark::DoNotOptimize(block);
        PrivateHeapRelease(heap, block);
        // Both blocks go back before the destroy, so the heap is destroyed with neither of them
        // outstanding.
        PrivateHeapRelease(heap, header);
        PrivateHeapDestroy(heap);
    }
}

// What the cache saves: a fresh mapping for every zone, first page touched.
void BM_SystemMapTouchUnmap(benchmark::State& state)
{
    for (auto _ : state) {
        void* region = mmap(nullptr, 256 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // An anonymous mapping gets its pages on first access, so without this write the page
        // fault would be missing from the cost. The volatile access keeps the compiler from
        // removing it.
        static_cast<volatile char*>(region)[0] = 1;
        munmap(region, 256 * 1024);
    }
}

BENCHMARK(BM_HeapCreateDestroyZone);
BENCHMARK(BM_SystemMapTouchUnmap);

} // namespace
