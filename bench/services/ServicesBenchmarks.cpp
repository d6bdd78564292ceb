// Benchmarks of the stand-in host services: IsValidAddress on readable and unmapped memory (with
// each readability probe on POSIX), a Lock/Unlock pair, and Allocate/Dispose of pointer blocks.
#include <Plinth/IsValidAddress.h>
#include <halyard/threads/RecursiveMutex.h>
#include <halyard/utility/SmallBlockAllocator.h>

#if !defined(_WIN32)
#  include "posix/ReadProbes.h"

#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

#if !defined(_WIN32)
// A page that is reserved and then unmapped again: its address stays unmapped while nothing else
// maps memory, which holds within one benchmark run.
const void* UnmappedAddress()
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, page);
    return p;
}

// Argument 0: the automatic probe (process_vm_readv where allowed); 1: the forced pipe probe.
void SelectProbe(const benchmark::State& state)
{
    Plinth::detail::ForcePipeProbe(state.range(0) == 1);
}
#else
const void* UnmappedAddress()
{
    return reinterpret_cast<const void*>(std::uintptr_t{0x10000});
}

void SelectProbe(const benchmark::State&) {}
#endif

void BM_IsValidAddressReadable(benchmark::State& state)
{
    SelectProbe(state);
    static const int readable = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Plinth::IsValidAddress(&readable, false));
    }
}
BENCHMARK(BM_IsValidAddressReadable)->ArgName("pipe")->Arg(0)->Arg(1);

void BM_IsValidAddressUnmapped(benchmark::State& state)
{
    SelectProbe(state);
    const void* unmapped = UnmappedAddress();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Plinth::IsValidAddress(unmapped, false));
    }
}
BENCHMARK(BM_IsValidAddressUnmapped)->ArgName("pipe")->Arg(0)->Arg(1);

void BM_LockUnlock(benchmark::State& state)
{
    static const halyard::threads::RecursiveMutex mutex;
    for (auto _ : state) {
        mutex.Lock("BM_LockUnlock");
        mutex.Unlock();
    }
}
BENCHMARK(BM_LockUnlock)->Threads(1)->Threads(4);

void BM_AllocateDispose(benchmark::State& state)
{
    const auto size = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        void* block = halyard::utility::SmallBlockAllocator::Allocate(size);
        benchmark::DoNotOptimize(block);
        halyard::utility::SmallBlockAllocator::Dispose(block, size);
    }
}
BENCHMARK(BM_AllocateDispose)->ArgName("bytes")->Arg(16)->Arg(104)->ThreadRange(1, 4);

} // namespace

BENCHMARK_MAIN();
