// Tests of the movable-memory service: stable handles, nested locks, the handle found from a
// locked address, resizing that moves the data while the handle stays, and refusals that change
// nothing; for large objects, the cache of released regions (reuse without a system call, its
// bounds), growth by remapping, moves across the region threshold, and ASan's view of regions.
#include "Platform/Posix/MovableMemory.h"
#include "../core/support/SanitizerBuild.h"
#include "Platform/Posix/MovableMemoryBlocks.h"
#include "Platform/Posix/MovableMemoryRegions.h"
#include "Platform/Posix/PrivateHeap.h"
#include "Platform/Posix/SanitizerTracking.h"
#include "ProcNumbers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

bool Aligned(const void* address) { return reinterpret_cast<uintptr_t>(address) % kMovableAlignment == 0; }

void Fill(void* data, uint32_t size, uint32_t seed)
{
    auto* bytes = static_cast<unsigned char*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 131u + seed) >> 3);
    }
}

// Index of the first byte that differs from Fill's pattern, or `size`.
uint32_t FirstMismatch(const void* data, uint32_t size, uint32_t seed)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>((i * 131u + seed) >> 3)) {
            return i;
        }
    }
    return size;
}

TEST(MovableMemory, LockGivesAnAlignedAddressThatLeadsBackToTheHandle)
{
    MovableObject* object = MovableAllocate(10'000);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(MovableLockCount(object), 0u);
    void* data = MovableLock(object);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(Aligned(data));
    EXPECT_EQ(MovableFromAddress(data), object);
    Fill(data, 10'000, 1);

    // Locks nest; the address stays while locked.
    EXPECT_EQ(MovableLock(object), data);
    EXPECT_EQ(MovableLockCount(object), 2u);
    MovableUnlock(object);
    MovableUnlock(object);
    MovableUnlock(object); // one too many is harmless
    EXPECT_EQ(MovableLockCount(object), 0u);
    EXPECT_EQ(FirstMismatch(MovableLock(object), 10'000, 1), 10'000u);
    MovableRelease(object); // released while locked, as the global zone does
}

TEST(MovableMemory, AddressesThatAreNotObjectDataLeadToNoHandle)
{
    alignas(16) unsigned char zeros[64] = {};
    EXPECT_EQ(MovableFromAddress(nullptr), nullptr);
    EXPECT_EQ(MovableFromAddress(zeros + 32), nullptr);
    MovableObject* object = MovableAllocate(9000);
    auto* data = static_cast<unsigned char*>(MovableLock(object));
    EXPECT_EQ(MovableFromAddress(data + 16), nullptr) << "interior address";
    EXPECT_EQ(MovableLock(nullptr), nullptr);
    MovableRelease(object);
    MovableRelease(nullptr);
}

struct ResizeCase {
    const char* name;
    uint32_t oldSize;
    uint32_t newSize;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class MovableResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(MovableResize, KeepsTheHandleAndTheContentsUpToTheSmallerSize)
{
    const ResizeCase& c = GetParam();
    MovableObject* object = MovableAllocate(c.oldSize);
    ASSERT_NE(object, nullptr);
    void* data = MovableLock(object);
    ASSERT_NE(data, nullptr);
    Fill(data, c.oldSize, c.oldSize);
    // A small block after it, so that growth cannot always happen in place.
    MovableObject* neighbour = MovableAllocate(64);

    // Resized while locked: the address may change, the handle does not.
    ASSERT_EQ(MovableReAllocate(object, c.newSize), object);
    void* moved = MovableLock(object);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(Aligned(moved));
    EXPECT_EQ(MovableFromAddress(moved), object);
    EXPECT_EQ(MovableLockCount(object), 2u) << "locks survive a resize";
    const uint32_t kept = std::min(c.oldSize, c.newSize);
    EXPECT_EQ(FirstMismatch(moved, kept, c.oldSize), kept);
    std::memset(moved, 0x3C, c.newSize); // the whole new size is usable
    MovableRelease(neighbour);
    MovableRelease(object);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovableResize,
                         ::testing::Values(ResizeCase{"Same", 10'000, 10'000}, ResizeCase{"GrowSmall", 10'000, 10'001},
                                           ResizeCase{"Grow", 10'000, 100'000}, ResizeCase{"Shrink", 100'000, 9'000},
                                           ResizeCase{"ShrinkSmall", 10'000, 100}, ResizeCase{"ToZero", 10'000, 0},
                                           ResizeCase{"FromZero", 0, 20'000},
                                           ResizeCase{"GrowLarge", 2'000'000, 2'004'096},
                                           ResizeCase{"ShrinkLarge", 3'000'000, 1'000'000}),
                         [](const ::testing::TestParamInfo<ResizeCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(MovableMemory, RefusedRequestsChangeNothing)
{
    EXPECT_EQ(MovableAllocate(UINT32_MAX), nullptr);
    MovableObject* object = MovableAllocate(12'000);
    void* data = MovableLock(object);
    Fill(data, 12'000, 7);
    EXPECT_EQ(MovableReAllocate(object, UINT32_MAX), nullptr);
    EXPECT_EQ(MovableReAllocate(nullptr, 100), nullptr);
    EXPECT_EQ(MovableLock(object), data);
    EXPECT_EQ(MovableFromAddress(data), object);
    EXPECT_EQ(FirstMismatch(data, 12'000, 7), 12'000u);
    MovableRelease(object);
}

// Each object has one user at a time, but different objects are used from many threads at once.
TEST(MovableMemory, ThreadsEachWorkingOnTheirOwnObjects)
{
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(8, 0);
    for (uint32_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (uint32_t round = 0; round < 200; ++round) {
                const uint32_t size = 8193 + (round * 977u + t * 31u) % 50'000;
                MovableObject* object = MovableAllocate(size);
                Fill(MovableLock(object), size, t + round);
                const uint32_t newSize = size / 2 + (round % 3) * size;
                if (MovableReAllocate(object, newSize) != object) {
                    ++failures[t];
                }
                void* data = MovableLock(object);
                const uint32_t kept = std::min(size, newSize);
                failures[t] += FirstMismatch(data, kept, t + round) == kept ? 0u : 1u;
                failures[t] += MovableFromAddress(data) == object ? 0u : 1u;
                MovableRelease(object);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (uint32_t f : failures) {
        EXPECT_EQ(f, 0u);
    }
}

// --- Objects under the region threshold: blocks of a size class --------------------------------

// Sizes of the resize in the cases below, from the capacity of the block that holds the storage
// (prefix and data) of the object's first size.
struct InPlaceCase {
    const char* name;
    uint32_t (*to)(uint32_t blockCapacity);
    bool sameAddress; // the storage's block holds the new size and is more than a quarter used by it
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class MovableBlockResize : public ::testing::TestWithParam<InPlaceCase> {};

constexpr uint32_t kInPlaceFrom = 10'000;

TEST_P(MovableBlockResize, StaysInItsBlockWhileTheBlockHoldsItAndIsMoreThanAQuarterUsed)
{
    if (TrackingActive()) {
        GTEST_SKIP() << "a memory checker watches: storage under the threshold is the C allocator's";
    }
    const InPlaceCase& c = GetParam();
    const auto capacity = static_cast<uint32_t>(BlockClassCapacity(kInPlaceFrom + kMovableAlignment));
    ASSERT_GT(capacity, kInPlaceFrom + kMovableAlignment) << "the cases need room past the first size";
    const uint32_t to = c.to(capacity);
    MovableObject* object = MovableAllocate(kInPlaceFrom);
    ASSERT_NE(object, nullptr);
    void* data = MovableLock(object);
    Fill(data, kInPlaceFrom, 5);
    ASSERT_EQ(MovableReAllocate(object, to), object);
    void* after = MovableLock(object);
    EXPECT_EQ(after == data, c.sameAddress) << "resized to " << to << " in a block of " << capacity;
    EXPECT_EQ(MovableFromAddress(after), object);
    EXPECT_EQ(MovableLockCount(object), 2u);
    const uint32_t kept = std::min(kInPlaceFrom, to);
    EXPECT_EQ(FirstMismatch(after, kept, 5), kept);
    std::memset(after, 0x5A, to);
    MovableRelease(object);
}

// The storage is the data and a prefix of kMovableAlignment bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovableBlockResize,
    ::testing::Values(InPlaceCase{"Same", [](uint32_t) { return kInPlaceFrom; }, true},
                      InPlaceCase{"GrowToTheBlockEnd", [](uint32_t cap) { return cap - kMovableAlignment; }, true},
                      InPlaceCase{"GrowPastTheBlock", [](uint32_t cap) { return cap - kMovableAlignment + 1; }, false},
                      InPlaceCase{"ShrinkToJustOverAQuarter",
                                  [](uint32_t cap) { return cap / 4 - kMovableAlignment + 1; }, true},
                      InPlaceCase{"ShrinkToAQuarter", [](uint32_t cap) { return cap / 4 - kMovableAlignment; }, false},
                      InPlaceCase{"ShrinkALongWay", [](uint32_t) { return 10u; }, false}),
    [](const ::testing::TestParamInfo<InPlaceCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Random creations, resizes (across the region threshold too), locks and releases of a few dozen
// objects, checked after every step against plain byte vectors resized as realloc would: the same
// bytes up to the smaller size, the same lock counts, and every object found from its address.
TEST(MovableMemory, ARandomSequenceKeepsWhatAPlainReallocatedBufferKeeps)
{
    struct Model {
        MovableObject* object = nullptr;
        std::vector<unsigned char> bytes;
        uint32_t written = 0; // bytes whose value is known; the rest were added by a growth
        uint32_t locks = 0;
    };
    std::vector<Model> models(48);
    uint32_t state = 12345u;
    auto next = [&state](uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    };
    auto drawSize = [&next]() -> uint32_t {
        const uint32_t bits = next(19); // log-uniform up to 256 KiB, over the threshold now and then
        return bits == 0 ? 0u : (1u << (bits - 1)) + next(1u << (bits - 1));
    };
    for (uint32_t step = 0; step < 6'000; ++step) {
        Model& m = models[next(static_cast<uint32_t>(models.size()))];
        const uint32_t action = next(8);
        if (m.object == nullptr) {
            const uint32_t size = drawSize();
            m.object = MovableAllocate(size);
            ASSERT_NE(m.object, nullptr) << "step " << step;
            m.bytes.assign(size, 0);
            m.written = 0;
            m.locks = 0;
        } else if (action == 0) {
            MovableRelease(m.object);
            m.object = nullptr;
            continue;
        } else if (action <= 3) {
            const uint32_t size = drawSize();
            ASSERT_EQ(MovableReAllocate(m.object, size), m.object) << "step " << step;
            m.bytes.resize(size);
            m.written = std::min(m.written, size);
        } else if (action == 4 && m.locks != 0) {
            MovableUnlock(m.object);
            --m.locks;
            continue;
        }
        // Lock, then write a fresh pattern over a random part, as a caller between calls would.
        auto* data = static_cast<unsigned char*>(MovableLock(m.object));
        ++m.locks;
        ASSERT_NE(data, nullptr);
        ASSERT_TRUE(Aligned(data));
        const uint32_t size = static_cast<uint32_t>(m.bytes.size());
        const uint32_t from = std::min(size == 0 ? 0 : next(size), m.written); // added bytes get written
        m.written = size;
        for (uint32_t i = from; i < size; ++i) {
            m.bytes[i] = static_cast<unsigned char>(step + i);
        }
        if (size > from) {
            std::memcpy(data + from, m.bytes.data() + from, size - from);
        }
        for (const Model& other : models) {
            if (other.object == nullptr) {
                continue;
            }
            void* otherData = MovableLock(other.object);
            MovableUnlock(other.object);
            ASSERT_EQ(MovableFromAddress(otherData), other.object) << "step " << step;
            ASSERT_EQ(MovableLockCount(other.object), other.locks) << "step " << step;
            ASSERT_TRUE(other.bytes.empty() || std::memcmp(otherData, other.bytes.data(), other.bytes.size()) == 0)
                << "step " << step << ": an object's bytes changed under it";
        }
    }
    for (Model& m : models) {
        MovableRelease(m.object);
    }
}

// --- Large objects: regions of their own, the cache of released regions, growth by remapping -----

class MovableRegions : public ::testing::Test {
protected:
    // Every case starts with an empty cache, so the counts below are this case's own.
    void SetUp() override { RegionCacheFlush(); }
    void TearDown() override { RegionCacheFlush(); }

    static uint64_t SystemCalls(const RegionStats& stats) { return stats.mapped + stats.unmapped + stats.remapped; }
};

// The smallest size whose storage (prefix and data) is a region of its own.
constexpr uint32_t kFirstRegionSize = static_cast<uint32_t>(kRegionThreshold - kMovableAlignment);

TEST_F(MovableRegions, StorageFromTheThresholdOnIsARegionAndBelowItIsNot)
{
    const RegionStats before = RegionStatistics();
    MovableObject* below = MovableAllocate(kFirstRegionSize - 1);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(RegionStatistics().mapped, before.mapped) << "one byte under the threshold";
    MovableObject* at = MovableAllocate(kFirstRegionSize);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(RegionStatistics().mapped, before.mapped + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(MovableLock(at)) % RegionPageSize(), kMovableAlignment)
        << "the data follows the prefix at the start of its own pages";
    MovableRelease(below);
    MovableRelease(at);
    EXPECT_EQ(RegionStatistics().cachedRegions, 1u);
}

struct ReuseCase {
    const char* name;
    uint32_t released; // size of the object whose region goes to the cache
    uint32_t asked;    // size asked for next
    bool reused;       // whether that request takes the cached region
    bool maps;         // whether it maps a new region instead
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class MovableRegionReuse : public MovableRegions, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(MovableRegionReuse, ARequestThatFitsTakesTheCachedRegionWithoutASystemCall)
{
    const ReuseCase& c = GetParam();
    MovableObject* first = MovableAllocate(c.released);
    ASSERT_NE(first, nullptr);
    auto* firstData = static_cast<char*>(MovableLock(first));
    Fill(firstData, c.released, 1);
    MovableRelease(first);
    ASSERT_EQ(RegionStatistics().cachedRegions, 1u);

    const RegionStats before = RegionStatistics();
    MovableObject* second = MovableAllocate(c.asked);
    ASSERT_NE(second, nullptr);
    const RegionStats after = RegionStatistics();
    auto* data = static_cast<char*>(MovableLock(second));
    ASSERT_NE(data, nullptr);
    if (c.reused) {
        EXPECT_EQ(SystemCalls(after), SystemCalls(before));
        EXPECT_EQ(after.reused, before.reused + 1);
        EXPECT_EQ(after.cachedRegions, 0u);
        EXPECT_EQ(data, firstData) << "the same pages again";
    } else {
        EXPECT_EQ(after.mapped, before.mapped + (c.maps ? 1u : 0u));
        EXPECT_EQ(after.reused, before.reused);
        EXPECT_EQ(after.cachedRegions, 1u);
    }
    // A reused region is a new object in every respect: no locks carried over, its own handle.
    EXPECT_EQ(MovableLockCount(second), 1u);
    EXPECT_EQ(MovableLock(second), data);
    EXPECT_EQ(MovableLockCount(second), 2u);
    EXPECT_EQ(MovableFromAddress(data), second);
    Fill(data, c.asked, 2);
    EXPECT_EQ(FirstMismatch(data, c.asked, 2), c.asked);
    MovableRelease(second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovableRegionReuse,
    ::testing::Values(ReuseCase{"SameSize", 1'000'000, 1'000'000, true, false},
                      ReuseCase{"SmallerOfTheSameClass", 1'000'000, 800'000, true, false},
                      ReuseCase{"AtTheThreshold", kFirstRegionSize, kFirstRegionSize, true, false},
                      ReuseCase{"TooSmallForTheRequest", 1'000'000, 2'000'000, false, true},
                      ReuseCase{"LargerWithinTheResidentBudget", 3'000'000, 70'000, true, false},
                      ReuseCase{"BelowTheThresholdStaysOffTheCache", 1'000'000, kFirstRegionSize - 1, false, false}),
    [](const ::testing::TestParamInfo<ReuseCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(MovableRegions, TheCacheKeepsNoMoreThanItsCountAndNoRegionAboveItsLargest)
{
    std::vector<MovableObject*> objects;
    for (uint32_t i = 0; i < 2 * kRegionCacheCount; ++i) {
        objects.push_back(MovableAllocate(100'000 + i * 70'000));
        ASSERT_NE(objects.back(), nullptr);
    }
    const RegionStats before = RegionStatistics();
    for (MovableObject* object : objects) {
        MovableRelease(object);
        EXPECT_LE(RegionStatistics().cachedRegions, kRegionCacheCount);
        EXPECT_LE(RegionStatistics().cachedBytes, kRegionCacheAddressLimit);
    }
    const RegionStats after = RegionStatistics();
    EXPECT_EQ(after.cachedRegions, kRegionCacheCount);
    EXPECT_EQ(after.unmapped, before.unmapped + kRegionCacheCount) << "the oldest went back to the system";

    MovableObject* huge = MovableAllocate(static_cast<uint32_t>(kRegionCacheLargest + 1));
    ASSERT_NE(huge, nullptr);
    const RegionStats withHuge = RegionStatistics();
    MovableRelease(huge);
    EXPECT_EQ(RegionStatistics().unmapped, withHuge.unmapped + 1);
    EXPECT_EQ(RegionStatistics().cachedRegions, kRegionCacheCount);
}

TEST_F(MovableRegions, TheCacheKeepsNoMoreAddressSpaceThanItsLimit)
{
    constexpr uint32_t kSize = 12u << 20;
    const std::size_t capacity = RegionCapacityFor(kSize + kMovableAlignment);
    const auto fitting = static_cast<uint32_t>(kRegionCacheAddressLimit / capacity);
    std::vector<MovableObject*> objects;
    for (uint32_t i = 0; i <= fitting; ++i) {
        objects.push_back(MovableAllocate(kSize));
        ASSERT_NE(objects.back(), nullptr);
    }
    const RegionStats before = RegionStatistics();
    for (MovableObject* object : objects) {
        MovableRelease(object);
        EXPECT_LE(RegionStatistics().cachedBytes, kRegionCacheAddressLimit);
    }
    const RegionStats after = RegionStatistics();
    EXPECT_EQ(after.cachedRegions, std::min(fitting, kRegionCacheCount));
    EXPECT_EQ(after.unmapped, before.unmapped + objects.size() - after.cachedRegions);
}

TEST_F(MovableRegions, ResidentBytesInTheCacheStayUnderTheLimitAndTheMappingsStay)
{
    // Each object's storage is handed out in full, so its region counts as resident throughout.
    constexpr uint32_t kSize = 12u << 20;
    const uint32_t count = static_cast<uint32_t>(kRegionCacheDirtyLimit / kSize) + 2;
    ASSERT_LE(count, kRegionCacheCount);
    ASSERT_LE(count * RegionCapacityFor(kSize + kMovableAlignment), kRegionCacheAddressLimit);
    std::vector<MovableObject*> objects;
    for (uint32_t i = 0; i < count; ++i) {
        objects.push_back(MovableAllocate(kSize));
        ASSERT_NE(objects.back(), nullptr);
    }
    const RegionStats before = RegionStatistics();
    for (MovableObject* object : objects) {
        MovableRelease(object);
        const RegionStats now = RegionStatistics();
        EXPECT_LE(now.cachedDirtyBytes + now.lentBytes, kRegionCacheDirtyLimit);
        EXPECT_LE(now.cachedBytes, kRegionCacheAddressLimit);
    }
    const RegionStats after = RegionStatistics();
    EXPECT_GT(after.purged, before.purged);
    EXPECT_EQ(after.unmapped, before.unmapped) << "pages given back, mappings kept for reuse";
    EXPECT_EQ(after.cachedRegions, count);

    // A purged region serves a request again, with its pages fresh and writable.
    MovableObject* again = MovableAllocate(kSize);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(RegionStatistics().mapped, after.mapped);
    Fill(MovableLock(again), kSize, 4);
    EXPECT_EQ(FirstMismatch(MovableLock(again), kSize, 4), kSize);
    MovableRelease(again);
}

// Objects whose releases pass the cache's resident limit, the first with a page locked in memory,
// as a host that locks its memory (mlock, mlockall) has them all: the system refuses to drop the
// pages of the first region to go. Left empty, its objects released, when the system lets this
// process lock no page.
void MakeObjectsWithTheFirstPageLocked(std::vector<MovableObject*>& objects)
{
    constexpr uint32_t kSize = 12u << 20;
    const uint32_t count = static_cast<uint32_t>(kRegionCacheDirtyLimit / kSize) + 2;
    for (uint32_t i = 0; i < count; ++i) {
        objects.push_back(MovableAllocate(kSize));
        ASSERT_NE(objects.back(), nullptr);
    }
    void* first = MovableLock(objects.front());
    MovableUnlock(objects.front());
    if (mlock(first, 1) != 0) {
        for (MovableObject* object : objects) {
            MovableRelease(object);
        }
        objects.clear();
    }
}

// The releases that pass the limit leave errno as the caller had it.
TEST_F(MovableRegions, ReleasesLeaveErrnoAloneWhenTheSystemKeepsLockedPages)
{
    std::vector<MovableObject*> objects;
    ASSERT_NO_FATAL_FAILURE(MakeObjectsWithTheFirstPageLocked(objects));
    if (objects.empty()) {
        GTEST_SKIP() << "the system lets this process lock no page in memory";
    }
    const RegionStats before = RegionStatistics();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        errno = EINTR;
        MovableRelease(objects[i]);
        EXPECT_EQ(errno, EINTR) << "release " << i;
    }
    EXPECT_GT(RegionStatistics().purged, before.purged) << "the cache gave back no pages: the test provoked nothing";
}

// A region whose pages stay resident although the cache gave them back would let the cache hold
// more resident bytes than its limit, up to its whole address space: such a region leaves the
// cache and goes back to the system instead.
TEST_F(MovableRegions, ARegionWhosePagesTheSystemKeepsLeavesTheCache)
{
    std::vector<MovableObject*> objects;
    ASSERT_NO_FATAL_FAILURE(MakeObjectsWithTheFirstPageLocked(objects));
    if (objects.empty()) {
        GTEST_SKIP() << "the system lets this process lock no page in memory";
    }
    void* lockedData = MovableLock(objects.front());
    MovableUnlock(objects.front());
    void* lockedPage = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(lockedData) & ~(RegionPageSize() - 1));
    if (madvise(lockedPage, RegionPageSize(), MADV_DONTNEED) == 0) { // the sanitizers' madvise says so
        for (MovableObject* object : objects) {
            MovableRelease(object);
        }
        GTEST_SKIP() << "the system reports locked pages as dropped";
    }
    const RegionStats before = RegionStatistics();
    for (MovableObject* object : objects) {
        MovableRelease(object);
    }
    const RegionStats after = RegionStatistics();
    EXPECT_EQ(after.unmapped, before.unmapped + 1);
    EXPECT_EQ(after.cachedRegions, objects.size() - 1);
    EXPECT_LE(after.cachedDirtyBytes, kRegionCacheDirtyLimit);
    unsigned char resident = 0;
    EXPECT_NE(mincore(lockedPage, 1, &resident), 0) << "the region with the locked page is still mapped";
}

TEST_F(MovableRegions, ARegionThatNoRequestWantsForAWhileIsUnmapped)
{
    MovableObject* idle = MovableAllocate(8'000'000);
    MovableObject* busy = MovableAllocate(100'000);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    MovableRelease(idle);
    MovableRelease(busy);
    const RegionStats before = RegionStatistics();
    // Each pair takes the small region and gives it back: two cache operations.
    for (uint32_t i = 0; i < kRegionCacheIdleOperations; ++i) {
        MovableObject* object = MovableAllocate(100'000);
        ASSERT_NE(object, nullptr);
        MovableRelease(object);
    }
    const RegionStats after = RegionStatistics();
    EXPECT_EQ(after.unmapped, before.unmapped + 1);
    EXPECT_EQ(after.mapped, before.mapped) << "the small one was reused every time";
    EXPECT_EQ(after.cachedRegions, 1u);
}

TEST_F(MovableRegions, GrowthBySmallStepsRemapsRarelyAndKeepsEveryByte)
{
    constexpr uint32_t kStart = 70'000;
    constexpr uint32_t kStep = 1024;
    constexpr uint32_t kEnd = 4u << 20;
    MovableObject* object = MovableAllocate(kStart);
    ASSERT_NE(object, nullptr);
    char* data = static_cast<char*>(MovableLock(object));
    Fill(data, kStart, 9);
    const RegionStats before = RegionStatistics();
    uint32_t moves = 0;
    for (uint32_t size = kStart + kStep; size <= kEnd; size += kStep) {
        ASSERT_EQ(MovableReAllocate(object, size), object) << size;
        char* now = static_cast<char*>(MovableLock(object));
        moves += now != data ? 1u : 0u;
        data = now;
        data[size - 1] = 'x'; // the new part is writable
    }
    const RegionStats after = RegionStatistics();
    EXPECT_EQ(FirstMismatch(data, kStart, 9), kStart) << "the first bytes came along on every move";
    EXPECT_EQ(MovableFromAddress(data), object);
    // Two classes per power of two from 96 KiB to 6 MiB: a dozen moves for some 4000 steps.
    if (kRegionGrowthRemaps) {
        EXPECT_LE(after.remapped - before.remapped, 14u);
        EXPECT_GE(after.remapped - before.remapped, 1u);
        EXPECT_LE(moves, after.remapped - before.remapped);
        EXPECT_EQ(after.mapped, before.mapped) << "growth maps nothing new";
    } else {
        EXPECT_LE(after.mapped - before.mapped, 14u);
        EXPECT_GE(after.mapped - before.mapped, 1u);
        EXPECT_LE(moves, after.mapped - before.mapped);
    }
    MovableRelease(object);
}

struct GrowInPlaceCase {
    const char* name;
    uint32_t from;
    uint32_t to;
    uint32_t offset; // of the address passed from the object's data (non-zero: not object data)
    bool taken;
};

void PrintTo(const GrowInPlaceCase& c, std::ostream* os) { *os << c.name; }

class MovableGrowInPlaceStep : public MovableRegions, public ::testing::WithParamInterface<GrowInPlaceCase> {};

// The one-call growth takes exactly the growths that stay within the object's region, and leaves the
// object as MovableFromAddress, MovableReAllocate and MovableLock leave a twin of it; every other
// resize it leaves to those three calls, changing nothing. Neither makes a system call.
TEST_P(MovableGrowInPlaceStep, TakesTheGrowthsWithinARegionAsTheThreeCallsDo)
{
    const GrowInPlaceCase& c = GetParam();
    MovableObject* object = MovableAllocate(c.from);
    MovableObject* twin = MovableAllocate(c.from);
    ASSERT_TRUE(object && twin);
    char* data = static_cast<char*>(MovableLock(object));
    char* twinData = static_cast<char*>(MovableLock(twin));
    Fill(data, c.from, 5);
    Fill(twinData, c.from, 5);

    const RegionStats before = RegionStatistics();
    void* grown = MovableGrowInPlace(data + c.offset, c.to);
    EXPECT_EQ(SystemCalls(RegionStatistics()), SystemCalls(before));
    if (!c.taken) {
        EXPECT_EQ(grown, nullptr);
        EXPECT_EQ(MovableLockCount(object), 1u) << "a step not taken changes nothing";
        EXPECT_EQ(MovableFromAddress(data), object);
        EXPECT_EQ(FirstMismatch(data, c.from, 5), c.from);
    } else {
        EXPECT_EQ(grown, data) << "the data stays where it is";
        ASSERT_EQ(MovableFromAddress(twinData), twin);
        ASSERT_EQ(MovableReAllocate(twin, c.to), twin);
        EXPECT_EQ(MovableLock(twin), twinData) << "the three calls keep the twin in place too";
        EXPECT_EQ(MovableLockCount(object), MovableLockCount(twin));
        EXPECT_EQ(MovableFromAddress(data), object);
        EXPECT_EQ(FirstMismatch(data, c.from, 5), c.from);
        // The object holds the new size: one byte less is a shrink, every byte is writable, and a
        // later move keeps them all.
        if (c.to > c.from) {
            EXPECT_EQ(MovableGrowInPlace(data, c.to - 1), nullptr);
        }
        Fill(data, c.to, 7);
        ASSERT_EQ(MovableReAllocate(object, 4 * c.to), object);
        EXPECT_EQ(FirstMismatch(MovableLock(object), c.to, 7), c.to);
    }
    MovableRelease(object);
    MovableRelease(twin);
}

// 70,000 bytes of data take a region of 96 KiB; 1,000 bytes a size-class block.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovableGrowInPlaceStep,
    ::testing::Values(GrowInPlaceCase{"GrowsWithinItsRegion", 70'000, 71'024, 0, true},
                      GrowInPlaceCase{"GrowsToTheEndOfItsRegion", 70'000, 98'304 - kMovableAlignment, 0, true},
                      GrowInPlaceCase{"KeepsItsSize", 70'000, 70'000, 0, true},
                      GrowInPlaceCase{"GrowsPastItsRegion", 70'000, 98'304, 0, false},
                      GrowInPlaceCase{"Shrinks", 70'000, 69'000, 0, false},
                      GrowInPlaceCase{"IsABlockNotARegion", 1'000, 1'010, 0, false},
                      GrowInPlaceCase{"AddressInsideTheData", 70'000, 71'024, kMovableAlignment, false}),
    [](const ::testing::TestParamInfo<GrowInPlaceCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The one-call growth moves the region's dirty bound as the three calls do: released, the object
// and its twin leave the same resident bytes in the cache, which a later allocation reuses without
// clearing them.
TEST_F(MovableRegions, TheOneCallGrowthMovesTheDirtyBoundAsTheThreeCallsDo)
{
    MovableObject* object = MovableAllocate(70'000);
    MovableObject* twin = MovableAllocate(70'000);
    ASSERT_TRUE(object && twin);
    char* data = static_cast<char*>(MovableLock(object));
    char* twinData = static_cast<char*>(MovableLock(twin));
    ASSERT_EQ(MovableGrowInPlace(data, 90'000), data);
    ASSERT_EQ(MovableReAllocate(MovableFromAddress(twinData), 90'000), twin);
    Fill(data, 90'000, 1);
    Fill(static_cast<char*>(MovableLock(twin)), 90'000, 1);

    const std::size_t before = RegionStatistics().cachedDirtyBytes;
    MovableRelease(twin);
    const std::size_t twinDirty = RegionStatistics().cachedDirtyBytes - before;
    MovableRelease(object);
    const std::size_t objectDirty = RegionStatistics().cachedDirtyBytes - before - twinDirty;
    EXPECT_GE(twinDirty, std::size_t{90'000});
    EXPECT_EQ(objectDirty, twinDirty);
}

struct CrossingCase {
    const char* name;
    uint32_t from;
    uint32_t to;
    uint64_t remaps; // system remaps the resize makes
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class MovableThresholdCrossing : public MovableRegions, public ::testing::WithParamInterface<CrossingCase> {};

// Resizes that move the storage between the C allocator and a region, or shrink a region a long
// way, keep the handle, its locks and the bytes up to the smaller size.
TEST_P(MovableThresholdCrossing, KeepsHandleLocksAndBytes)
{
    const CrossingCase& c = GetParam();
    MovableObject* object = MovableAllocate(c.from);
    ASSERT_NE(object, nullptr);
    Fill(MovableLock(object), c.from, 3);
    const RegionStats before = RegionStatistics();
    ASSERT_EQ(MovableReAllocate(object, c.to), object);
    EXPECT_EQ(RegionStatistics().remapped - before.remapped, c.remaps);
    void* data = MovableLock(object);
    EXPECT_TRUE(Aligned(data));
    EXPECT_EQ(MovableFromAddress(data), object);
    EXPECT_EQ(MovableLockCount(object), 2u);
    const uint32_t kept = std::min(c.from, c.to);
    EXPECT_EQ(FirstMismatch(data, kept, 3), kept);
    std::memset(data, 0x11, c.to);
    MovableRelease(object);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovableThresholdCrossing,
                         ::testing::Values(CrossingCase{"IntoARegion", kFirstRegionSize - 1, kFirstRegionSize, 0},
                                           CrossingCase{"OutOfARegion", kFirstRegionSize, kFirstRegionSize - 1, 0},
                                           CrossingCase{"FromSmallToLarge", 9000, 3'000'000, 0},
                                           CrossingCase{"FromLargeToSmall", 3'000'000, 9000, 0},
                                           CrossingCase{"LargeShrunkAWayGivesItsTailBack", 6'000'000, 200'000, 1},
                                           CrossingCase{"LargeShrunkALittleKeepsItsPages", 6'000'000, 4'500'000, 0},
                                           CrossingCase{"LargeToEmpty", 200'000, 0, 0}),
                         [](const ::testing::TestParamInfo<CrossingCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// Many threads creating, growing and releasing large objects share one cache.
TEST_F(MovableRegions, ThreadsShareTheCacheWithoutHandingARegionOutTwice)
{
    constexpr uint32_t kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(kThreads, 0);
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            std::vector<std::pair<MovableObject*, uint32_t>> live;
            for (uint32_t round = 0; round < 120; ++round) {
                const uint32_t size = kFirstRegionSize + (round * 7919u + t * 104'729u) % 500'000;
                MovableObject* object = MovableAllocate(size);
                if (object == nullptr) {
                    ++failures[t];
                    continue;
                }
                Fill(MovableLock(object), size, t * 1000 + round);
                live.emplace_back(object, size);
                if (live.size() > 3) {
                    // The oldest must still hold its own pattern: nobody else got its pages.
                    auto [old, oldSize] = live.front();
                    const uint32_t seed = t * 1000 + round - 3;
                    failures[t] += FirstMismatch(MovableLock(old), oldSize, seed) == oldSize ? 0u : 1u;
                    if (round % 2 == 0 && MovableReAllocate(old, oldSize + 300'000) != old) {
                        ++failures[t];
                    }
                    failures[t] += FirstMismatch(MovableLock(old), oldSize, seed) == oldSize ? 0u : 1u;
                    MovableRelease(old);
                    live.erase(live.begin());
                }
            }
            for (auto [object, size] : live) {
                MovableRelease(object);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (uint32_t f : failures) {
        EXPECT_EQ(f, 0u);
    }
    EXPECT_LE(RegionStatistics().cachedRegions, kRegionCacheCount);
}

#if !defined(MEMORY_TRACK_ASAN) && !defined(MEMORY_TEST_TSAN) // both reserve address space as they go
// The process's address space in use, in bytes; 0 when it cannot be read.
std::size_t AddressSpaceInUse()
{
    const long pages = FirstNumberIn("/proc/self/statm");
    return pages > 0 ? static_cast<std::size_t>(pages) * RegionPageSize() : 0;
}

// What a process near its address-space limit asks for, with released regions in the cache.
enum class Request { NewObject, GrowthOfAnObject, ZoneHeap, SmallObjectOfANewClass };

// A process near its address-space limit (or its locked-memory limit), with released regions in
// the cache: a request that no cached region can serve, and that the system can serve only once
// those regions are given back, is served (a new large object, the growth of one past its region,
// the region of a zone heap, or the span of a class of small objects), and errno stays as it was.
// Exit code 0: served; 1: refused; 2: errno changed; 3: the limit could not be set.
[[noreturn]] void ServePastTheCachedAddressSpace(Request request)
{
    constexpr uint32_t kCachedSize = 12u << 20;
    const std::size_t cachedCapacity = RegionCapacityFor(kCachedSize + kMovableAlignment);
    const auto count =
        static_cast<uint32_t>(std::min<std::size_t>(kRegionCacheCount, kRegionCacheAddressLimit / cachedCapacity));
    MovableObject* grower = MovableAllocate(kCachedSize);
    std::vector<MovableObject*> objects;
    for (uint32_t i = 0; i < count; ++i) {
        objects.push_back(MovableAllocate(kCachedSize));
    }
    for (MovableObject* object : objects) {
        MovableRelease(object);
    }
    // Larger than any cached region, so that none can serve it.
    const auto largeSize = static_cast<uint32_t>(3 * cachedCapacity);
    const std::size_t inUse = AddressSpaceInUse();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Room for part of the large request and for no zone region.
    limit.rlim_cur = static_cast<rlim_t>(inUse + 64 * 1024);
    if (grower == nullptr || inUse == 0 || RegionStatistics().cachedBytes < 4 * cachedCapacity ||
        setrlimit(RLIMIT_AS, &limit) != 0) {
        std::_Exit(3);
    }
    errno = EINTR;
    bool served = false;
    switch (request) {
    case Request::NewObject:
        served = MovableAllocate(largeSize) != nullptr;
        break;
    case Request::GrowthOfAnObject:
        served = MovableReAllocate(grower, largeSize) == grower;
        break;
    case Request::ZoneHeap:
        served = PrivateHeapCreate(0, 261'376) != nullptr;
        break;
    case Request::SmallObjectOfANewClass: // a class's first block needs a span of its own
        served = MovableAllocate(40'000) != nullptr;
        break;
    }
    std::_Exit(!served ? 1 : errno != EINTR ? 2 : 0);
}

TEST(MovableRegionsDeathTest, ARequestThatOnlyTheCachedAddressSpaceLeavesRoomForIsServed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<Request, const char*> cases[] = {{Request::NewObject, "new large object"},
                                                     {Request::GrowthOfAnObject, "growth of a large object"},
                                                     {Request::ZoneHeap, "zone heap"},
                                                     {Request::SmallObjectOfANewClass, "small object"}};
    for (const auto& [request, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(ServePastTheCachedAddressSpace(request), ::testing::ExitedWithCode(0), "");
    }
}
#endif

#if defined(MEMORY_TRACK_ASAN)
TEST(MovableRegionsDeathTest, ASanReportsUseAfterReleaseAndOverflowOfARegion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MovableObject* object = MovableAllocate(200'000);
            volatile char* data = static_cast<char*>(MovableLock(object));
            MovableRelease(object); // the region stays mapped in the cache
            (void)data[100];
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            MovableObject* object = MovableAllocate(200'000);
            volatile char* data = static_cast<char*>(MovableLock(object));
            data[200'000] = 1; // inside the region's capacity, past the object
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            MovableObject* object = MovableAllocate(300'000);
            MovableReAllocate(object, 200'000);
            volatile char* data = static_cast<char*>(MovableLock(object));
            (void)data[250'000]; // left behind by the shrink, still in the region's pages
        },
        "use-after-poison");
}
#endif

} // namespace
