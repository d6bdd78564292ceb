// Tests of the private heap: the fixed maximum, alignment, zero fill, resizing in place or by
// moving, rejection of addresses that are not live blocks, the region cache, a seeded churn against
// a model with the heap checker run after every step, the mark of a free predecessor kept by every
// scripted release, merge, split and resize, and (under ASan) misuse being reported.
#include "Platform/Posix/PrivateHeap.h"
#include "../core/support/SanitizerBuild.h"
#include "Platform/Posix/RegionChunks.h"
#include "Platform/Posix/SanitizerTracking.h"
#include "ProcNumbers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

constexpr uint32_t kZoneMaximum = 261'376; // a zone's budget plus 256
constexpr uint32_t kZoneHeader = 40;       // the zone header as charged up front
constexpr uint32_t kRecordMaximum = 6'553'600;
constexpr uint32_t kRecordPage = sizeof(void*) == 8 ? 28'080u : 16'384u;

bool Aligned(const void* block) { return reinterpret_cast<uintptr_t>(block) % kHeapAlignment == 0; }

uintptr_t Address(const void* block) { return reinterpret_cast<uintptr_t>(block); }

// A seeded 32-bit generator whose draws are uint32_t on every target.
struct Random {
    explicit Random(uint32_t seed) : engine(seed) {}
    uint32_t operator()() { return static_cast<uint32_t>(engine()); }
    std::mt19937 engine;
};

class ZoneHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        heap = PrivateHeapCreate(100 + 256, kZoneMaximum);
        ASSERT_NE(heap, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(PrivateHeapCheck(heap), 0u);
        PrivateHeapDestroy(heap);
    }
    PrivateHeap* heap = nullptr;
};

TEST(PrivateHeapFootprint, StaysWithinTheOverheadTheBudgetAllows)
{
    const uint32_t allowance = sizeof(void*) == 8 ? 24u : 16u;
    for (uint32_t size = 0; size <= 9000; ++size) {
        ASSERT_LE(PrivateHeapFootprint(size), size + allowance) << size;
        ASSERT_GE(PrivateHeapFootprint(size), size + 8u) << size;
    }
}

TEST_F(ZoneHeap, HoldsTheZoneHeaderAndEveryBlockTheBudgetAdmitsAndNotOneByteMore)
{
    void* header = PrivateHeapAllocate(heap, kZoneHeader, false);
    ASSERT_NE(header, nullptr);
    std::vector<void*> blocks;
    for (void* block = nullptr; (block = PrivateHeapAllocate(heap, 100, true)) != nullptr;) {
        blocks.push_back(block);
    }
    // What fits is set by the footprint alone; the budget's 2,250 blocks of 100 must be among it.
    const uint32_t arena = kZoneMaximum & ~(kHeapAlignment - 1u);
    const uint32_t expected = (arena - PrivateHeapFootprint(kZoneHeader)) / PrivateHeapFootprint(100);
    EXPECT_EQ(blocks.size(), expected);
    EXPECT_GE(blocks.size(), 2250u);

    // Every byte handed out, headers included, lies within the maximum.
    uintptr_t low = Address(header);
    uintptr_t high = Address(header) + kZoneHeader;
    for (void* block : blocks) {
        low = std::min(low, Address(block));
        high = std::max(high, Address(block) + 100u);
    }
    EXPECT_LE(high - (low - 8u), kZoneMaximum);
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);

    // The bytes left over take exactly one more block of their size, and then nothing fits.
    EXPECT_EQ(PrivateHeapAllocate(heap, 100, false), nullptr);
    const uint32_t leftover = arena - PrivateHeapFootprint(kZoneHeader) - expected * PrivateHeapFootprint(100);
    ASSERT_GE(leftover, 16u);
    void* last = PrivateHeapAllocate(heap, leftover - 8u, false);
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(PrivateHeapAllocate(heap, 0, false), nullptr);
    EXPECT_TRUE(PrivateHeapRelease(heap, last));

    // Released space is reused.
    ASSERT_TRUE(PrivateHeapRelease(heap, blocks[1000]));
    blocks[1000] = PrivateHeapAllocate(heap, 100, false);
    EXPECT_NE(blocks[1000], nullptr);
    EXPECT_EQ(PrivateHeapAllocate(heap, 100, false), nullptr);

    for (void* block : blocks) {
        ASSERT_TRUE(PrivateHeapRelease(heap, block));
    }
    ASSERT_TRUE(PrivateHeapRelease(heap, header));
    // Emptied, the heap merges back into one block as large as the maximum allows.
    void* whole = PrivateHeapAllocate(heap, arena - 8u, true);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(PrivateHeapAllocate(heap, 0, false), nullptr);
    EXPECT_TRUE(PrivateHeapRelease(heap, whole));
}

TEST(PrivateHeapMaximum, LargestBlockIsTheMaximumRoundedDownLessTheHeader)
{
    for (const uint32_t maximum : {16u, 17u, 1000u, 1005u, 4096u, kZoneMaximum}) {
        PrivateHeap* heap = PrivateHeapCreate(0, maximum);
        ASSERT_NE(heap, nullptr) << maximum;
        const uint32_t largest = (maximum & ~(kHeapAlignment - 1u)) - 8u;
        EXPECT_EQ(PrivateHeapLargestPlaceable(heap), largest) << maximum;
        EXPECT_EQ(PrivateHeapAllocate(heap, largest + 1u, false), nullptr) << maximum;
        void* block = PrivateHeapAllocate(heap, largest, true);
        ASSERT_NE(block, nullptr) << maximum;
        EXPECT_EQ(PrivateHeapAllocate(heap, 0, false), nullptr) << maximum;
        EXPECT_EQ(PrivateHeapLargestPlaceable(heap), 0u) << "a full heap places nothing";
        EXPECT_EQ(PrivateHeapCheck(heap), 0u);
        PrivateHeapDestroy(heap);
    }
    EXPECT_EQ(PrivateHeapCreate(0, 0), nullptr);
    EXPECT_EQ(PrivateHeapCreate(0, 15), nullptr);
    EXPECT_EQ(PrivateHeapCreate(0, kHeapLargestMaximum + 1u), nullptr);
}

TEST(PrivateHeapMaximum, RecordHeapHoldsThePagesItsMaximumAllows)
{
    PrivateHeap* heap = PrivateHeapCreate(16'640, kRecordMaximum);
    ASSERT_NE(heap, nullptr);
    std::vector<char*> pages;
    for (void* page = nullptr; (page = PrivateHeapAllocate(heap, kRecordPage, false)) != nullptr;) {
        pages.push_back(static_cast<char*>(page));
        std::memset(page, static_cast<int>(pages.size()), kRecordPage);
    }
    EXPECT_EQ(pages.size(), kRecordMaximum / PrivateHeapFootprint(kRecordPage));
    EXPECT_LT(pages.size(), 400u);
    // Pages never move and keep what was written into them.
    for (size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(Aligned(pages[i]));
        ASSERT_EQ(static_cast<unsigned char>(pages[i][kRecordPage - 1]), static_cast<unsigned char>(i + 1));
    }
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroy(heap);
}

TEST_F(ZoneHeap, EveryBlockIsAlignedAndReportsItsSize)
{
    std::vector<void*> blocks;
    for (uint32_t size = 0; size <= 600; ++size) {
        void* block = PrivateHeapAllocate(heap, size, size % 2 == 0);
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(Aligned(block)) << size;
        ASSERT_EQ(PrivateHeapBlockSize(heap, block), size);
        blocks.push_back(block);
    }
    // Zero-sized blocks are real, distinct blocks.
    EXPECT_NE(blocks[0], PrivateHeapAllocate(heap, 0, false));
    for (size_t i = 0; i < blocks.size(); i += 2) {
        ASSERT_TRUE(PrivateHeapRelease(heap, blocks[i]));
    }
    for (uint32_t size = 0; size <= 600; size += 7) {
        void* block = PrivateHeapAllocate(heap, size, false);
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(Aligned(block)) << size;
    }
}

// Zero fill covers the bytes asked for, on memory that earlier blocks dirtied and on a region that
// the cache hands to a new heap.
TEST(PrivateHeapZeroFill, ClearsDirtiedMemoryInTheSameHeapAndInAReusedRegion)
{
    const std::vector<uint32_t> sizes{0, 1, 7, 8, 9, 15, 16, 17, 100, 1000, 8192, 3, 250};
    auto dirty = [&](PrivateHeap* heap) {
        std::vector<void*> blocks;
        for (int round = 0; round < 20; ++round) {
            for (uint32_t size : sizes) {
                void* block = PrivateHeapAllocate(heap, size, false);
                ASSERT_NE(block, nullptr);
                std::memset(block, 0xAB, size);
                blocks.push_back(block);
            }
        }
        for (void* block : blocks) {
            ASSERT_TRUE(PrivateHeapRelease(heap, block));
        }
    };
    auto expectZeroed = [&](PrivateHeap* heap) {
        for (int round = 0; round < 20; ++round) {
            for (uint32_t size : sizes) {
                auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, size, true));
                ASSERT_NE(block, nullptr);
                for (uint32_t i = 0; i < size; ++i) {
                    ASSERT_EQ(block[i], 0) << "size " << size << " byte " << i;
                }
            }
        }
        EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    };

    PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
    ASSERT_NE(heap, nullptr);
    dirty(heap);
    expectZeroed(heap);
    PrivateHeapDestroy(heap);

    // Dirty a region, give it back, and zero-allocate from whatever region comes next.
    heap = PrivateHeapCreate(0, kZoneMaximum);
    dirty(heap);
    PrivateHeapDestroy(heap);
    PrivateHeap* again = PrivateHeapCreate(0, kZoneMaximum);
    ASSERT_NE(again, nullptr);
    expectZeroed(again);
    PrivateHeapDestroy(again);
}

// --- First touch of fresh pages ---------------------------------------------------------------

// What the system maps at a page: nothing yet, its shared zero page (a read was the first access),
// or a page of this process's own. Read from /proc/self/pagemap: bit 63 present, bit 56 mapped
// here alone; the zero page is present but never counted as mapped here alone.
enum class Backing { Unknown, None, ZeroPage, Own };

Backing BackingOf(const void* address)
{
    const int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) {
        return Backing::Unknown;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uint64_t entry = 0;
    const ssize_t got =
        pread(fd, &entry, sizeof entry, static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / page * sizeof entry));
    close(fd);
    if (got != static_cast<ssize_t>(sizeof entry)) {
        return Backing::Unknown;
    }
    if ((entry >> 63) == 0) {
        return Backing::None;
    }
    return ((entry >> 56) & 1u) != 0 ? Backing::Own : Backing::ZeroPage;
}

void PrintTo(Backing backing, std::ostream* os)
{
    static const char* const names[] = {"unknown", "nothing", "the zero page", "a page of its own"};
    *os << names[static_cast<int>(backing)];
}

uint8_t ReadByte(const void* block, uint32_t offset) { return static_cast<const volatile uint8_t*>(block)[offset]; }

// Whether this system shows a read-first page as its zero page; otherwise the test below could not
// tell a fault from its absence.
bool ZeroPageIsVisible()
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        return false;
    }
    const bool visible = ReadByte(probe, 0) == 0 && BackingOf(probe) == Backing::ZeroPage;
    munmap(probe, page);
    return visible;
}

// Each way a block can come to lie on pages that no block had reached before, as a heap's fresh
// mapping gives them.
struct FreshPagesCase {
    const char* name;
    void* (*place)(PrivateHeap* heap, uint32_t size);
};

void PrintTo(const FreshPagesCase& c, std::ostream* os) { *os << c.name; }

void* PlaceZeroFilled(PrivateHeap* heap, uint32_t size) { return PrivateHeapAllocate(heap, size, true); }

void* PlaceUnfilled(PrivateHeap* heap, uint32_t size) { return PrivateHeapAllocate(heap, size, false); }

// Clears only the bytes below the high-water mark, as handle creation does.
void* PlaceClearedByTheCaller(PrivateHeap* heap, uint32_t size)
{
    uint32_t toClear = 0;
    void* block = PrivateHeapAllocateUncleared(heap, size, &toClear);
    if (block != nullptr) {
        std::memset(block, 0, toClear);
    }
    return block;
}

void* PlaceGrownInPlace(PrivateHeap* heap, uint32_t size)
{
    void* block = PrivateHeapAllocate(heap, 16, true);
    void* grown = PrivateHeapReAllocate(heap, block, size);
    return grown == block ? grown : nullptr;
}

void* PlaceMoved(PrivateHeap* heap, uint32_t size)
{
    void* block = PrivateHeapAllocate(heap, 16, true);
    void* fence = PrivateHeapAllocate(heap, 16, true);
    void* moved = PrivateHeapReAllocate(heap, block, size);
    return fence != nullptr && moved != block ? moved : nullptr;
}

class PrivateHeapFreshPages : public ::testing::TestWithParam<FreshPagesCase> {};

// In a process with threads, a caller that reads its fresh block before writing it must find every
// page of it backed by a page of the process's own, not by the shared zero page: writing such a
// page later (the heap's own header of a later block, or the caller's data) would have to replace
// the mapping on every CPU.
TEST_P(PrivateHeapFreshPages, AreWrittenBeforeACallerCanReadThem)
{
    if (!ZeroPageIsVisible()) {
        GTEST_SKIP() << "this system does not show which pages are its zero page";
    }
    std::thread([] {}).join();                           // from now on the process has had threads
    PrivateHeap* heap = PrivateHeapCreate(0, 1'000'000); // too large for the cache: a fresh mapping
    ASSERT_NE(heap, nullptr);
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    for (uint32_t size : {8192u, 3u * page + 100u, 8000u, 20'000u}) {
        auto* block = static_cast<char*>(GetParam().place(heap, size));
        ASSERT_NE(block, nullptr) << size;
        for (uint32_t offset = 0; offset < size; offset += page / 2) {
            static_cast<void>(ReadByte(block, offset));
        }
        for (uint32_t offset = 0; offset < size; offset += page / 2) {
            EXPECT_EQ(BackingOf(block + offset), Backing::Own) << "block of " << size << ", byte " << offset;
        }
    }
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroy(heap);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateHeapFreshPages,
                         ::testing::Values(FreshPagesCase{"ZeroFilled", PlaceZeroFilled},
                                           FreshPagesCase{"Unfilled", PlaceUnfilled},
                                           FreshPagesCase{"ClearedByTheCaller", PlaceClearedByTheCaller},
                                           FreshPagesCase{"GrownInPlaceOverTheTop", PlaceGrownInPlace},
                                           FreshPagesCase{"MovedToALargerBlock", PlaceMoved}),
                         [](const ::testing::TestParamInfo<FreshPagesCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// With one thread there is no other CPU to flush, and a page of a fresh block that is only ever read
// stays the zero page, costing no memory. Only a process that has never had a second thread can
// show it, such as this test's own when it runs alone.
TEST(PrivateHeapFreshPagesAlone, AreLeftToTheirFirstAccess)
{
#if __has_include(<sys/single_threaded.h>)
    if (__libc_single_threaded == 0) {
        GTEST_SKIP() << "the process has had threads";
    }
#else
    GTEST_SKIP() << "the C library does not say whether the process has threads";
#endif
    if (!ZeroPageIsVisible()) {
        GTEST_SKIP() << "this system does not show which pages are its zero page";
    }
    PrivateHeap* heap = PrivateHeapCreate(0, 1'000'000); // too large for the cache: a fresh mapping
    ASSERT_NE(heap, nullptr);
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    auto* block = static_cast<char*>(PrivateHeapAllocate(heap, 3u * page, true));
    ASSERT_NE(block, nullptr);
    // The page after the block's first: only the caller can have accessed it.
    char* inner = block + (page - (reinterpret_cast<uintptr_t>(block) % page));
    EXPECT_EQ(ReadByte(inner, 0), 0);
    EXPECT_EQ(BackingOf(inner), Backing::ZeroPage);
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroy(heap);
}

// With 8-byte units a block can leave a one-unit fragment at the arena's end, whose header moves the
// high-water mark past the end. When the arena ends exactly where the region does, the fresh-page
// write must stop at the end instead of writing into whatever is mapped after the region: here the
// control block of another heap, whose region the system placed right after.
TEST(PrivateHeapFreshPagesAtTheEnd, StopAtTheArenaEndWhenAFragmentMovesTheMarkPastIt)
{
    if (kHeapAlignment != 8) {
        GTEST_SKIP() << "a one-unit fragment exists only with 8-byte units";
    }
    std::thread([] {}).join(); // from now on the process has had threads
    constexpr uint32_t kRegionBytes = 256u * 1024u;
    PrivateHeap* probe = PrivateHeapCreate(0, 4096);
    ASSERT_NE(probe, nullptr);
    void* firstBlock = PrivateHeapAllocate(probe, 8, false);
    ASSERT_NE(firstBlock, nullptr);
    const auto arenaStart = static_cast<uint32_t>(static_cast<char*>(firstBlock) - reinterpret_cast<char*>(probe)) - 8u;
    PrivateHeapDestroy(probe);
    const uint32_t maximum = kRegionBytes - arenaStart; // the arena ends where its region does
    // More heaps than the region cache holds, so that the last ones are fresh mappings, which the
    // system places next to each other.
    std::vector<PrivateHeap*> heaps;
    for (int i = 0; i < 24; ++i) {
        heaps.push_back(PrivateHeapCreate(0, maximum));
        ASSERT_NE(heaps.back(), nullptr);
    }
    PrivateHeap* filled = nullptr;
    PrivateHeap* next = nullptr;
    for (PrivateHeap* a : heaps) {
        for (PrivateHeap* b : heaps) {
            if (reinterpret_cast<char*>(a) + kRegionBytes == reinterpret_cast<char*>(b)) {
                filled = a;
                next = b;
            }
        }
    }
    if (filled != nullptr) {
        void* block = PrivateHeapAllocate(filled, maximum - 16u, false); // leaves one 8-byte unit
        EXPECT_NE(block, nullptr);
        EXPECT_EQ(PrivateHeapCheck(filled), 0u);
        EXPECT_EQ(PrivateHeapCheck(next), 0u) << "the heap wrote past its region, into the next one";
    }
    for (PrivateHeap* heap : heaps) {
        PrivateHeapDestroy(heap);
    }
    if (filled == nullptr) {
        GTEST_SKIP() << "no two regions lie next to each other";
    }
}

// --- Resizing --------------------------------------------------------------------------------------

// Top: the block is the last one, with the top block after it; WholeTop: the same, the new size
// taking all of the top (the case's newSize is then unused); FreeBefore: a live block after it, and
// before it a free one; TopFreeBefore: the top block after it, and before it a free one.
enum class Neighbour { Live, Free, SmallFree, Top, WholeTop, FreeBefore, TopFreeBefore };

struct ResizeCase {
    const char* name;
    uint32_t oldSize;
    uint32_t newSize;
    Neighbour neighbour;
    bool inPlace;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class PrivateHeapResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(PrivateHeapResize, KeepsContentsAndMovesOnlyWhenItMust)
{
    const ResizeCase& c = GetParam();
    PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
    ASSERT_NE(heap, nullptr);
    const bool freeBefore = c.neighbour == Neighbour::FreeBefore || c.neighbour == Neighbour::TopFreeBefore;
    void* before = freeBefore ? PrivateHeapAllocate(heap, 4000, false) : nullptr;
    auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, c.oldSize, false));
    ASSERT_NE(block, nullptr);
    const bool atTop =
        c.neighbour == Neighbour::Top || c.neighbour == Neighbour::WholeTop || c.neighbour == Neighbour::TopFreeBefore;
    if (!atTop) {
        void* next = PrivateHeapAllocate(heap, c.neighbour == Neighbour::SmallFree ? 32u : 4000u, false);
        void* fence = PrivateHeapAllocate(heap, 16, false); // keeps the neighbour from reaching the tail
        ASSERT_TRUE(next && fence);
        if (c.neighbour != Neighbour::Live && c.neighbour != Neighbour::FreeBefore) {
            ASSERT_TRUE(PrivateHeapRelease(heap, next));
        }
    }
    if (before != nullptr) {
        ASSERT_TRUE(PrivateHeapRelease(heap, before));
    }
    for (uint32_t i = 0; i < c.oldSize; ++i) {
        block[i] = static_cast<unsigned char>(i * 7u + 3u);
    }
    // At the top, the largest placeable block is the top's: any listed neighbour is smaller.
    const uint32_t topBefore = PrivateHeapLargestPlaceable(heap);
    const uint32_t newSize =
        c.neighbour == Neighbour::WholeTop ? topBefore + PrivateHeapFootprint(c.oldSize) : c.newSize;

    auto* resized = static_cast<unsigned char*>(PrivateHeapReAllocate(heap, block, newSize));
    ASSERT_NE(resized, nullptr);
    EXPECT_TRUE(Aligned(resized));
    EXPECT_EQ(resized == block, c.inPlace);
    EXPECT_EQ(PrivateHeapBlockSize(heap, resized), newSize);
    for (uint32_t i = 0; i < std::min(c.oldSize, newSize); ++i) {
        ASSERT_EQ(resized[i], static_cast<unsigned char>(i * 7u + 3u)) << i;
    }
    std::memset(resized, 0x5A, newSize); // the whole new size is writable
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    if (atTop) {
        // The growth took from the top exactly the units it added, and no more.
        const uint32_t added = PrivateHeapFootprint(newSize) - PrivateHeapFootprint(c.oldSize);
        EXPECT_EQ(PrivateHeapLargestPlaceable(heap), c.neighbour == Neighbour::WholeTop ? 0u : topBefore - added);
    }
    if (!c.inPlace) {
        EXPECT_FALSE(PrivateHeapRelease(heap, block)) << "the old block must be gone";
    }
    EXPECT_TRUE(PrivateHeapRelease(heap, resized));
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroy(heap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateHeapResize,
    ::testing::Values(ResizeCase{"SameSize", 100, 100, Neighbour::Live, true},
                      ResizeCase{"ShrinkALittle", 100, 99, Neighbour::Live, true},
                      ResizeCase{"ShrinkALot", 4000, 10, Neighbour::Live, true},
                      ResizeCase{"ShrinkBesideFree", 4000, 10, Neighbour::Free, true},
                      ResizeCase{"ShrinkToZero", 100, 0, Neighbour::Live, true},
                      ResizeCase{"GrowWithinCapacity", 100, 104, Neighbour::Live, true},
                      ResizeCase{"GrowWithinCapacityAfterFree", 100, 104, Neighbour::FreeBefore, true},
                      ResizeCase{"ShrinkWithinCapacityAfterFree", 104, 100, Neighbour::FreeBefore, true},
                      ResizeCase{"GrowIntoFreeNeighbour", 100, 3000, Neighbour::Free, true},
                      ResizeCase{"GrowTakingAllOfNeighbour", 100, 100 + 4000 + 8, Neighbour::Free, true},
                      ResizeCase{"GrowIntoTop", 100, 3000, Neighbour::Top, true},
                      ResizeCase{"GrowIntoTopByOneUnit", 104, 105, Neighbour::Top, true},
                      ResizeCase{"GrowIntoTopAfterFree", 100, 3000, Neighbour::TopFreeBefore, true},
                      ResizeCase{"GrowTakingAllOfTop", 100, 0, Neighbour::WholeTop, true},
                      ResizeCase{"GrowPastFreeNeighbour", 100, 1000, Neighbour::SmallFree, false},
                      ResizeCase{"GrowPastLiveNeighbour", 100, 105, Neighbour::Live, false},
                      ResizeCase{"GrowFromZero", 0, 5000, Neighbour::Live, false},
                      ResizeCase{"GrowLargeBlock", 8192, 16384, Neighbour::Live, false}),
    [](const ::testing::TestParamInfo<ResizeCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ZoneHeap, ResizeThatCannotFitFailsAndLeavesTheBlockAsItWas)
{
    auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 200'000, false));
    void* other = PrivateHeapAllocate(heap, 50'000, false);
    ASSERT_TRUE(block && other);
    std::memset(block, 0x77, 200'000);
    EXPECT_EQ(PrivateHeapReAllocate(heap, block, 230'000), nullptr);
    EXPECT_EQ(PrivateHeapReAllocate(heap, block, UINT32_MAX), nullptr);
    EXPECT_EQ(PrivateHeapBlockSize(heap, block), 200'000u);
    EXPECT_EQ(block[0], 0x77);
    EXPECT_EQ(block[199'999], 0x77);
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    EXPECT_TRUE(PrivateHeapRelease(heap, other));
    EXPECT_TRUE(PrivateHeapRelease(heap, block));
}

// An item array grows by one 4-byte item per call. Resizing must not move it at every call, or an
// append loop copies quadratically.
TEST_F(ZoneHeap, ArrayGrownOneItemAtATimeRarelyMoves)
{
    struct Scenario {
        const char* name;
        bool allocateBetweenAppends; // other blocks placed while the array grows
        uint32_t maxMoves;
    };
    for (const Scenario& s : {Scenario{"alone", false, 2}, Scenario{"interleaved", true, 64}}) {
        std::vector<void*> others{PrivateHeapAllocate(heap, 24, false)}; // a live block right after
        auto* array = static_cast<uint32_t*>(PrivateHeapAllocate(heap, 4, false));
        others.push_back(PrivateHeapAllocate(heap, 24, false));
        ASSERT_NE(array, nullptr);
        uint32_t moves = 0;
        for (uint32_t count = 1; count <= 1000; ++count) {
            array[count - 1] = count;
            auto* grown = static_cast<uint32_t*>(PrivateHeapReAllocate(heap, array, (count + 1) * 4));
            ASSERT_NE(grown, nullptr);
            moves += grown != array ? 1u : 0u;
            array = grown;
            if (s.allocateBetweenAppends) {
                others.push_back(PrivateHeapAllocate(heap, 24, false));
                ASSERT_NE(others.back(), nullptr);
            }
        }
        for (uint32_t i = 0; i < 1000; ++i) {
            ASSERT_EQ(array[i], i + 1) << s.name;
        }
        EXPECT_LE(moves, s.maxMoves) << s.name;
        EXPECT_EQ(PrivateHeapCheck(heap), 0u) << s.name;
        EXPECT_TRUE(PrivateHeapRelease(heap, array));
        for (void* other : others) {
            EXPECT_TRUE(PrivateHeapRelease(heap, other));
        }
    }
}

// --- Addresses that are not live blocks ---------------------------------------------------------

TEST_F(ZoneHeap, RejectsEveryAddressThatIsNotALiveBlockAndKeepsWorking)
{
    auto* a = static_cast<char*>(PrivateHeapAllocate(heap, 64, false));
    auto* b = static_cast<char*>(PrivateHeapAllocate(heap, 64, false));
    auto* c = static_cast<char*>(PrivateHeapAllocate(heap, 64, false));
    ASSERT_TRUE(a && b && c);
    std::memset(b, 0, 64); // zeros inside a block must not pass for a header
    PrivateHeap* other = PrivateHeapCreate(0, kZoneMaximum);
    void* foreign = PrivateHeapAllocate(other, 64, false);
    void* fromMalloc = std::malloc(64);
    char onStack[64] = {};
    ASSERT_TRUE(PrivateHeapRelease(heap, c));

    struct Bad {
        const char* name;
        void* address;
    };
    const Bad bad[] = {
        {"null", nullptr},       {"released", c},         {"interior", b + 16},
        {"misaligned", b + 1},   {"other heap", foreign}, {"C allocator", fromMalloc},
        {"stack", onStack + 16}, {"heap control", heap},
    };
    for (const Bad& x : bad) {
        EXPECT_FALSE(PrivateHeapRelease(heap, x.address)) << x.name;
        EXPECT_EQ(PrivateHeapBlockSize(heap, x.address), kHeapBadBlockSize) << x.name;
        EXPECT_EQ(PrivateHeapReAllocate(heap, x.address, 32), nullptr) << x.name;
        EXPECT_EQ(PrivateHeapCheck(heap), 0u) << x.name;
    }
    EXPECT_EQ(PrivateHeapBlockSize(heap, a), 64u);
    EXPECT_TRUE(PrivateHeapRelease(heap, a));
    EXPECT_FALSE(PrivateHeapRelease(heap, a)) << "double free";
    // b is now between two free blocks; releasing it merges all three.
    EXPECT_TRUE(PrivateHeapRelease(heap, b));
    EXPECT_FALSE(PrivateHeapRelease(heap, b)) << "double free of a merged block";
    EXPECT_FALSE(PrivateHeapRelease(heap, c)) << "double free of a block merged away";
    void* fresh = PrivateHeapAllocate(heap, 64, true);
    EXPECT_NE(fresh, nullptr);
    EXPECT_TRUE(PrivateHeapRelease(heap, fresh));

    std::free(fromMalloc);
    PrivateHeapDestroy(other);
}

// The release of a heap's blocks just before its destruction answers, for every address, what a
// sized release answers, and leaves the heap sound for the destruction; it may leave the block live.
TEST(PrivateHeapReleaseBeforeDestroy, AnswersAsASizedReleaseForEveryAddress)
{
    PrivateHeap* other = PrivateHeapCreate(0, kZoneMaximum);
    ASSERT_NE(other, nullptr);
    void* foreign = PrivateHeapAllocate(other, 64, false);
    for (int kind = 0; kind < 8; ++kind) {
        SCOPED_TRACE(kind);
        PrivateHeap* twins[2] = {PrivateHeapCreate(0, kZoneMaximum), PrivateHeapCreate(0, kZoneMaximum)};
        ASSERT_TRUE(twins[0] != nullptr && twins[1] != nullptr);
        void* addresses[2] = {};
        for (int t = 0; t < 2; ++t) {
            PrivateHeap* heap = twins[t];
            auto* header = static_cast<char*>(PrivateHeapAllocate(heap, kZoneHeader, false));
            auto* block =
                static_cast<char*>(PrivateHeapAllocate(heap, 100 + 1000u * static_cast<uint32_t>(kind), true));
            auto* freed = static_cast<char*>(PrivateHeapAllocate(heap, 64, false));
            ASSERT_TRUE(header && block && freed);
            ASSERT_TRUE(PrivateHeapRelease(heap, freed));
            void* const choices[8] = {block, header, block + 16, block + 1, freed, foreign, nullptr, heap};
            addresses[t] = choices[kind];
        }
        uint32_t sized = 0;
        uint32_t beforeDestroy = 0;
        const bool expected = PrivateHeapReleaseSized(twins[0], addresses[0], &sized);
        EXPECT_EQ(PrivateHeapReleaseBeforeDestroy(twins[1], addresses[1], &beforeDestroy), expected);
        EXPECT_EQ(beforeDestroy, sized);
        EXPECT_EQ(expected, kind < 2) << "only the live blocks are released";
        EXPECT_EQ(PrivateHeapCheck(twins[1]), 0u);
        PrivateHeapDestroy(twins[0]);
        PrivateHeapDestroySerialised(twins[1]);
    }
    PrivateHeapDestroy(other);
}

// The checker must see damage; otherwise every test that relies on it proves nothing. The heap is
// too large for a cached region, so its mapping is fresh and its high-water mark is known to be low.
TEST(PrivateHeapChecker, CountsDamage)
{
    if (TrackingActive()) {
        GTEST_SKIP() << "writing into bookkeeping is itself reported by the memory checker";
    }
    PrivateHeap* heap = PrivateHeapCreate(0, 1'000'000);
    ASSERT_NE(heap, nullptr);
    auto* a = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 100, false));
    auto* b = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 100, false));
    auto* c = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 100, false));
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(PrivateHeapRelease(heap, b));
    ASSERT_EQ(PrivateHeapCheck(heap), 0u);

    struct Damage {
        const char* name;
        unsigned char* at;
        unsigned char flip = 0x5C;
    };
    // A header's top byte (the one before the payload on these little-endian targets) holds the
    // live bit and, below it, the mark of a free predecessor.
    const Damage damage[] = {
        {"size field of a live block", a - 8},     {"prev field of a live block", c - 5}, {"link of a free block", b},
        {"requested size of a live block", a - 2}, {"the never-written tail", c + 4000},
        {"mark of the free block before a live one", c - 1, 0x40},
        {"mark of a free predecessor on the first block", a - 1, 0x40},
    };
    for (const Damage& d : damage) {
        const unsigned char saved = *d.at;
        *d.at = static_cast<unsigned char>(saved ^ d.flip);
        EXPECT_GT(PrivateHeapCheck(heap), 0u) << d.name;
        *d.at = saved;
        EXPECT_EQ(PrivateHeapCheck(heap), 0u) << d.name;
    }
    PrivateHeapDestroy(heap);
}

// --- Region cache ----------------------------------------------------------------------------

TEST(PrivateHeapRegions, CreateAndDestroyInALoopReusesCachedRegions)
{
    const PrivateHeapRegionStats before = PrivateHeapRegionStatistics();
    for (int i = 0; i < 1000; ++i) {
        PrivateHeap* heap = PrivateHeapCreate(356, kZoneMaximum);
        ASSERT_NE(heap, nullptr);
        void* block = PrivateHeapAllocate(heap, 100, true);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xEE, 100);
        PrivateHeapDestroy(heap);
    }
    const PrivateHeapRegionStats after = PrivateHeapRegionStatistics();
    EXPECT_LE(after.mapped - before.mapped, 1u);
    EXPECT_EQ(after.unmapped, before.unmapped);
    EXPECT_GE(after.reused - before.reused, 999u);
}

TEST(PrivateHeapRegions, CacheIsBoundedAndLargeHeapsGetTheirOwnMapping)
{
    std::vector<PrivateHeap*> heaps;
    for (int i = 0; i < 40; ++i) {
        heaps.push_back(PrivateHeapCreate(0, kZoneMaximum));
        ASSERT_NE(heaps.back(), nullptr);
    }
    const PrivateHeapRegionStats before = PrivateHeapRegionStatistics();
    for (PrivateHeap* heap : heaps) {
        PrivateHeapDestroy(heap);
    }
    const PrivateHeapRegionStats after = PrivateHeapRegionStatistics();
    EXPECT_GE(after.unmapped - before.unmapped, 40u - 8u) << "at most a few regions are kept";

    PrivateHeap* large = PrivateHeapCreate(0, kRecordMaximum);
    ASSERT_NE(large, nullptr);
    PrivateHeapDestroy(large);
    EXPECT_EQ(PrivateHeapRegionStatistics().unmapped, after.unmapped + 1u);
}

// Heaps do no locking, but the region cache is shared: threads creating and destroying their own
// heaps at once must each get a sound, zeroed heap.
TEST(PrivateHeapRegions, ThreadsCreatingAndDestroyingHeapsAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(6, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            Random random(static_cast<uint32_t>(t));
            for (int round = 0; round < 300; ++round) {
                PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
                if (heap == nullptr) {
                    ++failures[t];
                    continue;
                }
                std::vector<unsigned char*> blocks;
                for (int i = 0; i < 20; ++i) {
                    const uint32_t size = random() % 3000;
                    auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, size, true));
                    if (block == nullptr || std::any_of(block, block + size, [](unsigned char x) { return x != 0; })) {
                        ++failures[t];
                        break;
                    }
                    std::memset(block, static_cast<int>(t + 1), size);
                    blocks.push_back(block);
                }
                failures[t] += PrivateHeapCheck(heap);
                PrivateHeapDestroy(heap);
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

#if defined(MEMORY_REGION_CHUNKS)
// Zone-sized regions come from chunks of one huge page, eight to a chunk in address order; only
// chunks mapped once the process holds a chunk's worth of regions are advised for huge pages, and
// those before against them, so a process with a few zones keeps small pages. A region given back
// is unmapped alone: its neighbours in the chunk keep their heaps. Run in a fresh process, which
// holds no region yet.
std::string VmFlagsOf(const void* address)
{
    std::FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (maps == nullptr) {
        return "unreadable";
    }
    char line[512];
    bool inside = false;
    std::string flags = "not mapped";
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        if (std::sscanf(line, "%lx%c%lx", &start, &dash, &end) == 3 && dash == '-') {
            inside = Address(address) >= start && Address(address) < end;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(maps);
    return flags;
}

bool AdvisedForHugePages(const void* address) { return VmFlagsOf(address).find(" hg") != std::string::npos; }
bool AdvisedAgainstHugePages(const void* address) { return VmFlagsOf(address).find(" nh") != std::string::npos; }

// Whether the system keeps the advice at all, asked of a scratch mapping: a kernel without huge
// pages refuses it, and a process may not see /sys (a build chroot, a sandbox) on one that has them.
bool SystemKeepsHugePageAdvice()
{
    void* probe = mmap(nullptr, kRegionChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        return false;
    }
    const bool kept = madvise(probe, kRegionChunkBytes, MADV_HUGEPAGE) == 0 && AdvisedForHugePages(probe);
    munmap(probe, kRegionChunkBytes);
    return kept;
}

constexpr uint32_t kPerChunk = static_cast<uint32_t>(kRegionChunkBytes / (256u * 1024u));
static_assert(kPerChunk == kRegionsBeforeHugePages, "the first chunk is the one left unadvised");

std::string CheckRegionChunks()
{
    const bool systemAdvises = SystemKeepsHugePageAdvice();
    std::vector<PrivateHeap*> heaps;
    for (uint32_t i = 0; i < 3 * kPerChunk; ++i) {
        PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
        if (heap == nullptr) {
            return "a heap was refused";
        }
        auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 5000, true));
        if (block == nullptr) {
            return "a block was refused";
        }
        std::memset(block, static_cast<int>(i + 1), 5000);
        heaps.push_back(heap);
    }
    for (uint32_t i = 0; i < heaps.size(); ++i) {
        const uintptr_t chunk = Address(heaps[i - i % kPerChunk]);
        if (chunk % kRegionChunkBytes != 0) {
            return "chunk " + std::to_string(i / kPerChunk) + " is not aligned to a huge page";
        }
        if (Address(heaps[i]) != chunk + (i % kPerChunk) * 256u * 1024u) {
            return "heap " + std::to_string(i) + " is not carved in order from its chunk";
        }
        const bool advised = AdvisedForHugePages(heaps[i]);
        if (advised != (systemAdvises && i >= kPerChunk)) {
            return "heap " + std::to_string(i) + (advised ? " is" : " is not") + " advised for huge pages: " +
                   VmFlagsOf(heaps[i]);
        }
        const bool against = AdvisedAgainstHugePages(heaps[i]);
        if (against != (systemAdvises && i < kPerChunk)) {
            return "heap " + std::to_string(i) + (against ? " is" : " is not") +
                   " advised against huge pages: " + VmFlagsOf(heaps[i]);
        }
    }
    // Fill the region cache with the first chunk's regions, so that the next two releases unmap.
    const PrivateHeapRegionStats before = PrivateHeapRegionStatistics();
    for (uint32_t i = 0; i < kPerChunk; ++i) {
        PrivateHeapDestroy(heaps[i]);
    }
    PrivateHeapDestroy(heaps[kPerChunk + 3]);
    PrivateHeapDestroy(heaps[2 * kPerChunk]);
    if (PrivateHeapRegionStatistics().unmapped - before.unmapped != 2u) {
        return "the releases past the cache did not unmap";
    }
    const auto* unmapped = reinterpret_cast<const char*>(heaps[kPerChunk + 3]);
    if (VmFlagsOf(unmapped) != "not mapped" || VmFlagsOf(unmapped + 256u * 1024u - 1u) != "not mapped") {
        return "a region given back is still mapped in part";
    }
    for (uint32_t i = kPerChunk; i < heaps.size(); ++i) {
        if (i == kPerChunk + 3 || i == 2 * kPerChunk) {
            continue;
        }
        const auto* base = reinterpret_cast<const unsigned char*>(heaps[i]);
        if (PrivateHeapCheck(heaps[i]) != 0 || AdvisedForHugePages(base) != systemAdvises) {
            return "heap " + std::to_string(i) + " was harmed by a neighbour's unmapping";
        }
        void* block = PrivateHeapAllocate(heaps[i], 100, true);
        if (block == nullptr || PrivateHeapRelease(heaps[i], block) == false) {
            return "heap " + std::to_string(i) + " no longer places blocks";
        }
        PrivateHeapDestroy(heaps[i]);
    }
    return "";
}

// Runs `check` in a fresh process, whose chunk cursor no other test has moved: its fault, if any,
// is the child's message.
void ExpectNoFaultInAFreshProcess(std::string (*check)())
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string fault = check();
            std::fputs(fault.c_str(), stderr);
            std::_Exit(fault.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PrivateHeapRegions, ZoneRegionsAreCarvedFromHugePageChunksAdvisedOnceManyAreHeld)
{
    ExpectNoFaultInAFreshProcess(&CheckRegionChunks);
}

// Pages of the chunk at `chunk` that the system has committed.
uint32_t CommittedPagesOfChunk(const void* chunk)
{
    std::vector<unsigned char> resident(kRegionChunkBytes / 4096u);
    if (mincore(const_cast<void*>(chunk), kRegionChunkBytes, resident.data()) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1u) != 0; }));
}

// In a process with threads, once it holds a chunk's worth of regions, the chunk after the
// cursor's is mapped (advised, aligned, untouched) as soon as the cursor has one; it is given once
// to be committed, again only after it is given back, and the cursor moves on to it when its own
// chunk is used up, carves it in order, and maps the next one ahead.
std::string CheckChunkMappedAhead()
{
    std::thread([] {}).join(); // from now on the process has had threads
    const bool systemAdvises = SystemKeepsHugePageAdvice();
    std::vector<PrivateHeap*> heaps;
    auto create = [&heaps] {
        PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
        if (heap != nullptr) {
            heaps.push_back(heap);
        }
        return heap;
    };
    for (uint32_t i = 0; i + 1 < kPerChunk; ++i) {
        if (create() == nullptr) {
            return "a heap was refused";
        }
        if (ChunkAhead() != nullptr) {
            return "a chunk was mapped ahead while the process held " + std::to_string(i + 1) + " regions";
        }
    }
    const PrivateHeap* last = create();
    const auto* ahead = static_cast<const char*>(ChunkAhead());
    if (last == nullptr || ahead == nullptr) {
        return "no chunk was mapped ahead once the process held a chunk's worth of regions";
    }
    if (Address(ahead) % kRegionChunkBytes != 0 || Address(ahead) == Address(heaps[0])) {
        return "the chunk ahead is not a chunk of its own, aligned to a huge page";
    }
    if (AdvisedForHugePages(ahead) != systemAdvises) {
        return "the chunk ahead is not advised for huge pages: " + VmFlagsOf(ahead);
    }
    if (CommittedPagesOfChunk(ahead) != 0) {
        return "the chunk ahead was committed before anyone was asked to";
    }
    uint32_t bytes = 0;
    if (TakeChunkToCommit(&bytes) != ahead || bytes != kRegionChunkBytes) {
        return "the chunk ahead was not given to commit";
    }
    if (TakeChunkToCommit(&bytes) != nullptr || bytes != 0) {
        return "the chunk ahead was given twice";
    }
    ReturnChunkToCommit(ahead);
    if (TakeChunkToCommit(&bytes) != ahead) {
        return "the chunk ahead, given back, was not given again";
    }
    const char* next = nullptr;
    for (uint32_t i = 0; i < kPerChunk; ++i) {
        const PrivateHeap* heap = create();
        if (heap == nullptr || Address(heap) != Address(ahead) + i * 256u * 1024u) {
            return "heap " + std::to_string(kPerChunk + i) + " is not carved in order from the chunk ahead";
        }
        const auto* nowAhead = static_cast<const char*>(ChunkAhead());
        if (nowAhead == nullptr || nowAhead == ahead || (next != nullptr && nowAhead != next)) {
            return "no new chunk is kept ahead of the cursor's: heap " + std::to_string(kPerChunk + i);
        }
        next = nowAhead;
    }
    if (create() != static_cast<const void*>(next)) {
        return "the cursor did not move on to the next chunk ahead";
    }
    for (PrivateHeap* heap : heaps) {
        if (PrivateHeapCheck(heap) != 0) {
            return "a heap is unsound";
        }
        PrivateHeapDestroy(heap);
    }
    return "";
}

TEST(PrivateHeapRegions, InAProcessWithThreadsTheNextChunkIsMappedAheadAndGivenOnceToCommit)
{
    ExpectNoFaultInAFreshProcess(&CheckChunkMappedAhead);
}

#if !defined(MEMORY_TRACK_ASAN) && !defined(MEMORY_TEST_TSAN)
// A process near its address-space limit, with room for a few regions but not for the reservation
// a chunk takes (twice its size), still gets its zone heaps, each region mapped alone, and errno
// stays as it was. Exit code 0: all well; 3: the limit could not be set; 1: a fault.
[[noreturn]] void CreateHeapsPastAChunksRoom()
{
    std::vector<PrivateHeap*> heaps;
    for (uint32_t i = 0; i < kPerChunk; ++i) { // the first chunk used up
        heaps.push_back(PrivateHeapCreate(0, kZoneMaximum));
    }
    const long pages = FirstNumberIn("/proc/self/statm");
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 4u * 256u * 1024u;
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::_Exit(3);
    }
    bool sound = true;
    for (int i = 0; i < 3 && sound; ++i) {
        errno = EINTR; // no mapping call sets it
        PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
        sound = heap != nullptr && errno == EINTR;
        if (sound) {
            auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, 5000, true));
            sound = block != nullptr && block[4999] == 0 && PrivateHeapCheck(heap) == 0;
            heaps.push_back(heap);
        }
    }
    setrlimit(RLIMIT_AS, &saved);
    for (PrivateHeap* heap : heaps) {
        sound = sound && heap != nullptr;
        PrivateHeapDestroy(heap);
    }
    std::_Exit(sound ? 0 : 1);
}

TEST(PrivateHeapRegions, ZoneHeapsAreMadeWhereThereIsRoomForARegionButNotForAChunk)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CreateHeapsPastAChunksRoom(), ::testing::ExitedWithCode(0), "");
}
#endif // the sanitizers reserve address space of their own as they go
#endif // regions are mapped one by one where there are no chunks

// The serialised pair keeps the region it was last given back for its next creation. That region,
// dirtied by its last heap (blocks written everywhere, some left live at destruction), must make
// a heap like a fresh one: the maximum asked for now, zero fill, sound bookkeeping, the same
// address, and no mapping of its own. Heaps pass freely between the two pairs.
struct HotRegionCase {
    const char* name;
    bool madeSerialised;  // the dirtied heap came from the serialised pair
    bool leaveBlocksLive; // some of its blocks were still live when it was destroyed
    uint32_t nextMaximum; // the maximum the next serialised heap asks for
};

void PrintTo(const HotRegionCase& c, std::ostream* os) { *os << c.name; }

class PrivateHeapHotRegion : public ::testing::TestWithParam<HotRegionCase> {};

TEST_P(PrivateHeapHotRegion, IsHandedToTheNextSerialisedHeapAsGoodAsNew)
{
    const HotRegionCase& c = GetParam();
    // Empties the hot slot (the test runs alone in its thread), so that the next serialised
    // destruction fills it with the dirtied region.
    PrivateHeap* drained = PrivateHeapCreateSerialised(0, kZoneMaximum);
    ASSERT_NE(drained, nullptr);

    PrivateHeap* dirty =
        c.madeSerialised ? PrivateHeapCreateSerialised(0, kZoneMaximum) : PrivateHeapCreate(0, kZoneMaximum);
    ASSERT_NE(dirty, nullptr);
    std::vector<void*> blocks;
    for (void* block = nullptr; (block = PrivateHeapAllocate(dirty, 3000, false)) != nullptr;) {
        std::memset(block, 0xA5, 3000);
        blocks.push_back(block);
    }
    ASSERT_GT(blocks.size(), 80u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!c.leaveBlocksLive || i % 3 != 0) {
            ASSERT_TRUE(PrivateHeapRelease(dirty, blocks[i]));
        }
    }
    PrivateHeapDestroySerialised(dirty);

    const PrivateHeapRegionStats before = PrivateHeapRegionStatistics();
    PrivateHeap* heap = PrivateHeapCreateSerialised(0, c.nextMaximum);
    const PrivateHeapRegionStats after = PrivateHeapRegionStatistics();
    ASSERT_EQ(heap, dirty) << "the region just given back is taken again";
    EXPECT_EQ(after.mapped, before.mapped);
    EXPECT_EQ(after.reused, before.reused + 1u);
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    EXPECT_EQ(PrivateHeapLargestPlaceable(heap), (c.nextMaximum & ~(kHeapAlignment - 1u)) - 8u);

    // Every byte a block can take is handed out zeroed, and nothing beyond the maximum.
    uint64_t granted = 0;
    for (uint32_t size : {1000u, 100u, 8u}) {
        for (unsigned char* block = nullptr;
             (block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, size, true))) != nullptr;) {
            ASSERT_TRUE(std::all_of(block, block + size, [](unsigned char x) { return x == 0; })) << size;
            granted += PrivateHeapFootprint(size);
        }
    }
    EXPECT_LE(granted, c.nextMaximum);
    EXPECT_GT(granted + 32u, c.nextMaximum & ~(kHeapAlignment - 1u));
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroy(heap);
    PrivateHeapDestroySerialised(drained);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateHeapHotRegion,
                         ::testing::Values(HotRegionCase{"SerialisedEmptied", true, false, kZoneMaximum},
                                           HotRegionCase{"SerialisedWithLiveBlocks", true, true, kZoneMaximum},
                                           HotRegionCase{"LockedHeapGivenBackSerialised", false, true, kZoneMaximum},
                                           HotRegionCase{"SmallerMaximumNext", true, false, 40'000u},
                                           HotRegionCase{"SmallerMaximumAfterLiveBlocks", true, true, 40'000u}),
                         [](const ::testing::TestParamInfo<HotRegionCase>& param) {
                             return std::string(param.param.name);
                         });

// A heap made with its first block laid out straight is the heap that a creation followed by an
// allocation of that block makes: the block at the same place with the size asked for, sound
// bookkeeping, the same room left, and the same places for every later block, whether the region
// is fresh, a standard one, or the hot region just dirtied by another heap. A block that does not
// fit is refused as the allocation would refuse it, and the heap is made all the same.
struct FirstBlockCase {
    uint32_t maximum;
    uint32_t firstSize;
};

// Fills a zone-sized heap made by the serialised pair with written blocks and gives it back, so that
// the next serialised creation reuses a region whose arena is dirty below its high-water mark.
void LeaveADirtyHotRegion()
{
    PrivateHeap* dirty = PrivateHeapCreateSerialised(0, kZoneMaximum);
    ASSERT_NE(dirty, nullptr);
    for (void* block = nullptr; (block = PrivateHeapAllocate(dirty, 5000, false)) != nullptr;) {
        std::memset(block, 0x5A, 5000);
    }
    PrivateHeapDestroySerialised(dirty);
}

// A heap made with its first block laid out, beside a twin made plainly and given the same block by
// an allocation, both after a dirty hot region when asked; the first block is null in both or in
// neither.
struct FirstBlockTwins {
    PrivateHeap* heap = nullptr;
    PrivateHeap* plain = nullptr;
    void* laid = nullptr;
    void* allocated = nullptr;
};

void MakeFirstBlockTwins(uint32_t maximum, uint32_t firstSize, bool dirtyHotRegion, FirstBlockTwins& twins)
{
    if (dirtyHotRegion) {
        ASSERT_NO_FATAL_FAILURE(LeaveADirtyHotRegion());
    }
    twins.laid = reinterpret_cast<void*>(uintptr_t{1}); // must read null when the block does not fit
    twins.heap = PrivateHeapCreateSerialisedWithBlock(0, maximum, firstSize, &twins.laid);
    twins.plain = PrivateHeapCreate(0, maximum);
    ASSERT_NE(twins.heap, nullptr);
    ASSERT_NE(twins.plain, nullptr);
    twins.allocated = PrivateHeapAllocate(twins.plain, firstSize, false);
    ASSERT_EQ(twins.laid == nullptr, twins.allocated == nullptr);
}

TEST(PrivateHeapFirstBlock, IsPlacedAsTheFirstAllocationOfAFreshHeapWouldPlaceIt)
{
    const uint32_t arena40 = PrivateHeapFootprint(kZoneHeader);
    const FirstBlockCase cases[] = {
        {kZoneMaximum, kZoneHeader},  // a zone's heap and its header
        {kZoneMaximum, 24},           // the 32-bit header
        {kZoneMaximum, 0},            // a minimal block
        {40'000, 8192},               // a smaller standard region
        {kRecordMaximum, 16'384},     // a mapping of its own
        {arena40, kZoneHeader},       // the block fills the arena: no top block left
        {arena40 + 8u, kZoneHeader},  // one unit left over (a fragment with 8-byte units)
        {arena40 + 16u, kZoneHeader}, // the smallest listed rest
        {arena40, kZoneHeader + 9u},  // one byte more than the arena holds
        {kZoneMaximum, kZoneMaximum}, // far more than the arena holds
    };
    for (const bool dirtyHotRegion : {false, true}) {
        for (const FirstBlockCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "maximum " << c.maximum << ", first block " << c.firstSize
                                            << (dirtyHotRegion ? ", after a dirty hot region" : ""));
            FirstBlockTwins twins;
            ASSERT_NO_FATAL_FAILURE(MakeFirstBlockTwins(c.maximum, c.firstSize, dirtyHotRegion, twins));
            PrivateHeap* heap = twins.heap;
            PrivateHeap* plain = twins.plain;
            void* laid = twins.laid;
            void* allocated = twins.allocated;
            if (laid != nullptr) {
                EXPECT_EQ(Address(laid) - Address(heap), Address(allocated) - Address(plain));
                EXPECT_EQ(PrivateHeapBlockSize(heap, laid), c.firstSize);
                std::memset(laid, 0x33, c.firstSize); // the caller's to write
            }
            EXPECT_EQ(PrivateHeapCheck(heap), 0u);
            EXPECT_EQ(PrivateHeapLargestPlaceable(heap), PrivateHeapLargestPlaceable(plain));
            // Later blocks, zero-filled ones among them, go to the same places until both refuse.
            const uint32_t sizes[] = {100, 8, 3000, 1, 700};
            for (uint32_t i = 0;; ++i) {
                const uint32_t size = sizes[i % 5];
                auto* next = static_cast<unsigned char*>(PrivateHeapAllocate(heap, size, true));
                void* expected = PrivateHeapAllocate(plain, size, true);
                ASSERT_EQ(next == nullptr, expected == nullptr) << "block " << i;
                if (next == nullptr) {
                    break;
                }
                ASSERT_EQ(Address(next) - Address(heap), Address(expected) - Address(plain)) << "block " << i;
                ASSERT_TRUE(std::all_of(next, next + size, [](unsigned char x) { return x == 0; })) << "block " << i;
            }
            EXPECT_EQ(PrivateHeapCheck(heap), 0u);
            if (laid != nullptr) {
                EXPECT_TRUE(PrivateHeapRelease(heap, laid)) << "the first block is a live block like any other";
                EXPECT_EQ(PrivateHeapCheck(heap), 0u);
            }
            PrivateHeapDestroySerialised(heap);
            PrivateHeapDestroy(plain);
        }
    }
}

// The block asked for right after a heap was made with its first block is the block that the
// general allocation gives in a twin heap: the same place, size, answer and room left, a
// zero fill that leaves only the named bytes to the caller, and the same places for every later
// block, whether the hot region was just dirtied or not. A heap made without a first block (it did
// not fit) takes the block just as well; a request past the room left is refused.
struct AfterFirstCase {
    uint32_t maximum;
    uint32_t firstSize;
    uint32_t size;
};

TEST(PrivateHeapFirstBlock, TheNextBlockIsTheOneTheGeneralAllocationGives)
{
    const uint32_t header = PrivateHeapFootprint(kZoneHeader);
    const uint32_t fill = PrivateHeapFootprint(500) - 8u; // a request whose footprint is exactly 500's
    const AfterFirstCase cases[] = {
        {kZoneMaximum, kZoneHeader, 100},                                // a lone handle's block
        {kZoneMaximum, kZoneHeader, 0},                                  // a minimal block
        {kZoneMaximum, kZoneHeader, 8192},                               // the largest small handle
        {header + PrivateHeapFootprint(fill), kZoneHeader, fill},        // fills the rest: no top left
        {header + PrivateHeapFootprint(fill) + 8u, kZoneHeader, fill},   // one unit left after it
        {header + PrivateHeapFootprint(fill), kZoneHeader, fill + 1u},   // one byte too many
        {kZoneMaximum, kZoneHeader, kZoneMaximum},                       // far too many
        {header + PrivateHeapFootprint(100), header + PrivateHeapFootprint(100), 100}, // no first block
        {kZoneMaximum, kZoneMaximum, kZoneMaximum - 16u},                // no first block, the arena filled
    };
    for (const bool dirtyHotRegion : {false, true}) {
        for (const AfterFirstCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "maximum " << c.maximum << ", first " << c.firstSize << ", next "
                                            << c.size << (dirtyHotRegion ? ", after a dirty hot region" : ""));
            FirstBlockTwins twins;
            ASSERT_NO_FATAL_FAILURE(MakeFirstBlockTwins(c.maximum, c.firstSize, dirtyHotRegion, twins));
            PrivateHeap* heap = twins.heap;
            PrivateHeap* plain = twins.plain;

            uint32_t toClear = UINT32_MAX;
            auto* next = static_cast<unsigned char*>(PrivateHeapAllocateUnclearedAfterFirst(heap, c.size, &toClear));
            uint32_t twinToClear = UINT32_MAX;
            void* expected = PrivateHeapAllocateUncleared(plain, c.size, &twinToClear);
            ASSERT_EQ(next == nullptr, expected == nullptr);
            if (next == nullptr) {
                EXPECT_EQ(toClear, 0u);
            } else {
                EXPECT_EQ(Address(next) - Address(heap), Address(expected) - Address(plain));
                EXPECT_EQ(PrivateHeapBlockSize(heap, next), c.size);
                ASSERT_LE(toClear, c.size);
                EXPECT_TRUE(std::all_of(next + toClear, next + c.size, [](unsigned char x) { return x == 0; }))
                    << "the bytes past those left to the caller are zero";
                std::memset(next, 0x44, c.size); // the caller's to write
            }
            EXPECT_EQ(PrivateHeapCheck(heap), 0u);
            EXPECT_EQ(PrivateHeapLargestPlaceable(heap), PrivateHeapLargestPlaceable(plain));
            // Later blocks go to the same places until both refuse, and every block can go back.
            std::vector<void*> later;
            for (uint32_t i = 0;; ++i) {
                const uint32_t size = (i % 2 == 0) ? 3000u : 24u;
                void* more = PrivateHeapAllocate(heap, size, true);
                void* twin = PrivateHeapAllocate(plain, size, true);
                ASSERT_EQ(more == nullptr, twin == nullptr) << "block " << i;
                if (more == nullptr) {
                    break;
                }
                ASSERT_EQ(Address(more) - Address(heap), Address(twin) - Address(plain)) << "block " << i;
                later.push_back(more);
            }
            if (next != nullptr) {
                EXPECT_TRUE(PrivateHeapRelease(heap, next));
            }
            for (void* block : later) {
                EXPECT_TRUE(PrivateHeapRelease(heap, block));
            }
            EXPECT_EQ(PrivateHeapCheck(heap), 0u);
            PrivateHeapDestroySerialised(heap);
            PrivateHeapDestroy(plain);
        }
    }
}

// A heap made with its header and first block laid out at once is the heap that the creation with
// the header and then the allocation right after it make: the same answers, places, sizes and
// bytes left to clear, sound bookkeeping, and the same places for every later block, from a fresh
// mapping or from a hot region just dirtied. Where the two blocks do not both fit with room after
// them, the same calls decide. Each way is run from the same starting state in turn.
struct HeapOutcome {
    bool made = false;
    bool headerHad = false;
    bool blockHad = false;
    uintptr_t headerAt = 0;
    uintptr_t blockAt = 0;
    uint32_t toClear = 0;
    uint32_t largest = 0;
    std::vector<uintptr_t> later; // offsets of the later blocks, until the heap refuses
};

void MakeHeapWithBlocks(const AfterFirstCase& c, bool dirtyHotRegion, bool atOnce, HeapOutcome& out)
{
    if (dirtyHotRegion) {
        ASSERT_NO_FATAL_FAILURE(LeaveADirtyHotRegion());
    }
    void* header = reinterpret_cast<void*>(uintptr_t{1}); // each must read null when not had
    void* block = reinterpret_cast<void*>(uintptr_t{1});
    uint32_t toClear = UINT32_MAX;
    PrivateHeap* heap = nullptr;
    if (atOnce) {
        heap = PrivateHeapCreateSerialisedWithBlocks(0, c.maximum, c.firstSize, &header, c.size, &block, &toClear);
    } else {
        heap = PrivateHeapCreateSerialisedWithBlock(0, c.maximum, c.firstSize, &header);
        toClear = 0;
        block = header != nullptr ? PrivateHeapAllocateUnclearedAfterFirst(heap, c.size, &toClear) : nullptr;
    }
    ASSERT_NE(heap, nullptr);
    out.made = true;
    out.headerHad = header != nullptr;
    out.blockHad = block != nullptr;
    out.headerAt = header != nullptr ? Address(header) - Address(heap) : 0;
    out.blockAt = block != nullptr ? Address(block) - Address(heap) : 0;
    out.toClear = toClear;
    if (header != nullptr) {
        EXPECT_EQ(PrivateHeapBlockSize(heap, header), c.firstSize);
    }
    if (block != nullptr) {
        auto* bytes = static_cast<unsigned char*>(block);
        EXPECT_EQ(PrivateHeapBlockSize(heap, block), c.size);
        ASSERT_LE(toClear, c.size);
        EXPECT_TRUE(std::all_of(bytes + toClear, bytes + c.size, [](unsigned char x) { return x == 0; }))
            << "the bytes past those left to the caller are zero";
        std::memset(block, 0x44, c.size); // the caller's to write
    }
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    out.largest = PrivateHeapLargestPlaceable(heap);
    std::vector<void*> later;
    for (uint32_t i = 0;; ++i) {
        void* more = PrivateHeapAllocate(heap, (i % 2 == 0) ? 3000u : 24u, true);
        if (more == nullptr) {
            break;
        }
        later.push_back(more);
        out.later.push_back(Address(more) - Address(heap));
    }
    for (void* released : {header, block}) {
        if (released != nullptr) {
            EXPECT_TRUE(PrivateHeapRelease(heap, released)) << "the first blocks are live blocks like any other";
        }
    }
    for (void* released : later) {
        EXPECT_TRUE(PrivateHeapRelease(heap, released));
    }
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    PrivateHeapDestroySerialised(heap);
}

TEST(PrivateHeapFirstBlock, TheHeaderAndTheBlockLaidOutAtOnceAreTheOnesTheTwoCallsGive)
{
    const uint32_t header = PrivateHeapFootprint(kZoneHeader);
    const uint32_t fill = PrivateHeapFootprint(500) - 8u; // a request whose footprint is exactly 500's
    const AfterFirstCase cases[] = {
        {kZoneMaximum, kZoneHeader, 100},                              // a lone handle's zone
        {kZoneMaximum, 24, 8192},                                      // the 32-bit header, the largest block
        {kZoneMaximum, kZoneHeader, 0},                                // a minimal block
        {kRecordMaximum, kZoneHeader, 5000},                           // a mapping of its own
        {header + PrivateHeapFootprint(fill) + 16u, kZoneHeader, fill}, // the smallest listed rest after it
        {header + PrivateHeapFootprint(fill) + 8u, kZoneHeader, fill},  // one unit left after it
        {header + PrivateHeapFootprint(fill), kZoneHeader, fill},       // fills the rest: no top left
        {header + PrivateHeapFootprint(fill), kZoneHeader, fill + 1u},  // one byte too many
        {header + PrivateHeapFootprint(100), header + PrivateHeapFootprint(100), 100}, // no header
    };
    for (const bool dirtyHotRegion : {false, true}) {
        for (const AfterFirstCase& c : cases) {
            if (!dirtyHotRegion && c.maximum <= kZoneMaximum) {
                continue; // only a mapping of its own is known to be fresh
            }
            SCOPED_TRACE(testing::Message() << "maximum " << c.maximum << ", header " << c.firstSize << ", block "
                                            << c.size << (dirtyHotRegion ? ", after a dirty hot region" : ""));
            HeapOutcome atOnce;
            HeapOutcome byCalls;
            ASSERT_NO_FATAL_FAILURE(MakeHeapWithBlocks(c, dirtyHotRegion, true, atOnce));
            ASSERT_NO_FATAL_FAILURE(MakeHeapWithBlocks(c, dirtyHotRegion, false, byCalls));
            EXPECT_EQ(atOnce.headerHad, byCalls.headerHad);
            EXPECT_EQ(atOnce.blockHad, byCalls.blockHad);
            EXPECT_EQ(atOnce.headerAt, byCalls.headerAt);
            EXPECT_EQ(atOnce.blockAt, byCalls.blockAt);
            EXPECT_EQ(atOnce.toClear, byCalls.toClear);
            EXPECT_EQ(atOnce.largest, byCalls.largest);
            EXPECT_EQ(atOnce.later, byCalls.later);
        }
    }
}

// Regions come back last in, first out through the serialised pair, the hot slot and the shared
// cache behind it together, as they do through the shared cache alone.
TEST(PrivateHeapRegions, SerialisedPairReusesRegionsLastInFirstOut)
{
    std::vector<PrivateHeap*> heaps;
    for (int i = 0; i < 3; ++i) {
        heaps.push_back(PrivateHeapCreateSerialised(0, kZoneMaximum));
        ASSERT_NE(heaps.back(), nullptr);
    }
    for (PrivateHeap* heap : heaps) {
        PrivateHeapDestroySerialised(heap);
    }
    // A maximum out of range gets nothing and a large one a mapping of its own; neither takes a
    // waiting region.
    EXPECT_EQ(PrivateHeapCreateSerialised(0, 0), nullptr);
    EXPECT_EQ(PrivateHeapCreateSerialised(0, kHeapLargestMaximum + 1u), nullptr);
    PrivateHeap* large = PrivateHeapCreateSerialised(0, kRecordMaximum);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(std::find(heaps.begin(), heaps.end(), large), heaps.end());
    EXPECT_EQ(PrivateHeapCheck(large), 0u);
    PrivateHeapDestroySerialised(large);
    for (auto it = heaps.rbegin(); it != heaps.rend(); ++it) {
        PrivateHeap* again = PrivateHeapCreateSerialised(0, kZoneMaximum);
        EXPECT_EQ(again, *it);
        *it = again;
    }
    for (PrivateHeap* heap : heaps) {
        PrivateHeapDestroySerialised(heap);
    }
}

// The serialised pair and the shared cache used from several threads at once: each thread's own
// serialised calls are made under one lock, the shared ones without, and every heap stays sound.
TEST(PrivateHeapRegions, SerialisedCallersBesideThreadsUsingTheSharedCache)
{
    std::mutex serialise;
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures, &serialise] {
            const bool serialised = t % 2 == 0;
            for (int round = 0; round < 300; ++round) {
                PrivateHeap* heap = nullptr;
                if (serialised) {
                    std::lock_guard<std::mutex> guard(serialise);
                    heap = PrivateHeapCreateSerialised(0, kZoneMaximum);
                } else {
                    heap = PrivateHeapCreate(0, kZoneMaximum);
                }
                auto* block =
                    heap != nullptr ? static_cast<unsigned char*>(PrivateHeapAllocate(heap, 2000, true)) : nullptr;
                if (block == nullptr || std::any_of(block, block + 2000, [](unsigned char x) { return x != 0; })) {
                    ++failures[t];
                } else {
                    std::memset(block, static_cast<int>(t + 1), 2000);
                }
                if (heap != nullptr) {
                    failures[t] += PrivateHeapCheck(heap);
                }
                // Each thread sometimes hands its heap to the other pair.
                if (serialised != (round % 5 == 0)) {
                    std::lock_guard<std::mutex> guard(serialise);
                    PrivateHeapDestroySerialised(heap);
                } else {
                    PrivateHeapDestroy(heap);
                }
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

// --- Seeded churn against a model ------------------------------------------------------------

struct ModelBlock {
    unsigned char* address;
    uint32_t size;
    unsigned char fill;
};

void ExpectContents(const ModelBlock& b)
{
    for (uint32_t i = 0; i < b.size; ++i) {
        ASSERT_EQ(b.address[i], b.fill) << "size " << b.size << " byte " << i;
    }
}

class PrivateHeapChurn : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PrivateHeapChurn, MatchesTheModelAndStaysSoundAfterEveryStep)
{
    const uint32_t maximum = GetParam();
    Random random(maximum * 2654435761u + 17u);
    Random probeRandom(maximum + 5u); // for the probes, which leave the churn's own sequence alone
    PrivateHeap* heap = PrivateHeapCreate(0, maximum);
    ASSERT_NE(heap, nullptr);
    std::vector<ModelBlock> live;
    uint32_t refused = 0;
    auto randomSize = [&]() -> uint32_t {
        switch (random() % 4) {
        case 0:
            return random() % 17;
        case 1:
            return random() % 200;
        case 2:
            return random() % 2000;
        default:
            return random() % 9000;
        }
    };
    for (uint32_t step = 0; step < 6000; ++step) {
        const uint32_t op = random() % 10;
        if (op < 4 || live.empty()) {
            const uint32_t size = randomSize();
            const bool zero = random() % 2 == 0;
            auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, size, zero));
            if (block == nullptr) {
                ++refused;
            } else {
                ASSERT_TRUE(Aligned(block));
                if (zero) {
                    ASSERT_TRUE(std::all_of(block, block + size, [](unsigned char x) { return x == 0; }));
                }
                const auto fill = static_cast<unsigned char>(random());
                std::memset(block, fill, size);
                live.push_back(ModelBlock{block, size, fill});
            }
        } else if (op < 7) {
            const size_t index = random() % live.size();
            ExpectContents(live[index]);
            if (probeRandom() % 2 == 0) {
                ASSERT_TRUE(PrivateHeapRelease(heap, live[index].address));
            } else {
                uint32_t released = 0;
                ASSERT_TRUE(PrivateHeapReleaseSized(heap, live[index].address, &released));
                ASSERT_EQ(released, live[index].size) << "the size is reported as the block had it";
                ASSERT_FALSE(PrivateHeapReleaseSized(heap, live[index].address, &released)) << "released twice";
                ASSERT_EQ(released, kHeapBadBlockSize);
            }
            live[index] = live.back();
            live.pop_back();
        } else {
            ModelBlock& b = live[random() % live.size()];
            const uint32_t size = random() % 3 == 0 ? randomSize() : b.size + random() % 64;
            auto* resized = static_cast<unsigned char*>(PrivateHeapReAllocate(heap, b.address, size));
            if (resized == nullptr) {
                ++refused;
                ExpectContents(b);
            } else {
                ASSERT_TRUE(Aligned(resized));
                ExpectContents(ModelBlock{resized, std::min(b.size, size), b.fill});
                std::memset(resized, b.fill, size);
                b = ModelBlock{resized, size, b.fill};
            }
        }
        ASSERT_EQ(PrivateHeapCheck(heap), 0u) << "step " << step;
        // The largest placeable request is exact: it and any smaller size are granted, one byte
        // more is refused. A granted probe is given straight back.
        const uint32_t placeable = PrivateHeapLargestPlaceable(heap);
        ASSERT_EQ(PrivateHeapAllocate(heap, placeable + 1, false), nullptr) << "step " << step << ", " << placeable;
        // Asked with a limit, the heap answers the smaller of the two.
        for (const uint32_t limit : {0u, 1u, placeable, placeable + 1u, 1 + probeRandom() % 9000, UINT32_MAX}) {
            ASSERT_EQ(PrivateHeapLargestPlaceable(heap, limit), std::min(placeable, limit))
                << "step " << step << ", limit " << limit;
        }
        for (const uint32_t probe : {placeable, 1 + probeRandom() % (placeable + 1)}) {
            if (probe == 0 || probe > placeable) {
                continue;
            }
            void* granted = PrivateHeapAllocate(heap, probe, false);
            ASSERT_NE(granted, nullptr) << "step " << step << ", " << probe << " of " << placeable;
            ASSERT_TRUE(PrivateHeapRelease(heap, granted));
        }
        if (step % 500 == 0) {
            for (const ModelBlock& b : live) {
                ASSERT_EQ(PrivateHeapBlockSize(heap, b.address), b.size);
                ExpectContents(b);
            }
        }
    }
    EXPECT_GT(refused, 0u) << "the churn should reach the maximum";
    for (const ModelBlock& b : live) {
        ExpectContents(b);
        ASSERT_TRUE(PrivateHeapRelease(heap, b.address));
    }
    EXPECT_EQ(PrivateHeapCheck(heap), 0u);
    void* whole = PrivateHeapAllocate(heap, (maximum & ~(kHeapAlignment - 1u)) - 8u, false);
    EXPECT_NE(whole, nullptr) << "everything merged back";
    PrivateHeapDestroy(heap);
}

INSTANTIATE_TEST_SUITE_P(Maximums, PrivateHeapChurn, ::testing::Values(kZoneMaximum, 40'000u, 1'000'000u));

// --- Each block's mark of a free predecessor -------------------------------------------------

// A step of a scripted sequence on numbered slots: allocate, release or resize the slot's block.
struct SlotStep {
    char op; // 'a', 'f' or 'r'
    uint32_t slot;
    uint32_t size;
};

struct NeighbourCase {
    const char* name;
    bool firstBlocks; // slots 0 and 1 come laid out at once with the heap
    std::vector<SlotStep> steps;
};

void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.name; }

class PrivateHeapFreePredecessor : public ::testing::TestWithParam<NeighbourCase> {};

// Every change between free and live, and every split, merge and resize, keeps the mark in the
// block after it, which the checker verifies against the real predecessor for every block after
// each step; every block stays found, with its size, by a release that reads its predecessor only
// when the mark says it is free. Slot 5, allocated last, fences the blocks off from the top.
TEST_P(PrivateHeapFreePredecessor, IsKeptByEveryReleaseMergeSplitAndResize)
{
    const NeighbourCase& c = GetParam();
    constexpr uint32_t kSlots = 6;
    unsigned char* blocks[kSlots] = {};
    uint32_t sizes[kSlots] = {};
    PrivateHeap* heap = nullptr;
    if (c.firstBlocks) {
        void* header = nullptr;
        void* block = nullptr;
        uint32_t toClear = 0;
        heap = PrivateHeapCreateSerialisedWithBlocks(0, kZoneMaximum, kZoneHeader, &header, 100, &block, &toClear);
        ASSERT_TRUE(heap && header && block);
        std::memset(static_cast<unsigned char*>(block), 0, toClear);
        blocks[0] = static_cast<unsigned char*>(header);
        sizes[0] = kZoneHeader;
        blocks[1] = static_cast<unsigned char*>(block);
        sizes[1] = 100;
    } else {
        heap = PrivateHeapCreate(0, kZoneMaximum);
        ASSERT_NE(heap, nullptr);
    }
    for (uint32_t s = 0; s < kSlots; ++s) {
        if (blocks[s] != nullptr) {
            std::memset(blocks[s], static_cast<int>(s + 1u), sizes[s]);
        }
    }
    const auto expectSound = [&](std::size_t step) {
        ASSERT_EQ(PrivateHeapCheck(heap), 0u) << "after step " << step;
        for (uint32_t s = 0; s < kSlots; ++s) {
            if (blocks[s] == nullptr) {
                continue;
            }
            ASSERT_EQ(PrivateHeapBlockSize(heap, blocks[s]), sizes[s]) << "slot " << s << " after step " << step;
            for (uint32_t i = 0; i < sizes[s]; ++i) {
                ASSERT_EQ(blocks[s][i], static_cast<unsigned char>(s + 1u)) << "slot " << s << " byte " << i;
            }
        }
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SlotStep& step = c.steps[i];
        unsigned char*& block = blocks[step.slot];
        if (step.op == 'a') {
            ASSERT_EQ(block, nullptr) << "step " << i;
            block = static_cast<unsigned char*>(PrivateHeapAllocate(heap, step.size, false));
            ASSERT_NE(block, nullptr) << "step " << i;
            std::memset(block, static_cast<int>(step.slot + 1u), step.size);
        } else if (step.op == 'f') {
            ASSERT_TRUE(PrivateHeapRelease(heap, block)) << "step " << i;
            block = nullptr;
        } else {
            block = static_cast<unsigned char*>(PrivateHeapReAllocate(heap, block, step.size));
            ASSERT_NE(block, nullptr) << "step " << i;
            if (step.size > sizes[step.slot]) {
                std::memset(block + sizes[step.slot], static_cast<int>(step.slot + 1u), step.size - sizes[step.slot]);
            }
        }
        sizes[step.slot] = step.op == 'f' ? 0u : step.size;
        ASSERT_NO_FATAL_FAILURE(expectSound(i));
    }
    // Released in slot order, every block merges back with whatever its neighbours are by then.
    for (uint32_t s = 0; s < kSlots; ++s) {
        if (blocks[s] != nullptr) {
            ASSERT_TRUE(PrivateHeapRelease(heap, blocks[s])) << "slot " << s;
            blocks[s] = nullptr;
            ASSERT_NO_FATAL_FAILURE(expectSound(c.steps.size() + s));
        }
    }
    EXPECT_NE(PrivateHeapAllocate(heap, (kZoneMaximum & ~(kHeapAlignment - 1u)) - 8u, false), nullptr)
        << "everything merged back";
    if (c.firstBlocks) {
        PrivateHeapDestroySerialised(heap);
    } else {
        PrivateHeapDestroy(heap);
    }
}

// 100 and 216 bytes take 112 and 224 bytes on every target: 216 fills two 100-byte blocks exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateHeapFreePredecessor,
    ::testing::Values(
        NeighbourCase{"ReleaseBetweenLiveThenMergeEachWay",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 2, 100}, {'a', 3, 100}, {'a', 5, 16},
                       {'f', 1, 0}, {'f', 2, 0}, {'f', 0, 0}, {'f', 3, 0}}},
        NeighbourCase{"ReleaseBeforeTheTop", false, {{'a', 0, 100}, {'a', 1, 100}, {'f', 1, 0}, {'f', 0, 0}}},
        NeighbourCase{"ReleaseBetweenTwoFree",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 2, 100}, {'a', 5, 16}, {'f', 0, 0}, {'f', 2, 0},
                       {'f', 1, 0}}},
        NeighbourCase{"HoleRefilledExactly",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 2, 100}, {'a', 5, 16}, {'f', 1, 0}, {'a', 4, 100},
                       {'f', 2, 0}, {'f', 4, 0}}},
        NeighbourCase{"HoleSplit",
                      false,
                      {{'a', 0, 100}, {'a', 1, 1000}, {'a', 2, 100}, {'a', 5, 16}, {'f', 1, 0}, {'a', 4, 200},
                       {'f', 2, 0}, {'a', 3, 40}, {'f', 4, 0}}},
        NeighbourCase{"ShrinkSplitsBeforeLiveAndBeforeFree",
                      false,
                      {{'a', 0, 1000}, {'a', 1, 1000}, {'a', 2, 100}, {'a', 5, 16}, {'r', 0, 100}, {'f', 2, 0},
                       {'r', 1, 40}, {'r', 1, 0}}},
        NeighbourCase{"ShrinkByLessThanAUnitAndToZero",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 5, 16}, {'r', 0, 96}, {'r', 0, 0}, {'r', 0, 17}}},
        NeighbourCase{"ResizeAfterAFreePredecessor",
                      false,
                      {{'a', 0, 100}, {'a', 1, 1000}, {'a', 2, 100}, {'a', 5, 16}, {'f', 0, 0}, {'r', 1, 100},
                       {'r', 1, 600}, {'f', 2, 0}, {'r', 1, 900}, {'r', 1, 1200}}},
        NeighbourCase{"GrowIntoAFreeSuccessorExactlyAndWithARest",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 2, 100}, {'a', 3, 1000}, {'a', 4, 100}, {'a', 5, 16},
                       {'f', 1, 0}, {'r', 0, 216}, {'f', 3, 0}, {'r', 2, 300}}},
        NeighbourCase{"MoveReleasesBesideFreeBlocks",
                      false,
                      {{'a', 0, 100}, {'a', 1, 100}, {'a', 2, 100}, {'a', 3, 100}, {'a', 5, 16}, {'f', 0, 0},
                       {'f', 2, 0}, {'r', 1, 5000}, {'r', 3, 5000}}},
        NeighbourCase{"MoveIntoThePredecessorsHole",
                      false,
                      {{'a', 0, 600}, {'a', 1, 100}, {'a', 2, 100}, {'a', 5, 16}, {'f', 0, 0}, {'r', 1, 200}}},
        NeighbourCase{"FirstBlocksReleasedAndReused",
                      true,
                      {{'a', 2, 100}, {'f', 0, 0}, {'a', 0, kZoneHeader}, {'f', 1, 0}, {'r', 0, 100}, {'f', 2, 0}}}),
    [](const ::testing::TestParamInfo<NeighbourCase>& caseInfo) { return std::string(caseInfo.param.name); });

// --- AddressSanitizer reports misuse of heap blocks -------------------------------------------

#if defined(MEMORY_TRACK_ASAN)
class PrivateHeapTracking : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        heap = PrivateHeapCreate(0, kZoneMaximum);
        ASSERT_NE(heap, nullptr);
    }
    void TearDown() override { PrivateHeapDestroy(heap); }
    PrivateHeap* heap = nullptr;
};

void WriteByte(void* block, uint32_t offset) { static_cast<volatile unsigned char*>(block)[offset] = 1; }

TEST_F(PrivateHeapTracking, OverflowPastTheBytesAskedForIsReported)
{
    void* block = PrivateHeapAllocate(heap, 100, false);
    ASSERT_NE(block, nullptr);
    WriteByte(block, 99); // the last byte asked for is fine
    EXPECT_DEATH(WriteByte(block, 100), "use-after-poison");
}

TEST_F(PrivateHeapTracking, UseAfterReleaseIsReported)
{
    void* block = PrivateHeapAllocate(heap, 100, false);
    ASSERT_TRUE(PrivateHeapRelease(heap, block));
    EXPECT_DEATH(WriteByte(block, 10), "use-after-poison");
}

TEST_F(PrivateHeapTracking, BytesLeftBehindByAMoveAreReported)
{
    void* block = PrivateHeapAllocate(heap, 100, false);
    void* fence = PrivateHeapAllocate(heap, 16, false);
    void* moved = PrivateHeapReAllocate(heap, block, 1000);
    ASSERT_TRUE(fence && moved && moved != block);
    WriteByte(moved, 999);
    EXPECT_DEATH(WriteByte(block, 0), "use-after-poison");
}

// A region waiting in the serialised pair's hot slot is closed to everyone, and a heap made from
// it again opens only the blocks it hands out.
TEST_F(PrivateHeapTracking, HotRegionIsClosedWhileItWaitsAndAfterItsReuse)
{
    PrivateHeap* serialised = PrivateHeapCreateSerialised(0, kZoneMaximum);
    ASSERT_NE(serialised, nullptr);
    void* block = PrivateHeapAllocate(serialised, 100, false);
    ASSERT_NE(block, nullptr);
    WriteByte(block, 99);
    PrivateHeapDestroySerialised(serialised);
    EXPECT_DEATH(WriteByte(block, 10), "use-after-poison");

    PrivateHeap* again = PrivateHeapCreateSerialised(0, kZoneMaximum);
    ASSERT_NE(again, nullptr);
    void* reused = PrivateHeapAllocate(again, 100, false);
    ASSERT_NE(reused, nullptr);
    WriteByte(reused, 99);
    EXPECT_DEATH(WriteByte(reused, 100), "use-after-poison");
    EXPECT_DEATH(WriteByte(static_cast<char*>(reused) + 4096, 0), "use-after-poison");
    PrivateHeapDestroySerialised(again);
}

// The heap writes the first byte of every 4 KiB as its high-water mark reaches it; where that byte
// is bookkeeping (here the links of the free block after the last one handed out), it is closed
// again afterwards.
TEST_F(PrivateHeapTracking, BookkeepingOnAFreshPageStaysClosed)
{
    std::thread([] {}).join(); // the fresh-page write happens once the process has had threads
    PrivateHeap* fresh = PrivateHeapCreate(0, 1'000'000); // too large for the cache: a fresh mapping
    ASSERT_NE(fresh, nullptr);
    char* base = reinterpret_cast<char*>(fresh);
    char* first = static_cast<char*>(PrivateHeapAllocate(fresh, 16, true));
    ASSERT_NE(first, nullptr);
    // The next block's header follows the first block; sized so that the free block after it has
    // its header just below offset 8192 and its links from there on.
    const auto secondHeader = static_cast<uint32_t>(first - base) - 8u + PrivateHeapFootprint(16);
    const uint32_t secondSize = 8192u - 8u - secondHeader - 8u;
    char* second = static_cast<char*>(PrivateHeapAllocate(fresh, secondSize, true));
    ASSERT_EQ(second, base + secondHeader + 8u);
    WriteByte(second, secondSize - 1u);
    EXPECT_DEATH(WriteByte(base, 8192), "use-after-poison");
    EXPECT_DEATH(WriteByte(base, 4096 + 8192), "use-after-poison") << "a page the mark has not reached";
    PrivateHeapDestroy(fresh);
}

TEST_F(PrivateHeapTracking, ShrunkenTailIsReported)
{
    void* block = PrivateHeapAllocate(heap, 1000, false);
    ASSERT_EQ(PrivateHeapReAllocate(heap, block, 10), block);
    EXPECT_DEATH(WriteByte(block, 10), "use-after-poison");
}
#endif

} // namespace
