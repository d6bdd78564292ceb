// The exported handle and pointer operations as a caller sees them: create/dispose pairs in a zone
// and in movable memory, the single-handle loop that creates and destroys a zone every time,
// growth in place, item appends, pointer blocks; malloc/free of the same sizes for scale.
#include <Memory.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One handle made and disposed of in a loop: its zone is created and destroyed every time.
void BM_NewDisposeLoneHandle(benchmark::State& state)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        Handle h = MxNewHandle(size);
        benchmark::DoNotOptimize(h);
        MxDisposeHandle(h);
    }
}
BENCHMARK(BM_NewDisposeLoneHandle)->Arg(100)->Arg(8192)->Arg(20000);

// Create/dispose while other handles keep the zone alive: the steady state of a busy host.
void BM_NewDisposeInLiveZone(benchmark::State& state)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<Handle> keep;
    for (int i = 0; i < 64; ++i) {
        keep.push_back(MxNewHandle(64));
    }
    for (auto _ : state) {
        Handle h = MxNewHandle(size);
        benchmark::DoNotOptimize(h);
        MxDisposeHandle(h);
    }
    for (Handle h : keep) {
        MxDisposeHandle(h);
    }
}
BENCHMARK(BM_NewDisposeInLiveZone)->Arg(16)->Arg(100)->Arg(1000);

void BM_MallocMemsetFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        std::memset(p, 0, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocMemsetFree)->Arg(16)->Arg(100)->Arg(1000)->Arg(8192)->Arg(20000);

// Growth by small steps, as a caller appending to a buffer does.
void BM_GrowHandleBy16(benchmark::State& state)
{
    for (auto _ : state) {
        Handle h = MxNewHandle(16);
        for (uint32_t size = 32; size <= 4096; size += 16) {
            MxSetHandleSize(h, size);
        }
        MxDisposeHandle(h);
    }
    state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_GrowHandleBy16);

// Appending items one by one: one resize per item.
void BM_AppendItems(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Handle h = MxNewHandle(0);
        for (int32_t i = 0; i < count; ++i) {
            InsertHandItem(-1, h, static_cast<int16_t>(sizeof i), &i);
        }
        MxDisposeHandle(h);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AppendItems)->Arg(256)->Arg(2048);

void BM_PointerBlock(benchmark::State& state)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        void* p = MxNewPtr(size);
        benchmark::DoNotOptimize(p);
        MxDisposePtr(p);
    }
}
BENCHMARK(BM_PointerBlock)->Arg(16)->Arg(100);

} // namespace

BENCHMARK_MAIN();
