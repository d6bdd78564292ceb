// Costs of the movable-memory service next to the C allocator, in one run so that ratios hold on a
// noisy machine: create/dispose with a few large objects alive, and one object grown by 1 KiB
// steps to 1 MiB. Each new object has its first and last byte written, as a caller filling it would
// touch its pages.
#include "Platform/Posix/MovableMemory.h"
#include "Platform/Posix/MovableMemoryRegions.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

constexpr uint32_t kLiveObjects = 16;

// A fixed, seeded sequence of log-uniform sizes in [low, high], shared by both sides of a
// comparison: as many objects between 64 KiB and 128 KiB as between 2 MiB and 4 MiB.
std::vector<uint32_t> SizeSequence(uint32_t low, uint32_t high)
{
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> pick(std::log(low), std::log(high));
    std::vector<uint32_t> sizes(4096);
    for (uint32_t& size : sizes) {
        size = static_cast<uint32_t>(std::exp(pick(random)));
    }
    return sizes;
}

// System calls per iteration, from the region counters, so a run shows whether the cache works.
class SystemCallCounters {
public:
    SystemCallCounters() : before_(RegionStatistics()) {}
    void Report(benchmark::State& state) const
    {
        const RegionStats after = RegionStatistics();
        const auto perIteration = [&](uint64_t a, uint64_t b) {
            return benchmark::Counter(static_cast<double>(a - b), benchmark::Counter::kAvgIterations);
        };
        state.counters["maps"] = perIteration(after.mapped, before_.mapped);
        state.counters["unmaps"] = perIteration(after.unmapped, before_.unmapped);
        state.counters["remaps"] = perIteration(after.remapped, before_.remapped);
        state.counters["purges"] = perIteration(after.purged, before_.purged);
    }

private:
    RegionStats before_;
};

void Touch(void* data, uint32_t size)
{
    auto* bytes = static_cast<volatile char*>(data);
    bytes[0] = 1;
    bytes[size - 1] = 2;
}

// --- Create and dispose with 16 objects alive ------------------------------------------------------

void BM_MovableCreateDispose(benchmark::State& state)
{
    const std::vector<uint32_t> sizes =
        SizeSequence(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    std::vector<MovableObject*> live(kLiveObjects, nullptr);
    std::size_t next = 0;
    const SystemCallCounters counters;
    for (auto _ : state) {
        MovableObject*& slot = live[next % kLiveObjects];
        MovableRelease(slot);
        const uint32_t size = sizes[next % sizes.size()];
        slot = MovableAllocate(size);
        Touch(MovableLock(slot), size);
        ++next;
    }
    counters.Report(state);
    for (MovableObject* object : live) {
        MovableRelease(object);
    }
}
BENCHMARK(BM_MovableCreateDispose)->Args({65536, 4 << 20})->Args({8193, 65536});

void BM_MallocCreateFree(benchmark::State& state)
{
    const std::vector<uint32_t> sizes =
        SizeSequence(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    std::vector<void*> live(kLiveObjects, nullptr);
    std::size_t next = 0;
    for (auto _ : state) {
        void*& slot = live[next % kLiveObjects];
        std::free(slot);
        const uint32_t size = sizes[next % sizes.size()];
        slot = std::malloc(size);
        Touch(slot, size);
        ++next;
    }
    for (void* block : live) {
        std::free(block);
    }
}
BENCHMARK(BM_MallocCreateFree)->Args({65536, 4 << 20})->Args({8193, 65536});

// --- One object grown by 1 KiB steps to 1 MiB ------------------------------------------------------

constexpr uint32_t kGrowthStart = 8192;
constexpr uint32_t kGrowthStep = 1024;
constexpr uint32_t kGrowthEnd = 1u << 20;
constexpr int64_t kGrowthSteps = (kGrowthEnd - kGrowthStart) / kGrowthStep;

void BM_MovableGrowBy1KiB(benchmark::State& state)
{
    const SystemCallCounters counters;
    for (auto _ : state) {
        MovableObject* object = MovableAllocate(kGrowthStart);
        for (uint32_t size = kGrowthStart + kGrowthStep; size <= kGrowthEnd; size += kGrowthStep) {
            MovableReAllocate(object, size);
            Touch(MovableLock(object), size);
        }
        MovableRelease(object);
    }
    counters.Report(state);
    state.SetItemsProcessed(state.iterations() * kGrowthSteps);
}
BENCHMARK(BM_MovableGrowBy1KiB);

void BM_ReallocGrowBy1KiB(benchmark::State& state)
{
    for (auto _ : state) {
        void* block = std::malloc(kGrowthStart);
        for (uint32_t size = kGrowthStart + kGrowthStep; size <= kGrowthEnd; size += kGrowthStep) {
            block = std::realloc(block, size);
            Touch(block, size);
        }
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * kGrowthSteps);
}
BENCHMARK(BM_ReallocGrowBy1KiB);

} // namespace
