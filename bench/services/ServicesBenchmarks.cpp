// Benchmarks of the stand-in host services: IsValidAddress on readable and unmapped memory (with
// each readability probe on POSIX), Lock/Unlock pairs of the module lock beside the standard
// mutexes (uncontended, recursive, contended), and Allocate/Dispose of pointer blocks, alone and
// as a churn of 10,000 live blocks beside malloc/free doing the same.
#include <Plinth/IsValidAddress.h>
#include <halyard/threads/RecursiveMutex.h>
#include <halyard/utility/SmallBlockAllocator.h>

#if !defined(_WIN32)
#include "posix/ReadProbes.h"

#include <sys/mman.h>
#include <unistd.h>
#endif

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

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
void SelectProbe(const benchmark::State& state) { Plinth::detail::ForcePipeProbe(state.range(0) == 1); }
#else
const void* UnmappedAddress() { return reinterpret_cast<const void*>(std::uintptr_t{0x10000}); }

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

// The module lock beside the standard mutexes, behind one interface so that each benchmark runs the
// same loop over all three.
class HalyardLock {
public:
    void lock() { mutex_.Lock("ServicesBenchmarks"); }
    void unlock() { mutex_.Unlock(); }

private:
    halyard::threads::RecursiveMutex mutex_;
};

// A lock and the data it guards, each on a cache line of its own, as a module keeps its lock apart
// from its state: the benchmarks then measure the lock, not false sharing with whatever the linker
// places beside it, nor spinning waiters slowing the owner's writes to the guarded data.
template <typename Lock>
struct Guarded {
    alignas(64) Lock lock;
    alignas(64) std::uint64_t counter = 0;
};

template <typename Lock>
Guarded<Lock>& SharedGuarded()
{
    static Guarded<Lock> guarded;
    return guarded;
}

// An uncontended pair, on each thread its own lock: the fast path alone.
template <typename Lock>
void BM_LockPair(benchmark::State& state)
{
    Guarded<Lock> guarded;
    for (auto _ : state) {
        guarded.lock.lock();
        ++guarded.counter;
        guarded.lock.unlock();
    }
    benchmark::DoNotOptimize(guarded.counter);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LockPair, HalyardLock);
BENCHMARK_TEMPLATE(BM_LockPair, std::recursive_mutex);
BENCHMARK_TEMPLATE(BM_LockPair, std::mutex);

// A pair taken while the thread already owns the lock once: the recursion path.
template <typename Lock>
void BM_RecursivePair(benchmark::State& state)
{
    Guarded<Lock> guarded;
    guarded.lock.lock();
    for (auto _ : state) {
        guarded.lock.lock();
        ++guarded.counter;
        guarded.lock.unlock();
    }
    guarded.lock.unlock();
    benchmark::DoNotOptimize(guarded.counter);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_RecursivePair, HalyardLock);
BENCHMARK_TEMPLATE(BM_RecursivePair, std::recursive_mutex);

// `steps` dependent multiply-adds on `value`: a stretch of work of a known length that the compiler
// cannot fold away.
std::uint64_t Work(std::uint64_t value, std::int64_t steps)
{
    for (std::int64_t i = 0; i < steps; ++i) {
        value = value * 6364136223846793005u + 1442695040888963407u;
    }
    return value;
}

// All threads share one lock. Argument "inside" is the length of the critical section (steps on the
// guarded counter), "outside" the private work of a thread between two pairs. items_per_second is
// the throughput of pairs over all threads, and the time is the wall time per pair; run it on at
// least as many CPUs as threads.
template <typename Lock>
void BM_ContendedPair(benchmark::State& state)
{
    Guarded<Lock>& guarded = SharedGuarded<Lock>();
    const std::int64_t inside = state.range(0);
    const std::int64_t outside = state.range(1);
    std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        guarded.lock.lock();
        guarded.counter = Work(guarded.counter, inside);
        guarded.lock.unlock();
        seed = Work(seed, outside);
    }
    benchmark::DoNotOptimize(seed);
    state.SetItemsProcessed(state.iterations());
}
#define CONTENDED_PAIR(Lock)                                                                                           \
    BENCHMARK_TEMPLATE(BM_ContendedPair, Lock)                                                                         \
        ->ArgNames({"inside", "outside"})                                                                              \
        ->Args({1, 0})                                                                                                 \
        ->Args({100, 400})                                                                                             \
        ->Threads(2)                                                                                                   \
        ->Threads(4)                                                                                                   \
        ->Threads(8)                                                                                                   \
        ->UseRealTime()
CONTENDED_PAIR(HalyardLock);
CONTENDED_PAIR(std::recursive_mutex);
CONTENDED_PAIR(std::mutex);
#undef CONTENDED_PAIR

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

// 10,000 live blocks of log-uniform sizes 20..1028 (pointer blocks of 16..1024 bytes and their
// prefix), one replaced at random per iteration, each written at both ends; malloc/free of the
// same sequence for scale. Every thread has a working set of its own.
constexpr std::size_t kChurnLive = 10000;

struct ChurnSequence {
    ChurnSequence()
    {
        std::mt19937 random(4242);
        std::uniform_real_distribution<double> size(std::log(20.0), std::log(1028.0));
        std::uniform_int_distribution<std::size_t> slot(0, kChurnLive - 1);
        for (std::size_t i = 0; i < kSteps; ++i) {
            sizes[i] = static_cast<unsigned>(std::exp(size(random)));
            slots[i] = slot(random);
        }
    }
    static constexpr std::size_t kSteps = 1 << 16;
    unsigned sizes[kSteps];
    std::size_t slots[kSteps];
};

const ChurnSequence& Churn()
{
    static const ChurnSequence* sequence = new ChurnSequence;
    return *sequence;
}

void Touch(void* block, unsigned size)
{
    auto* bytes = static_cast<volatile char*>(block);
    bytes[0] = 1;
    bytes[size - 1] = 2;
}

void BM_PointerBlockChurn(benchmark::State& state)
{
    namespace Allocator = halyard::utility::SmallBlockAllocator;
    const ChurnSequence& churn = Churn();
    std::vector<std::pair<void*, unsigned>> live(kChurnLive);
    for (std::size_t i = 0; i < kChurnLive; ++i) {
        const unsigned size = churn.sizes[(i * 7) % ChurnSequence::kSteps];
        live[i] = {Allocator::Allocate(size), size};
    }
    std::size_t step = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        const std::size_t at = step % ChurnSequence::kSteps;
        auto& [block, size] = live[churn.slots[at]];
        Allocator::Dispose(block, size);
        size = churn.sizes[at];
        block = Allocator::Allocate(size);
        Touch(block, size);
        ++step;
    }
    for (auto& [block, size] : live) {
        Allocator::Dispose(block, size);
    }
}
BENCHMARK(BM_PointerBlockChurn)->ThreadRange(1, 8)->UseRealTime();

void BM_MallocChurn(benchmark::State& state)
{
    const ChurnSequence& churn = Churn();
    std::vector<std::pair<void*, unsigned>> live(kChurnLive);
    for (std::size_t i = 0; i < kChurnLive; ++i) {
        const unsigned size = churn.sizes[(i * 7) % ChurnSequence::kSteps];
        live[i] = {std::malloc(size), size};
    }
    std::size_t step = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        const std::size_t at = step % ChurnSequence::kSteps;
        auto& [block, size] = live[churn.slots[at]];
        std::free(block);
        size = churn.sizes[at];
        block = std::malloc(size);
        Touch(block, size);
        ++step;
    }
    for (auto& [block, size] : live) {
        std::free(block);
    }
}
BENCHMARK(BM_MallocChurn)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
