// Tests of committing a zone's pages ahead of its blocks in a process with threads: the chunk after
// the one that fresh blocks have entered is committed before any block reaches it, nothing further,
// and blocks later placed there still come zero-filled (the bytes above the high-water mark are the
// heap's own until then, closed to the memory checkers, so only blocks show them).
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/PlatformMemory.h"
#include "WaiterCommit.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if !defined(_WIN32)
#include "Platform/Posix/PrivateHeap.h"
#include "Platform/Posix/RegionChunks.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Memory {
namespace {

uintptr_t PageBytes() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Pages of [from, to) (page-aligned addresses) that the system has committed.
uint32_t CommittedPages(uintptr_t from, uintptr_t to)
{
    uint32_t committed = 0;
    for (uintptr_t page = from; page < to; page += PageBytes()) {
        unsigned char resident = 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address to ask about, never dereferenced
        if (mincore(reinterpret_cast<void*>(page), PageBytes(), &resident) == 0 && (resident & 1u) != 0) {
            ++committed;
        }
    }
    return committed;
}

// Whether the system commits pages for writing when asked to (MADV_POPULATE_WRITE, Linux 5.14 on).
// Where it refuses, the library leaves every page to the heap's first write, as before, and the
// tests that look for committed pages have nothing to find.
bool SystemCommitsAhead()
{
#if defined(MADV_POPULATE_WRITE)
    constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    constexpr int kPopulateWrite = 23;
#endif
    void* page = mmap(nullptr, PageBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    const bool committed = madvise(page, PageBytes(), kPopulateWrite) == 0;
    munmap(page, PageBytes());
    return committed;
}

class CommitAheadTest : public Testing::DirectStorageTest {
protected:
    // A zone on a mapping of its own, not a region that an earlier zone left committed.
    static Zone* FreshZone()
    {
        for (int attempt = 0; attempt < 32; ++attempt) {
            const uint64_t mapped = Platform::Posix::PrivateHeapRegionStatistics().mapped;
            Zone* zone = CreateHeapZone(100, kZoneBudget);
            if (zone == nullptr) {
                return nullptr;
            }
            if (Platform::Posix::PrivateHeapRegionStatistics().mapped != mapped) {
                return zone;
            }
        }
        return nullptr;
    }

    // Takes ModuleLock and starts a thread that waits for it, given up to 50 ms from its start to
    // start spinning (the caller asks HasSpinningWaiter whether it did). The start itself is waited
    // for without a limit: on a loaded machine, and under ThreadSanitizer, it can take longer.
    static std::thread LockWithAWaiter()
    {
        ModuleLock.Lock("CommitAheadTest");
        waiterStarted.store(false);
        std::thread waiter([] {
            waiterStarted.store(true);
            ModuleLock.Lock("waiter");
            ModuleLock.Unlock();
        });
        while (!waiterStarted.load()) {
            std::this_thread::yield();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (!ModuleLock.HasSpinningWaiter() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return waiter;
    }

    static inline std::atomic<bool> waiterStarted{false};

    static void UnlockAndJoin(std::thread& waiter)
    {
        ModuleLock.Unlock();
        waiter.join();
    }
};

TEST_F(CommitAheadTest, CommitsTheNextChunkWhenFreshBlocksEnterOneAndNothingBeyond)
{
    if (!SystemCommitsAhead()) {
        GTEST_SKIP() << "the system refuses MADV_POPULATE_WRITE (Linux before 5.14)";
    }
    std::thread([] {}).join(); // from now on the process has had threads
    Zone* zone = FreshZone();
    ASSERT_NE(zone, nullptr);
    constexpr uint32_t kSize = 8000;
    const uintptr_t zoneEnd = (reinterpret_cast<uintptr_t>(zone) + kZoneBudget) & ~(PageBytes() - 1u);
    // Blocks laid one after another at the top until one enters a chunk that none had reached.
    uintptr_t entered = 0;
    while (entered == 0) {
        uint32_t toClear = kSize;
        char* block = AllocateInZone(zone, kSize, &toClear);
        ASSERT_NE(block, nullptr);
        ASSERT_LT(toClear, kSize) << "each block is laid above the last";
        ClearFreshBlock(block, toClear);
        ASSERT_NE(TakeRecord(block, zone, kSize), nullptr);
        const auto fresh = reinterpret_cast<uintptr_t>(block) + toClear;
        const uintptr_t endChunk = (reinterpret_cast<uintptr_t>(block) + kSize - 1u) & ~(kCommitAheadChunk - 1u);
        if (((fresh - 1u) & ~(kCommitAheadChunk - 1u)) != endChunk) {
            entered = endChunk;
        }
    }
    const uintptr_t next = entered + kCommitAheadChunk;
    const uintptr_t beyond = entered + 2u * kCommitAheadChunk;
    ASSERT_LT(beyond, zoneEnd) << "the zone's budget reaches past the next chunk";
    EXPECT_EQ(CommittedPages(next, beyond), kCommitAheadChunk / PageBytes()) << "the next chunk is committed";
    EXPECT_EQ(CommittedPages(beyond, zoneEnd), 0u) << "nothing further is";
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(CommitAheadTest, CommitsPastTheFirstBlockOfAZoneOnAFreshMapping)
{
    if (!SystemCommitsAhead()) {
        GTEST_SKIP() << "the system refuses MADV_POPULATE_WRITE (Linux before 5.14)";
    }
    std::thread([] {}).join();
    // Zones that take every region a cache holds, each filled until it refuses the request below,
    // so that the request makes its zone on a fresh mapping.
    constexpr uint32_t kSize = 8000;
    Zone* last = FreshZone();
    ASSERT_NE(last, nullptr);
    for (Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        while (char* block = AllocateInZone(zone, kSize)) {
            ASSERT_NE(TakeRecord(block, zone, kSize), nullptr);
        }
    }
    const uint64_t mapped = Platform::Posix::PrivateHeapRegionStatistics().mapped;
    Zone* zone = nullptr;
    uint32_t toClear = kSize;
    char* block = AllocateHandleBlock(&zone, kSize, &toClear);
    ASSERT_NE(block, nullptr);
    ClearFreshBlock(block, toClear);
    ASSERT_NE(TakeRecord(block, zone, kSize), nullptr);
    ASSERT_EQ(zone, ZoneList) << "a new zone";
    ASSERT_NE(Platform::Posix::PrivateHeapRegionStatistics().mapped, mapped) << "on a fresh mapping";
    const auto end = reinterpret_cast<uintptr_t>(block) + kSize;
    const uintptr_t from = (end + PageBytes() - 1u) & ~(PageBytes() - 1u);
    const uintptr_t beyond = ((end - 1u) & ~(kCommitAheadChunk - 1u)) + 2u * kCommitAheadChunk;
    const uintptr_t zoneEnd = (reinterpret_cast<uintptr_t>(zone) + kZoneBudget) & ~(PageBytes() - 1u);
    ASSERT_LT(beyond, zoneEnd);
    EXPECT_EQ(CommittedPages(from, beyond), (beyond - from) / PageBytes()) << "up to the end of the next chunk";
    EXPECT_EQ(CommittedPages(beyond, zoneEnd), 0u) << "and no further";
    EXPECT_STORAGE_CONSISTENT();
}

// Pages handed to a thread that spins for ModuleLock are committed while the lock stays held, the
// same pages as a commit on the spot. (When the waiter stops spinning first, the commit is made at
// once or before it sleeps: the pages are committed all the same.) A waiter that is never seen
// spinning (a loaded machine) leaves nothing to tell, and the test is skipped.
TEST_F(CommitAheadTest, PagesHandedToAWaiterOfTheLockAreCommittedWhileItIsHeld)
{
    if (!SystemCommitsAhead()) {
        GTEST_SKIP() << "the system refuses MADV_POPULATE_WRITE (Linux before 5.14)";
    }
    const uintptr_t page = PageBytes();
    constexpr uint32_t kBytes = 64 * 1024;
    void* mapping = mmap(nullptr, kBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* range = static_cast<char*>(mapping);
    const auto from = reinterpret_cast<uintptr_t>(range) + page;
    bool handedOver = false;
    const auto lastAttempt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!handedOver && std::chrono::steady_clock::now() < lastAttempt) {
        std::thread waiter = LockWithAWaiter();
        if (ModuleLock.HasSpinningWaiter()) {
            handedOver = true;
            // From the middle of the first page: only the whole pages after it are committed.
            CommitPagesSoon(range + page / 2u, static_cast<uint32_t>(kBytes + page / 2u));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (CommittedPages(from, from + kBytes) != kBytes / page &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT_EQ(CommittedPages(from, from + kBytes), kBytes / page) << "committed while the lock is held";
            EXPECT_EQ(CommittedPages(from - page, from), 0u) << "the part page before is left alone";
        }
        UnlockAndJoin(waiter);
    }
    munmap(mapping, kBytes + page);
    if (!handedOver) {
        GTEST_SKIP() << "no waiter was seen spinning in 20 s: the machine is too loaded to tell";
    }
}

// Fills every zone with blocks of `size` until it refuses one, so that the next request of that
// size makes a zone.
void FillEveryZone(uint32_t size)
{
    for (Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        while (char* block = AllocateInZone(zone, size)) {
            ASSERT_NE(TakeRecord(block, zone, size), nullptr);
        }
    }
}

// A zone made for a block of `size` (every zone must be full for it), the block cleared and given a
// record as a handle's would be.
Zone* MakeZoneFor(uint32_t size)
{
    Zone* zone = nullptr;
    uint32_t toClear = size;
    char* block = AllocateHandleBlock(&zone, size, &toClear);
    if (block == nullptr) {
        return nullptr;
    }
    ClearFreshBlock(block, toClear);
    return TakeRecord(block, zone, size) != nullptr ? zone : nullptr;
}

// Whether the chunk mapped ahead of the zones' regions is still there for the asking, given back
// at once if it is.
bool ChunkAheadNotYetGiven()
{
    uint32_t bytes = 0;
    void* chunk = Platform::Posix::TakeChunkToCommit(&bytes);
    if (chunk == nullptr) {
        return false;
    }
    Platform::Posix::ReturnChunkToCommit(chunk);
    return true;
}

// The chunk that the platform maps ahead of the zones' regions (a huge page, whose first touch
// would be one long fault under the lock) is handed to a thread that spins for ModuleLock when a
// zone is made on a fresh mapping, and that thread commits it while the lock stays held, before
// any zone is in it. An attempt whose waiter stopped spinning before the zone was made (a loaded
// machine) shows nothing, and another is made; with none that shows anything, the test is skipped.
TEST_F(CommitAheadTest, TheChunkMappedAheadOfTheZonesIsCommittedByAWaiterOfTheLock)
{
    if constexpr (Platform::Posix::kRegionChunkBytes == 0) {
        GTEST_SKIP() << "regions are mapped one by one here";
    } else {
        if (!SystemCommitsAhead()) {
            GTEST_SKIP() << "the system refuses MADV_POPULATE_WRITE (Linux before 5.14)";
        }
        std::thread([] {}).join();
        constexpr uint32_t kSize = 8000;
        constexpr uintptr_t kChunk = Platform::Posix::kRegionChunkBytes;
        bool told = false;
        const auto lastAttempt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!told && std::chrono::steady_clock::now() < lastAttempt) {
            // Zones until a chunk is mapped ahead that nobody was given yet (none was while no
            // thread waited for the lock).
            const void* ahead = Platform::Posix::ChunkAhead();
            for (int zones = 0; zones < 32 && (ahead == nullptr || !ChunkAheadNotYetGiven()); ++zones) {
                FillEveryZone(kSize);
                ASSERT_NE(MakeZoneFor(kSize), nullptr);
                ahead = Platform::Posix::ChunkAhead();
            }
            ASSERT_NE(ahead, nullptr) << "no chunk is mapped ahead of the zones";
            ASSERT_TRUE(ChunkAheadNotYetGiven());
            const auto from = reinterpret_cast<uintptr_t>(ahead);
            if (CommittedPages(from, from + kChunk) != 0) {
                continue; // committed already by an earlier attempt's waiter, late
            }
            FillEveryZone(kSize);
            const uint64_t mapped = Platform::Posix::PrivateHeapRegionStatistics().mapped;
            std::thread waiter = LockWithAWaiter();
            if (ModuleLock.HasSpinningWaiter()) {
                Zone* zone = MakeZoneFor(kSize);
                ASSERT_NE(zone, nullptr);
                // Once it has stopped spinning the waiter sleeps until the lock is let go, so one
                // spinning now has spun throughout.
                const bool stillSpinning = ModuleLock.HasSpinningWaiter();
                const auto at = reinterpret_cast<uintptr_t>(zone);
                const bool fresh = Platform::Posix::PrivateHeapRegionStatistics().mapped != mapped;
                if (fresh && Platform::Posix::ChunkAhead() == ahead) {
                    ASSERT_FALSE(at >= from && at < from + kChunk) << "the zone was made in the chunk ahead";
                    if (!ChunkAheadNotYetGiven()) {
                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (CommittedPages(from, from + kChunk) != kChunk / PageBytes() &&
                               std::chrono::steady_clock::now() < deadline) {
                            std::this_thread::yield();
                        }
                        EXPECT_EQ(CommittedPages(from, from + kChunk), kChunk / PageBytes())
                            << "the chunk ahead is committed while the lock is held";
                        told = true;
                    } else if (stillSpinning) {
                        ADD_FAILURE() << "a zone made on a fresh mapping while a waiter spun kept the chunk ahead";
                        told = true;
                    }
                }
            }
            UnlockAndJoin(waiter);
        }
        EXPECT_STORAGE_CONSISTENT();
        if (!told) {
            GTEST_SKIP()
                << "no zone was made on a fresh mapping while a waiter spun: the machine is too loaded to tell";
        }
    }
}

// A zone's destruction forgets what was handed over for its range: once it returns, no waiter
// commits there any more, so a region the system maps for something else later is left alone.
TEST_F(CommitAheadTest, NothingHandedOverIsCommittedAfterTheZoneIsForgotten)
{
    constexpr uint32_t kBytes = 64 * 1024;
    int handovers = 0;
    for (int attempt = 0; attempt < 200 && handovers < 10; ++attempt) {
        void* mapping = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        char* range = static_cast<char*>(mapping);
        const auto from = reinterpret_cast<uintptr_t>(range);
        std::thread waiter = LockWithAWaiter();
        if (ModuleLock.HasSpinningWaiter()) {
            ++handovers;
            CommitPagesSoon(range, kBytes);
            ForgetZoneCommits(range, kBytes);
            const uint32_t forgotten = CommittedPages(from, from + kBytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(CommittedPages(from, from + kBytes), forgotten) << "nothing changes after the forget";
        }
        UnlockAndJoin(waiter);
        munmap(mapping, kBytes);
    }
    EXPECT_GT(handovers, 0) << "no waiter was seen spinning";
}

TEST_F(CommitAheadTest, LeavesBlocksAndHeapAsTheyWere)
{
    std::thread([] {}).join();
    Zone* zone = FreshZone();
    ASSERT_NE(zone, nullptr);
    // A block written in full, then the pages above it committed by hand, over and over.
    constexpr uint32_t kSize = 5000;
    uint32_t toClear = 0;
    char* first = AllocateInZone(zone, kSize, &toClear);
    ASSERT_NE(first, nullptr);
    ClearFreshBlock(first, toClear);
    ASSERT_NE(TakeRecord(first, zone, kSize), nullptr);
    for (uint32_t i = 0; i < kSize; ++i) {
        first[i] = static_cast<char>(i * 7u + 1u);
    }
    Platform::PlatformCommitPagesAhead(first - PageBytes(), 4u * kCommitAheadChunk);
    for (uint32_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(first[i], static_cast<char>(i * 7u + 1u)) << "byte " << i;
    }
    char* second = AllocateInZone(zone, kSize, &toClear);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(TakeRecord(second, zone, kSize), nullptr);
    for (uint32_t i = toClear; i < kSize; ++i) {
        ASSERT_EQ(second[i], 0) << "a fresh block on committed pages is still zero, byte " << i;
    }
    EXPECT_STORAGE_CONSISTENT();
}

} // namespace
} // namespace Memory
#endif
