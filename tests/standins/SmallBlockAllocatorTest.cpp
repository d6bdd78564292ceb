// Tests of halyard::utility::SmallBlockAllocator: usable blocks of every size asked, no block
// handed out twice under concurrency, the allocator hooks, and (ASan builds) the size check; the
// size classes at their boundaries, blocks released on other threads than their maker's, a
// thread's cache going back at its end, and null on exhaustion.
#include <halyard/testing/CoreTestHooks.h>
#include <halyard/utility/SmallBlockAllocator.h>

#include <gtest/gtest.h>

#include "SmallBlockAllocatorInternal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDINS_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define STANDINS_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STANDINS_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define STANDINS_TEST_ASAN 1
#endif

namespace {

namespace Allocator = halyard::utility::SmallBlockAllocator;

TEST(SmallBlockAllocator, GivesAlignedWritableBlocksOfTheSizeAsked)
{
    const unsigned sizes[] = {1, 4, 5, 16, 104, 4100, 65536, 1u << 20};
    std::vector<std::pair<unsigned char*, unsigned>> blocks;
    for (const unsigned size : sizes) {
        auto* block = static_cast<unsigned char*>(Allocator::Allocate(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u) << size;
        std::memset(block, static_cast<int>(size & 0xFF), size);
        blocks.emplace_back(block, size);
    }
    // Every block keeps its own bytes: none overlaps another.
    for (const auto& [block, size] : blocks) {
        for (unsigned i = 0; i < size; ++i) {
            ASSERT_EQ(block[i], static_cast<unsigned char>(size & 0xFF)) << size << " at " << i;
        }
        Allocator::Dispose(block, size);
    }
}

TEST(SmallBlockAllocator, ServesManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    constexpr unsigned kSlots = 64;
    constexpr unsigned kSizes[] = {4, 16, 20, 104, 260, 1028};
    std::atomic<int> corrupted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            struct Slot {
                unsigned char* block = nullptr;
                unsigned size = 0;
                unsigned char fill = 0;
            };
            std::vector<Slot> slots(kSlots);
            for (int i = 0; i < kRounds; ++i) {
                Slot& slot = slots[static_cast<unsigned>(i) % kSlots];
                if (slot.block != nullptr) {
                    // A block handed to two owners at once would carry the other owner's fill.
                    for (unsigned b = 0; b < slot.size; ++b) {
                        if (slot.block[b] != slot.fill) {
                            ++corrupted;
                            break;
                        }
                    }
                    Allocator::Dispose(slot.block, slot.size);
                }
                slot.size = kSizes[static_cast<unsigned>(i + t) % std::size(kSizes)];
                slot.fill = static_cast<unsigned char>(t * 31 + i);
                slot.block = static_cast<unsigned char*>(Allocator::Allocate(slot.size));
                if (slot.block == nullptr) {
                    ++refused;
                    continue;
                }
                std::memset(slot.block, slot.fill, slot.size);
            }
            for (const Slot& slot : slots) {
                Allocator::Dispose(slot.block, slot.size);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

TEST(SmallBlockAllocator, IgnoresDisposeOfNull)
{
    struct CountingEvents : halyard::testing::AllocatorEvents {
        bool OnAllocate(unsigned) override { return true; }
        void OnDispose(void*, unsigned) override { ++disposals; }
        int disposals = 0;
    } counting;
    halyard::testing::SetAllocatorEvents(&counting);
    Allocator::Dispose(nullptr, 16);
    halyard::testing::SetAllocatorEvents(nullptr);
    EXPECT_EQ(counting.disposals, 0);
}

// Resets the process-wide allocator hook whatever a test does.
class AllocatorHooks : public ::testing::Test {
protected:
    void TearDown() override { halyard::testing::SetAllocatorEvents(nullptr); }
};

struct HookFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refuses or throws on chosen calls, and records what it was shown.
class ScriptedEvents : public halyard::testing::AllocatorEvents {
public:
    enum class Answer { Allow, Refuse, Throw };

    bool OnAllocate(unsigned size) override
    {
        allocated.push_back(size);
        switch (nextAllocate) {
        case Answer::Refuse:
            return false;
        case Answer::Throw:
            throw HookFailure("allocation refused");
        case Answer::Allow:
            break;
        }
        return true;
    }
    void OnDispose(void* p, unsigned size) override
    {
        disposed.emplace_back(p, size);
        // The block must still be intact: the hook runs before it is released.
        const auto* bytes = static_cast<const unsigned char*>(p);
        for (unsigned i = 0; i < size; ++i) {
            if (bytes[i] != 0xA5) {
                ++damagedOnDispose;
                break;
            }
        }
        if (throwOnDispose) {
            throw HookFailure("dispose refused");
        }
    }

    Answer nextAllocate = Answer::Allow;
    bool throwOnDispose = false;
    std::vector<unsigned> allocated;
    std::vector<std::pair<void*, unsigned>> disposed;
    int damagedOnDispose = 0;
};

TEST_F(AllocatorHooks, SeeEachSizeAndEachBlockBeforeItIsReleased)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    const unsigned sizes[] = {4, 104, 4100};
    for (const unsigned size : sizes) {
        void* block = Allocator::Allocate(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, size);
        Allocator::Dispose(block, size);
        ASSERT_FALSE(script.disposed.empty());
        EXPECT_EQ(script.disposed.back(), std::make_pair(block, size));
    }
    EXPECT_EQ(script.allocated, std::vector<unsigned>(std::begin(sizes), std::end(sizes)));
    EXPECT_EQ(script.damagedOnDispose, 0);
}

TEST_F(AllocatorHooks, RefusalGivesNullAndAllocatesNothing)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    script.nextAllocate = ScriptedEvents::Answer::Refuse;
    EXPECT_EQ(Allocator::Allocate(104), nullptr);
    script.nextAllocate = ScriptedEvents::Answer::Allow;
    void* block = Allocator::Allocate(16);
    EXPECT_NE(block, nullptr);
    std::memset(block, 0xA5, 16);
    Allocator::Dispose(block, 16);
    EXPECT_EQ(script.allocated, (std::vector<unsigned>{104, 16}));
    EXPECT_EQ(script.disposed.size(), 1u);
}

// A leak in either throwing path shows in the ASan build's leak report.
TEST_F(AllocatorHooks, ExceptionsPassOutAndLeakNothing)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    script.nextAllocate = ScriptedEvents::Answer::Throw;
    EXPECT_THROW(Allocator::Allocate(104), HookFailure);

    script.nextAllocate = ScriptedEvents::Answer::Allow;
    void* block = Allocator::Allocate(104);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 104);
    script.throwOnDispose = true;
    EXPECT_THROW(Allocator::Dispose(block, 104), HookFailure);
    EXPECT_EQ(script.disposed.size(), 1u);
}

#if defined(STANDINS_TEST_ASAN)
TEST(SmallBlockAllocatorDeathTest, ReportsADisposeWithTheWrongSize)
{
    EXPECT_DEATH(
        {
            void* block = Allocator::Allocate(104);
            Allocator::Dispose(block, 100);
        },
        "new-delete-type-mismatch");
}
#endif

// --- The size classes, the thread caches and the central lists ------------------------------------

namespace Classes = halyard::utility::SmallBlockAllocator::detail;

class SmallBlockClass : public ::testing::TestWithParam<unsigned> {};

// The class of a size is the one that Allocate and Dispose agree on: a block given back with one
// size is handed out again only for sizes of the same class.
TEST_P(SmallBlockClass, ServesExactlyTheSizesUpToItsOwnAndReusesItsBlocks)
{
    const unsigned index = GetParam();
    const unsigned size = Classes::ClassSize(index);
    const unsigned smallest = index == 0 ? 1u : Classes::ClassSize(index - 1) + 1;
    EXPECT_EQ(Classes::ClassOf(size), index);
    EXPECT_EQ(Classes::ClassOf(smallest), index);
    if (index + 1 < Classes::kClassCount) {
        EXPECT_EQ(Classes::ClassOf(size + 1), index + 1);
        EXPECT_GT(Classes::ClassSize(index + 1), size);
    }
    if (!Classes::kClassesInUse) {
        GTEST_SKIP() << "every block comes from the C++ runtime's allocator in this build";
    }
    // Three blocks of the full class size, each filled to its last byte, keep their own bytes.
    unsigned char* blocks[3];
    for (int i = 0; i < 3; ++i) {
        blocks[i] = static_cast<unsigned char*>(Allocator::Allocate(size));
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 8, 0u);
        std::memset(blocks[i], 0x40 + i, size);
    }
    for (int i = 0; i < 3; ++i) {
        for (unsigned b = 0; b < size; ++b) {
            ASSERT_EQ(blocks[i][b], 0x40 + i) << "block " << i << " byte " << b;
        }
    }
    Allocator::Dispose(blocks[1], size);
    if (index + 1 < Classes::kClassCount) {
        void* larger = Allocator::Allocate(size + 1);
        EXPECT_NE(larger, blocks[1]) << "a block of this class was handed out for a larger size";
        Allocator::Dispose(larger, size + 1);
    }
    void* again = Allocator::Allocate(smallest);
    EXPECT_EQ(again, blocks[1]) << "the thread's own list gives back its latest block first";
    Allocator::Dispose(again, smallest);
    Allocator::Dispose(blocks[0], size);
    Allocator::Dispose(blocks[2], size);
}

INSTANTIATE_TEST_SUITE_P(EveryClass, SmallBlockClass, ::testing::Range(0u, Classes::kClassCount));

TEST(SmallBlockAllocatorClasses, SizesAboveTheLargestClassBypassTheClasses)
{
    constexpr unsigned kLast = Classes::kClassCount - 1;
    ASSERT_EQ(Classes::ClassSize(kLast), Classes::kLargestClassSize);
    void* warm = Allocator::Allocate(Classes::kLargestClassSize); // gives this thread a cache
    const uint32_t cached = Classes::ThreadCachedBlocks(kLast);
    const uint64_t central = Classes::CentralFreeBlocks(kLast);
    void* block = Allocator::Allocate(Classes::kLargestClassSize + 1);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, Classes::kLargestClassSize + 1);
    Allocator::Dispose(block, Classes::kLargestClassSize + 1);
    EXPECT_EQ(Classes::ThreadCachedBlocks(kLast), cached);
    EXPECT_EQ(Classes::CentralFreeBlocks(kLast), central);
    Allocator::Dispose(warm, Classes::kLargestClassSize);
    if (Classes::kClassesInUse) {
        EXPECT_EQ(Classes::ThreadCachedBlocks(kLast), cached + 1);
    }
}

// Blocks made on some threads and released on others, as a host passes buffers between threads:
// each block carries its maker's pattern to its releaser, so a block handed to two owners shows.
TEST(SmallBlockAllocatorThreads, BlocksMadeOnOneThreadAreReleasedOnAnother)
{
    constexpr unsigned kPairs = 4;
    constexpr unsigned kBlocksPerMaker = 40000;
    struct Parcel {
        unsigned char* block;
        unsigned size;
        unsigned char fill;
    };
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::vector<Parcel> queue;
    unsigned makersDone = 0;
    std::atomic<int> corrupted{0};
    std::atomic<int> refused{0};

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kPairs; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Parcel> batch;
            for (unsigned i = 0; i < kBlocksPerMaker; ++i) {
                const unsigned size = 4 + (i * 37u + t * 101u) % 1100;
                auto* block = static_cast<unsigned char*>(Allocator::Allocate(size));
                if (block == nullptr) {
                    ++refused;
                    continue;
                }
                const auto fill = static_cast<unsigned char>(i * 7u + t);
                std::memset(block, fill, size);
                batch.push_back(Parcel{block, size, fill});
                if (batch.size() == 64) {
                    std::lock_guard<std::mutex> guard(queueLock);
                    queue.insert(queue.end(), batch.begin(), batch.end());
                    batch.clear();
                    queueReady.notify_one();
                }
            }
            std::lock_guard<std::mutex> guard(queueLock);
            queue.insert(queue.end(), batch.begin(), batch.end());
            ++makersDone;
            queueReady.notify_all();
        });
        threads.emplace_back([&] {
            // The releaser also makes and releases blocks of its own in between.
            std::vector<Parcel> taken;
            for (;;) {
                {
                    std::unique_lock<std::mutex> guard(queueLock);
                    queueReady.wait(guard, [&] { return !queue.empty() || makersDone == kPairs; });
                    if (queue.empty()) {
                        return;
                    }
                    taken.swap(queue);
                }
                for (const Parcel& parcel : taken) {
                    for (unsigned b = 0; b < parcel.size; ++b) {
                        if (parcel.block[b] != parcel.fill) {
                            ++corrupted;
                            break;
                        }
                    }
                    Allocator::Dispose(parcel.block, parcel.size);
                    void* own = Allocator::Allocate(parcel.size);
                    if (own == nullptr) {
                        ++refused;
                        continue;
                    }
                    std::memset(own, 0xEE, parcel.size);
                    Allocator::Dispose(own, parcel.size);
                }
                taken.clear();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

TEST(SmallBlockAllocatorThreads, AnEndingThreadGivesItsCachedBlocksToTheCentralList)
{
    if (!Classes::kClassesInUse) {
        GTEST_SKIP() << "no thread caches in this build";
    }
    const unsigned index = Classes::ClassOf(300);
    uint64_t centralWhileRunning = 0;
    uint32_t cachedAtEnd = 0;
    std::thread worker([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 10; ++i) {
            blocks.push_back(Allocator::Allocate(300));
        }
        centralWhileRunning = Classes::CentralFreeBlocks(index);
        for (void* block : blocks) {
            Allocator::Dispose(block, 300);
        }
        cachedAtEnd = Classes::ThreadCachedBlocks(index);
    });
    worker.join();
    EXPECT_GE(cachedAtEnd, 10u);
    EXPECT_EQ(Classes::CentralFreeBlocks(index), centralWhileRunning + cachedAtEnd);
}

// A thread's list holds fewer blocks than twice its class's batch: the release that would reach
// that sends the older batch to the central list. Checked on the path that a caller takes inline,
// and with a hook installed, which sends every call out of line.
TEST_F(AllocatorHooks, AThreadsListDrainsAtTwiceItsBatch)
{
    if (!Classes::kClassesInUse) {
        GTEST_SKIP() << "no thread caches in this build";
    }
    struct PassingEvents : halyard::testing::AllocatorEvents {
        bool OnAllocate(unsigned) override { return true; }
        void OnDispose(void*, unsigned) override {}
    } passing;
    for (halyard::testing::AllocatorEvents* hook : {static_cast<halyard::testing::AllocatorEvents*>(nullptr),
                                                    static_cast<halyard::testing::AllocatorEvents*>(&passing)}) {
        halyard::testing::SetAllocatorEvents(hook);
        for (const unsigned size : {16u, 300u, 2048u}) {
            const unsigned index = Classes::ClassOf(size);
            const uint32_t batch = Classes::kBatchSizes[index];
            uint32_t most = 0;
            uint32_t atEnd = 0;
            std::thread worker([&] {
                std::vector<void*> blocks;
                for (uint32_t i = 0; i < 2 * batch; ++i) {
                    blocks.push_back(Allocator::Allocate(size));
                }
                for (void* block : blocks) {
                    Allocator::Dispose(block, size);
                    most = std::max(most, Classes::ThreadCachedBlocks(index));
                }
                atEnd = Classes::ThreadCachedBlocks(index);
            });
            worker.join();
            EXPECT_EQ(most, 2 * batch - 1) << size << " bytes, hook " << (hook != nullptr);
            EXPECT_EQ(atEnd, batch) << size << " bytes, hook " << (hook != nullptr);
        }
    }
}

#if !defined(_WIN32)
// A thread-local object made before the thread's first allocation is destroyed after the thread's
// cache: what it releases and allocates then goes to the central list directly. (Not on Windows:
// there the toolchain may free a thread-local object's storage before its destructor runs, which
// is why the allocator itself keeps no such object there.)
struct LateUser {
    void* block = nullptr;
    std::atomic<int>* outcome = nullptr;
    ~LateUser()
    {
        const unsigned index = Classes::ClassOf(100);
        const uint64_t before = Classes::CentralFreeBlocks(index);
        Allocator::Dispose(block, 100);
        const bool toCentral = Classes::CentralFreeBlocks(index) == before + 1;
        void* again = Allocator::Allocate(100);
        if (again != nullptr) {
            std::memset(again, 0x77, 100);
            Allocator::Dispose(again, 100);
        }
        outcome->store(again != nullptr && (toCentral || !Classes::kClassesInUse) ? 1 : 2);
    }
};

TEST(SmallBlockAllocatorThreads, ReleasesAfterTheThreadsCacheIsGoneStillWork)
{
    std::atomic<int> outcome{0};
    std::thread worker([&] {
        thread_local LateUser user; // constructed before the cache, so destroyed after it
        user.outcome = &outcome;
        user.block = Allocator::Allocate(100);
        std::memset(user.block, 0x33, 100);
    });
    worker.join();
    EXPECT_EQ(outcome.load(), 1);
}
#endif

#if defined(_WIN32)
std::atomic<bool> churnWarm{false};

// Refills this thread's list of `size` blocks from the central list and drains it back there,
// round after round; the blocks come from its first round, so no later round carves a span.
DWORD WINAPI ChurnCentralList(void*)
{
    constexpr unsigned kSize = 300;
    static void* blocks[3 * 64];
    const uint32_t count = 3 * Classes::kBatchSizes[Classes::ClassOf(kSize)];
    for (;;) {
        for (uint32_t i = 0; i < count; ++i) {
            blocks[i] = Allocator::Allocate(kSize);
        }
        for (uint32_t i = 0; i < count; ++i) {
            Allocator::Dispose(blocks[i], kSize);
        }
        churnWarm.store(true);
    }
}

DWORD WINAPI ReadCentralList(void*) { return static_cast<DWORD>(Classes::CentralFreeBlocks(Classes::ClassOf(300))); }

// Called back once the allocator has given the thread's cache back (its slot was taken first), as
// the system ends the thread: asks for a block and gives it back again.
void WINAPI AllocateAtThreadEnd(void* value)
{
    if (value != nullptr) {
        Allocator::Dispose(Allocator::Allocate(300), 300);
    }
}

// A process that ends while another of its threads holds the central list of a class, and the
// ending thread's cache holds blocks of that class. The system ends the other threads wherever they
// are before it gives the ending thread's cache back, so that list is never released; after that a
// module of the ending thread asks for a block of the class and gives it back. Exit code 0: the
// process ended; 3: the worker was never caught holding the list.
[[noreturn]] void ExitWhileAnEndedThreadHoldsACentralList()
{
    FlsSetValue(FlsAlloc(&AllocateAtThreadEnd), &churnWarm);
    void* kept[10];
    for (void*& block : kept) {
        block = Allocator::Allocate(300);
    }
    for (void* block : kept) {
        Allocator::Dispose(block, 300); // in this thread's cache until the process ends
    }
    HANDLE worker = CreateThread(nullptr, 0, &ChurnCentralList, nullptr, 0, nullptr);
    while (!churnWarm.load()) {
        Sleep(1);
    }
    // The worker is stopped, again and again, until a reader of the central list cannot get it.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        SuspendThread(worker);
        HANDLE reader = CreateThread(nullptr, 0, &ReadCentralList, nullptr, 0, nullptr);
        if (WaitForSingleObject(reader, 50) == WAIT_TIMEOUT) {
            std::exit(0); // the worker holds it, stopped: the process ends now
        }
        CloseHandle(reader);
        ResumeThread(worker);
    }
    std::_Exit(3);
}

TEST(SmallBlockAllocatorDeathTest, AProcessEndsWhileAnEndedThreadHoldsACentralList)
{
    if (!Classes::kClassesInUse) {
        GTEST_SKIP() << "no central lists in this build";
    }
    EXPECT_EXIT(ExitWhileAnEndedThreadHoldsACentralList(), ::testing::ExitedWithCode(0), "");
}
#endif

#if !defined(_WIN32) && !defined(STANDINS_TEST_ASAN) && !defined(STANDINS_TEST_TSAN)
// Caps the address space a little above what the process uses, then allocates small and large
// blocks until one is refused. Exit code 0: both ended in null; 3: the cap could not be set.
[[noreturn]] void AllocateUntilRefused()
{
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit limit{};
    limit.rlim_cur = used + (rlim_t{64} << 20);
    limit.rlim_max = limit.rlim_cur;
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::_Exit(3);
    }
    bool smallRefused = false;
    for (int i = 0; i < 10'000'000 && !smallRefused; ++i) {
        smallRefused = Allocator::Allocate(1000) == nullptr;
    }
    bool largeRefused = false;
    for (int i = 0; i < 10'000'000 && !largeRefused; ++i) {
        largeRefused = Allocator::Allocate(100'000) == nullptr;
    }
    std::_Exit(smallRefused && largeRefused ? 0 : 1);
}

// With the address space used up, allocation ends in a null result rather than a crash.
TEST(SmallBlockAllocatorDeathTest, ExhaustionGivesNull)
{
    EXPECT_EXIT(AllocateUntilRefused(), ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
