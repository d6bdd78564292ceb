// SmallBlockAllocator: size classes carved from 64 KiB spans, with a free list per class in each
// thread and one central list per class shared by all threads. Allocate pops from the calling
// thread's list and Dispose pushes onto it, with no lock and no header: Dispose is told the size,
// and so the class. On Linux that pop and push are made inline in the caller (the header has them,
// with the classes and the thread's cache pointer); AllocateCall and DisposeCall here do the rest,
// and the whole of every call elsewhere. A thread's list is refilled from, and drained to, the
// central list in batches under that class's lock, and goes back to it whole when the thread
// ends. Sizes over kLargestClassSize go to the C++ runtime's allocator, as every size does under
// AddressSanitizer (sized deallocation, so that it reports a Dispose whose size differs from the
// one allocated) and in a process running under Valgrind.
#include <halyard/utility/SmallBlockAllocator.h>

#include "CoreHooks.h"
#include "ProcessEnding.h"
#include "SmallBlockAllocatorInternal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

// Valgrind's memcheck watches the C++ runtime's allocator but not blocks carved from our spans: a
// process that runs under it sends every block there, as AddressSanitizer builds do.
#if !defined(_WIN32) && defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HALYARD_ASK_VALGRIND 1
#endif
#endif

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace halyard::utility::SmallBlockAllocator {

#if !defined(_WIN32)
namespace detail {
inline namespace layout1 {
constinit thread_local ThreadCache* tCache = nullptr;
} // namespace layout1
} // namespace detail
#endif

namespace {

using detail::ClassIndex;
using detail::FreeBlock;
using detail::kBatchSizes;
using detail::kClassCount;
using detail::kClassSizes;
using detail::kLargestClassSize;
using detail::ThreadCache;

constexpr std::size_t kSpanBytes = std::size_t{64} * 1024;

// True when every block goes to the C++ runtime's allocator although the classes are compiled in:
// under Valgrind. Asked when a thread would get its cache, so such a process never makes one and
// every call takes the slow side, which forwards.
bool ForwardEveryBlock()
{
#if defined(HALYARD_ASK_VALGRIND)
    static const bool underValgrind = RUNNING_ON_VALGRIND != 0;
    return underValgrind;
#else
    return false;
#endif
}

// The blocks of one class that no thread holds. Invariants under `lock`: every batch on `batches`
// has exactly kBatchSizes[class] blocks; `freeBlocks` counts the blocks on both lists; the span
// bytes from spanCursor to spanEnd have never been handed out.
struct alignas(64) CentralList {
    std::mutex lock;
    FreeBlock* batches = nullptr;
    FreeBlock* loose = nullptr; // blocks left by ending threads, in lists of any length
    uint64_t freeBlocks = 0;
    char* spanCursor = nullptr;
    char* spanEnd = nullptr;
};

// Whether the process has begun to end. Windows ends every other thread first, wherever it is,
// and then gives the ending thread's cache back and runs the modules' static destructors on that
// thread: a central list that an ended thread held then stays held for good, so from then on no
// central list is taken. Blocks given back are left where they lie, and a block asked for is a
// block of its own from the C library, which the process does not outlive. Elsewhere a process
// that exits lets its other threads run on through the exit handlers.
bool CentralListsAbandoned()
{
#if defined(_WIN32)
    return halyard::detail::ProcessEnding();
#else
    return false;
#endif
}

CentralList& Central(unsigned index)
{
    // Never destroyed: blocks may be released by the static destructors of any module.
    static CentralList* const lists = new CentralList[kClassCount];
    return lists[index];
}

// Splices the `count` blocks of the list from `head` onto the central list of class `index`.
void GiveToCentral(unsigned index, FreeBlock* head, uint32_t count)
{
    if (count == 0 || CentralListsAbandoned()) {
        return;
    }
    FreeBlock* tail = head;
    if (count != kBatchSizes[index]) {
        while (tail->next != nullptr) {
            tail = tail->next;
        }
    }
    CentralList& central = Central(index);
    std::lock_guard<std::mutex> guard(central.lock);
    if (count == kBatchSizes[index]) {
        head->nextBatch = central.batches;
        central.batches = head;
    } else {
        tail->next = central.loose;
        central.loose = head;
    }
    central.freeBlocks += count;
}

// Gives every block of a thread's cache to the central lists, at the thread's end.
void FlushCache(ThreadCache& cache)
{
    for (unsigned index = 0; index < kClassCount; ++index) {
        ThreadCache::List& list = cache.lists[index];
        GiveToCentral(index, list.head, list.count);
        list = ThreadCache::List{nullptr, 0};
    }
}

#if !defined(_WIN32)
// A fork made while other threads are inside Allocate or Dispose: the child's one thread must find
// every central list whole and its lock free. Every central lock is taken before the fork, in class
// order (no thread holds two otherwise), and released after it in the parent and the child. The
// caches of the threads that the child does not have stay as they were: their blocks are not
// handed out there again. Registered as this library loads, before the libraries that use it:
// their handlers, registered later, run first at a fork, so that their own locks, under which
// they allocate, are taken before these.
void LockCentralsForFork()
{
    for (unsigned index = 0; index < kClassCount; ++index) {
        Central(index).lock.lock();
    }
}

void UnlockCentralsAfterFork()
{
    for (unsigned index = kClassCount; index-- > 0;) {
        Central(index).lock.unlock();
    }
}

[[gnu::constructor]] void RegisterForkHandlers()
{
    pthread_atfork(&LockCentralsForFork, &UnlockCentralsAfterFork, &UnlockCentralsAfterFork);
}

using detail::tCache;
// Set once the thread's thread-local objects have begun to be destroyed, when tCache turns null
// again. Trivially constructed, in the static TLS block as tCache is.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec"))) constinit thread_local bool tCacheGone = false;
#else
constinit thread_local bool tCacheGone = false;
#endif

struct CacheOwner {
    ThreadCache cache{};
    CacheOwner() = default;
    CacheOwner(const CacheOwner&) = delete;
    CacheOwner& operator=(const CacheOwner&) = delete;
    ~CacheOwner()
    {
        tCache = nullptr;
        tCacheGone = true; // blocks released later by this thread go straight to the central lists
        FlushCache(cache);
    }
};

inline ThreadCache* LoadCache() { return tCache; }

// The calling thread's cache, made on first use; null while the thread is ending.
[[gnu::noinline]] ThreadCache* AttachCache()
{
    if (tCacheGone || ForwardEveryBlock()) {
        return nullptr;
    }
    static thread_local CacheOwner owner;
    tCache = &owner.cache;
    return tCache;
}
#else
// Windows: the toolchain's thread-local objects live in storage that may be freed before their
// destructors run in a DLL, so the cache is a heap block named by a TLS slot, and a fiber-local
// slot with a callback gives it back at the thread's end. The TLS slot outlives that callback and
// then holds kCacheGone, so releases that come later still find their way.
ThreadCache* const kCacheGone = reinterpret_cast<ThreadCache*>(std::uintptr_t{1});

void WINAPI ReturnCacheAtThreadEnd(void* value);

struct CacheSlots {
    DWORD tls = TlsAlloc();
    DWORD fls = FlsAlloc(&ReturnCacheAtThreadEnd);

    CacheSlots() = default;
    CacheSlots(const CacheSlots&) = delete;
    CacheSlots& operator=(const CacheSlots&) = delete;
    // When the library is unloaded while the process goes on, the callback goes with it: freeing
    // the slot gives every thread's cache back now, where the threads' ends would call code that
    // is no longer there. A process that is ending keeps both slots: its threads end with it.
    ~CacheSlots()
    {
        if (!halyard::detail::ProcessEnding()) {
            FlsFree(fls);
            TlsFree(tls);
        }
    }
};
// Made while the DLL loads, before any thread can call in.
const CacheSlots gSlots;

void WINAPI ReturnCacheAtThreadEnd(void* value)
{
    auto* cache = static_cast<ThreadCache*>(value);
    if (cache == nullptr) {
        return;
    }
    TlsSetValue(gSlots.tls, kCacheGone);
    FlushCache(*cache);
    std::free(cache);
}

inline ThreadCache* LoadCache()
{
    auto* cache = static_cast<ThreadCache*>(TlsGetValue(gSlots.tls));
    return cache > kCacheGone ? cache : nullptr;
}

[[gnu::noinline]] ThreadCache* AttachCache()
{
    if (gSlots.tls == TLS_OUT_OF_INDEXES || gSlots.fls == FLS_OUT_OF_INDEXES || TlsGetValue(gSlots.tls) == kCacheGone ||
        ForwardEveryBlock()) {
        return nullptr;
    }
    auto* cache = static_cast<ThreadCache*>(std::calloc(1, sizeof(ThreadCache)));
    if (cache == nullptr) {
        return nullptr;
    }
    if (!FlsSetValue(gSlots.fls, cache) || !TlsSetValue(gSlots.tls, cache)) {
        FlsSetValue(gSlots.fls, nullptr);
        std::free(cache);
        return nullptr;
    }
    return cache;
}
#endif

inline ThreadCache* CurrentCache()
{
    ThreadCache* cache = LoadCache();
    return cache != nullptr ? cache : AttachCache();
}

// Up to `wanted` blocks of class `index` from the central list, linked, their number in `taken`;
// null only when no block can be had. Takes a whole batch when there is one, else loose blocks,
// else carves new ones from the class's span (a new span when it is used up).
FreeBlock* TakeFromCentral(unsigned index, uint32_t wanted, uint32_t& taken)
{
    const std::size_t size = kClassSizes[index];
    if (CentralListsAbandoned()) [[unlikely]] {
        auto* block = static_cast<FreeBlock*>(std::malloc(size));
        if (block != nullptr) {
            block->next = nullptr;
            taken = 1;
        }
        return block;
    }
    CentralList& central = Central(index);
    char* carved = nullptr;
    {
        std::lock_guard<std::mutex> guard(central.lock);
        if (central.batches != nullptr && wanted == kBatchSizes[index]) {
            FreeBlock* batch = central.batches;
            central.batches = batch->nextBatch;
            central.freeBlocks -= wanted;
            taken = wanted;
            return batch;
        }
        if (central.loose != nullptr || central.batches != nullptr) {
            if (central.loose == nullptr) { // a batch, of which fewer blocks are wanted
                central.loose = central.batches;
                central.batches = central.batches->nextBatch;
            }
            FreeBlock* head = central.loose;
            FreeBlock* tail = head;
            taken = 1;
            while (taken < wanted && tail->next != nullptr) {
                tail = tail->next;
                ++taken;
            }
            central.loose = tail->next;
            tail->next = nullptr;
            central.freeBlocks -= taken;
            return head;
        }
        if (static_cast<std::size_t>(central.spanEnd - central.spanCursor) < size) {
            auto* span = static_cast<char*>(std::malloc(kSpanBytes));
            if (span == nullptr) {
                return nullptr;
            }
            central.spanCursor = span; // the tail of the old span, under one block, stays unused
            central.spanEnd = span + kSpanBytes;
        }
        const auto room = static_cast<std::size_t>(central.spanEnd - central.spanCursor) / size;
        taken = static_cast<uint32_t>(room < wanted ? room : wanted);
        carved = central.spanCursor;
        central.spanCursor += taken * size;
    }
    // No other thread can reach the carved bytes, so they are linked outside the lock.
    auto* head = reinterpret_cast<FreeBlock*>(carved);
    for (uint32_t i = 0; i + 1 < taken; ++i) {
        reinterpret_cast<FreeBlock*>(carved + i * size)->next = reinterpret_cast<FreeBlock*>(carved + (i + 1) * size);
    }
    reinterpret_cast<FreeBlock*>(carved + (taken - 1) * size)->next = nullptr;
    return head;
}

[[gnu::noinline]] void* Refill(ThreadCache::List& list, unsigned index)
{
    uint32_t taken = 0;
    FreeBlock* head = TakeFromCentral(index, kBatchSizes[index], taken);
    if (head == nullptr) {
        return nullptr;
    }
    list.head = head->next;
    list.count = taken - 1;
    return head;
}

// Sends the older half of a full list to the central list, keeping the recently freed half.
[[gnu::noinline]] void Drain(ThreadCache::List& list, unsigned index)
{
    const uint32_t batch = kBatchSizes[index];
    FreeBlock* last = list.head;
    for (uint32_t i = 1; i < list.count - batch; ++i) {
        last = last->next;
    }
    FreeBlock* older = last->next;
    last->next = nullptr;
    list.count -= batch;
    GiveToCentral(index, older, batch);
}

// Sized deallocation, so that an ASan build reports a Dispose whose size differs from the one
// allocated.
void ReleaseToRuntime(void* p, unsigned size) noexcept
{
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, static_cast<std::size_t>(size));
#else
    static_cast<void>(size);
    ::operator delete(p);
#endif
}

// The slow side of an allocation from class `index`: the thread has no cache yet or no more, or
// its list for the class is empty.
[[gnu::noinline]] void* AllocateSlowly(unsigned size, unsigned index)
{
    ThreadCache* cache = CurrentCache();
    if (cache == nullptr) {
        if (ForwardEveryBlock()) {
            return ::operator new(static_cast<std::size_t>(size), std::nothrow);
        }
        uint32_t taken = 0;
        return TakeFromCentral(index, 1, taken);
    }
    ThreadCache::List& list = cache->lists[index];
    if (list.head != nullptr) {
        FreeBlock* block = list.head;
        list.head = block->next;
        --list.count;
        return block;
    }
    return Refill(list, index);
}

// The slow side of a release to class `index`: the thread has no cache yet or no more.
[[gnu::noinline]] void DisposeSlowly(void* p, unsigned size, unsigned index)
{
    auto* block = static_cast<FreeBlock*>(p);
    ThreadCache* cache = CurrentCache();
    if (cache == nullptr) {
        if (ForwardEveryBlock()) {
            ReleaseToRuntime(p, size);
            return;
        }
        block->next = nullptr;
        GiveToCentral(index, block, 1);
        return;
    }
    ThreadCache::List& list = cache->lists[index];
    block->next = list.head;
    list.head = block;
    if (++list.count >= 2 * kBatchSizes[index]) {
        Drain(list, index);
    }
}

// The fast paths below are a handful of instructions: a class from a table, the thread's cache
// from a thread-local word, a pop or a push; everything else is called out of line.
inline void* AllocateUnobserved(unsigned size)
{
    if (detail::kClassesInUse && size <= kLargestClassSize) {
        const unsigned index = ClassIndex(size);
        ThreadCache* cache = LoadCache();
        if (cache != nullptr) [[likely]] {
            ThreadCache::List& list = cache->lists[index];
            FreeBlock* block = list.head;
            if (block != nullptr) [[likely]] {
                list.head = block->next;
                --list.count;
                return block;
            }
        }
        return AllocateSlowly(size, index);
    }
    return ::operator new(static_cast<std::size_t>(size), std::nothrow);
}

inline void ReleaseUnobserved(void* p, unsigned size) noexcept
{
    if (detail::kClassesInUse && size <= kLargestClassSize) {
        const unsigned index = ClassIndex(size);
        ThreadCache* cache = LoadCache();
        if (cache != nullptr) [[likely]] {
            ThreadCache::List& list = cache->lists[index];
            auto* block = static_cast<FreeBlock*>(p);
            block->next = list.head;
            list.head = block;
            if (++list.count >= 2 * kBatchSizes[index]) [[unlikely]] {
                Drain(list, index);
            }
            return;
        }
        DisposeSlowly(p, size, index);
        return;
    }
    ReleaseToRuntime(p, size);
}

[[gnu::noinline]] void* AllocateObserved(testing::AllocatorEvents* events, unsigned size)
{
    if (!events->OnAllocate(size)) {
        return nullptr;
    }
    return AllocateUnobserved(size);
}

[[gnu::noinline]] void DisposeObserved(testing::AllocatorEvents* events, void* p, unsigned size)
{
    // The block goes back even when the hook throws, so a failing hook cannot leak it.
    try {
        events->OnDispose(p, size);
    } catch (...) {
        ReleaseUnobserved(p, size);
        throw;
    }
    ReleaseUnobserved(p, size);
}

// Allocate and Dispose in full: a hook sees the call, then the block is had or released by the
// thread's list, the central list or the C++ runtime.
void* AllocateFully(unsigned size)
{
    testing::AllocatorEvents* events = halyard::detail::gAllocatorEvents.load(std::memory_order_relaxed);
    if (events != nullptr) [[unlikely]] {
        return AllocateObserved(events, size);
    }
    return AllocateUnobserved(size);
}

void DisposeFully(void* p, unsigned size)
{
    if (p == nullptr) {
        return;
    }
    testing::AllocatorEvents* events = halyard::detail::gAllocatorEvents.load(std::memory_order_relaxed);
    if (events != nullptr) [[unlikely]] {
        DisposeObserved(events, p, size);
        return;
    }
    ReleaseUnobserved(p, size);
}

} // namespace

#if defined(HALYARD_SMALL_BLOCKS_INLINE)
void* AllocateCall(unsigned size) { return AllocateFully(size); }
void DisposeCall(void* p, unsigned size) { DisposeFully(p, size); }
#else
void* Allocate(unsigned size) { return AllocateFully(size); }
void Dispose(void* p, unsigned size) { DisposeFully(p, size); }
#endif

namespace detail {

unsigned ClassOf(unsigned size) noexcept { return ClassIndex(size); }

unsigned ClassSize(unsigned index) noexcept { return kClassSizes[index]; }

uint32_t ThreadCachedBlocks(unsigned index) noexcept
{
    const ThreadCache* cache = LoadCache();
    return cache == nullptr ? 0 : cache->lists[index].count;
}

uint64_t CentralFreeBlocks(unsigned index) noexcept
{
    CentralList& central = Central(index);
    std::lock_guard<std::mutex> guard(central.lock);
    return central.freeBlocks;
}

} // namespace detail

} // namespace halyard::utility::SmallBlockAllocator
