// Tests of block placement: the 8192/8193 split, the admission test and its wrap, first fit newest
// first, release accounting, in-place resizing limits, destruction of emptied zones, purging, the
// capacity of one zone, and each injected platform failure on these paths.
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Platform/PlatformMemory.h"
#include "ZoneIndex.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace Memory {
namespace {

using Platform::FailPlatformCall;
using Platform::PlatformCall;
using Platform::PlatformCallCount;

constexpr uint32_t kFreshBudget = kZoneBudget - kZoneCreationCharge; // 261,080

class ZonesTest : public Testing::DirectStorageTest {
protected:
    // A handle of `size` bytes made through storage only, as MxNewHandle makes it.
    HandleRecord* MakeHandle(uint32_t size)
    {
        Zone* zone = nullptr;
        char* block = AllocateHandleBlock(&zone, size);
        return block == nullptr ? nullptr : TakeRecord(block, zone, size);
    }
    void Dispose(HandleRecord* r)
    {
        if (r->block != nullptr) {
            FreeBlock(r->block, r->zone, true);
        }
        ReleaseRecord(r);
    }
    static std::size_t ZoneCount() { return Testing::CountStorage().heapZones; }
};

TEST_F(ZonesTest, SizesUpTo8192GoToAHeapZoneAndLargerToGlobalMemory)
{
    HandleRecord* small = MakeHandle(kSmallHandleLimit);
    HandleRecord* large = MakeHandle(kSmallHandleLimit + 1);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(small->zone->heap, nullptr);
    EXPECT_EQ(large->zone, &GlobalMemoryZone);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 1);
    for (uint32_t i = 0; i < kSmallHandleLimit; ++i) {
        ASSERT_EQ(small->block[i], 0) << "HeapZone blocks come zero-filled, byte " << i;
    }
    std::memset(large->block, 0xA5, kSmallHandleLimit + 1); // the whole global block is writable
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(ZonesTest, FirstRequestCreatesAZoneChargedForHeaderAndBlock)
{
    HandleRecord* r = MakeHandle(100);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(ZoneList, r->zone);
    EXPECT_EQ(ZoneList->available, kFreshBudget - 100 - kBlockOverhead);
    EXPECT_EQ(ZoneList->largest, kFreshBudget - 100 - kBlockOverhead);
    EXPECT_EQ(ZoneList->blockCount, 1);
    EXPECT_EQ(ZoneList->next, nullptr);
}

TEST_F(ZonesTest, AdmissionNeedsMoreBudgetThanTheSizeAndWrapsWhenItHasJustOneByteMore)
{
    Zone* zone = CreateHeapZone(100, kZoneBudget);
    ASSERT_NE(zone, nullptr);
    zone->available = 100;
    EXPECT_EQ(AllocateInZone(zone, 100), nullptr) << "available equal to the size is refused";
    EXPECT_EQ(zone->blockCount, 0);

    zone->available = 101;
    char* block = AllocateInZone(zone, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(zone->available, 4294967281u) << "101 - 100 - 16 wraps modulo 2^32";
    EXPECT_EQ(zone->largest, kFreshBudget) << "largest only drops to a smaller available";
    // Wrapped, the budget admits any request of at most `largest` until the heap refuses.
    char* more = AllocateInZone(zone, kSmallHandleLimit);
    EXPECT_NE(more, nullptr);

    zone->largest = 50;
    EXPECT_EQ(AllocateInZone(zone, 51), nullptr) << "a size above largest is refused";
    EXPECT_NE(AllocateInZone(zone, 50), nullptr);
    Testing::ResetStorage(); // the tampered budget matches no blocks: start the check afresh
}

TEST_F(ZonesTest, FirstFitStartsAtTheNewestZoneAndPassesOverZonesThatDoNotAdmit)
{
    Zone* older = CreateHeapZone(100, kZoneBudget);
    Zone* newer = CreateHeapZone(100, kZoneBudget);
    ASSERT_EQ(ZoneList, newer);
    Zone* chosen = nullptr;
    char* block = AllocateFromZones(&chosen, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chosen, newer);
    HandleRecord* inNewer = TakeRecord(block, chosen, 100);

    const uint32_t heapCallsBefore = static_cast<uint32_t>(PlatformCallCount(PlatformCall::HeapAllocate));
    newer->largest = 10; // newer no longer admits 100 bytes: passed over without asking its heap
    block = AllocateFromZones(&chosen, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chosen, older);
    EXPECT_EQ(PlatformCallCount(PlatformCall::HeapAllocate), heapCallsBefore + 1u);
    HandleRecord* inOlder = TakeRecord(block, chosen, 100);
    newer->largest = newer->available;

    Dispose(inNewer);
    Dispose(inOlder);
    EXPECT_EQ(ZoneList, nullptr) << "each zone went with its last block";
}

// A handle grown in place step by step has its zone's figures set only when the index is next
// read, and every search sees them as a refresh after each step would have set them: a zone that
// the growth filled is passed over without asking its heap. A zone destroyed while its figures
// wait is not refreshed afterwards (with the assertions on, a refresh of a zone no longer indexed
// stops the test).
TEST_F(ZonesTest, AZoneWhoseHandleGrowsInPlaceIsSearchedWithTheFiguresTheGrowthLeft)
{
    constexpr uint32_t kAsked = 4096;
    Zone* older = CreateHeapZone(100, kZoneBudget);
    Zone* newer = CreateHeapZone(100, kZoneBudget);
    ASSERT_TRUE(older && newer);
    Zone* chosen = nullptr;
    char* block = AllocateFromZones(&chosen, 1024);
    ASSERT_EQ(chosen, newer);
    HandleRecord* r = TakeRecord(block, chosen, 1024);
    uint32_t steps = 0;
    for (uint32_t size = 2048; FitFigureOf(newer, 0) >= kAsked; size += 1024) {
        char* resized = ResizeBlockInPlace(r, size);
        ASSERT_NE(resized, nullptr) << "the zone refused " << size << " bytes before its figures fell";
        r->block = resized;
        r->size = size;
        ++steps;
    }
    EXPECT_GT(steps, 200u);

    EXPECT_EQ(NextZoneForSize(kAsked, nullptr, false), older)
        << "the search sees newer's figures as the growth left them";
    const uint64_t heapCallsBefore = PlatformCallCount(PlatformCall::HeapAllocate);
    block = AllocateFromZones(&chosen, kAsked);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chosen, older);
    EXPECT_EQ(PlatformCallCount(PlatformCall::HeapAllocate), heapCallsBefore + 1u) << "newer's heap was not asked";
    HandleRecord* inOlder = TakeRecord(block, chosen, kAsked);
    ZoneIndexEntry entry{};
    ASSERT_TRUE(ZoneIndexEntryOf(newer, entry));
    EXPECT_EQ(entry.fitFigure, FitFigureOf(newer, entry.purgeable));
    EXPECT_EQ(entry.budgetFigure, BudgetFigureOf(newer));
    EXPECT_STORAGE_CONSISTENT();

    // One more step leaves newer's figures waiting again; then newer goes with its handle.
    char* resized = ResizeBlockInPlace(r, r->size + 16);
    ASSERT_NE(resized, nullptr);
    r->block = resized;
    r->size += 16;
    Dispose(r);
    EXPECT_EQ(ZoneList, older) << "newer went with its last block";
    block = AllocateFromZones(&chosen, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chosen, older);
    HandleRecord* second = TakeRecord(block, chosen, 100);
    EXPECT_STORAGE_CONSISTENT();
    Dispose(second);
    Dispose(inOlder);
    EXPECT_EQ(ZoneList, nullptr);
}

// The figures wait for one zone at a time: a step of a handle in another zone sets the waiting
// zone's figures before that zone's own wait begins, so a search sees both as the steps left them.
TEST_F(ZonesTest, AStepInAnotherZoneSetsTheWaitingZonesFiguresFirst)
{
    constexpr uint32_t kAsked = 4096;
    auto stepInPlace = [](HandleRecord* record, uint32_t size) {
        char* resized = ResizeBlockInPlace(record, size);
        if (resized != nullptr) {
            record->block = resized;
            record->size = size;
        }
        return resized != nullptr;
    };
    Zone* chosen = nullptr;
    Zone* older = CreateHeapZone(100, kZoneBudget);
    ASSERT_NE(older, nullptr);
    char* block = AllocateFromZones(&chosen, 1024);
    ASSERT_EQ(chosen, older);
    HandleRecord* inOlder = TakeRecord(block, chosen, 1024);
    Zone* newer = CreateHeapZone(100, kZoneBudget);
    ASSERT_NE(newer, nullptr);
    block = AllocateFromZones(&chosen, 1024);
    ASSERT_EQ(chosen, newer);
    HandleRecord* inNewer = TakeRecord(block, chosen, 1024);

    while (FitFigureOf(newer, 0) >= kAsked) {
        ASSERT_TRUE(stepInPlace(inNewer, inNewer->size + 1024)) << "newer refused before its figures fell";
    }
    ASSERT_TRUE(stepInPlace(inOlder, inOlder->size + 16)) << "one step in older: newer's figures are set";
    EXPECT_EQ(NextZoneForSize(kAsked, nullptr, false), older) << "newer's figures are as its growth left them";
    ZoneIndexEntry entry{};
    ASSERT_TRUE(ZoneIndexEntryOf(older, entry));
    EXPECT_EQ(entry.fitFigure, FitFigureOf(older, entry.purgeable));
    ASSERT_TRUE(ZoneIndexEntryOf(newer, entry));
    EXPECT_EQ(entry.fitFigure, FitFigureOf(newer, entry.purgeable));
    EXPECT_STORAGE_CONSISTENT();
    Dispose(inNewer);
    Dispose(inOlder);
    EXPECT_EQ(ZoneList, nullptr);
}

TEST_F(ZonesTest, ReleaseGivesBackSizePlusOverheadAndRaisesLargest)
{
    HandleRecord* keep = MakeHandle(100);
    HandleRecord* r = MakeHandle(3000);
    ASSERT_EQ(keep->zone, r->zone);
    Zone* zone = r->zone;
    zone->largest = 10; // as after allocations that drained the budget
    const uint32_t before = zone->available;
    ASSERT_TRUE(FreeBlock(r->block, zone, true));
    ReleaseRecord(r);
    EXPECT_EQ(zone->available, before + 3000 + kBlockOverhead);
    EXPECT_EQ(zone->largest, 3000u);
    EXPECT_EQ(zone->blockCount, 1);
    EXPECT_EQ(ZoneList, zone) << "the zone keeps its other block";
    Dispose(keep);
}

TEST_F(ZonesTest, InPlaceResizeAdmitsGrowthUpTo8192WithinTheBudgetAndRefusesEveryShrink)
{
    struct Case {
        uint32_t from;
        uint32_t to;
        uint32_t available; // 0: leave the zone's own budget
        bool inPlace;
    } cases[] = {
        {100, 100, 0, true},                      // same size: growth 0
        {100, 100 + kSmallHandleLimit, 0, true},  // growth of exactly 8192, beyond 8192 in total
        {100, 101 + kSmallHandleLimit, 0, false}, // growth of 8193
        {100, 99, 0, false},                      // any shrink wraps far above 8192
        {8000, 1, 0, false},
        {100, 600, 500, true},  // growth equal to available
        {100, 601, 500, false}, // growth above available
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " with available " << c.available);
        HandleRecord* r = MakeHandle(c.from);
        ASSERT_NE(r, nullptr);
        std::memset(r->block, 0x3C, c.from);
        Zone* zone = r->zone;
        const uint32_t saved = zone->available;
        if (c.available != 0) {
            zone->available = c.available;
        }
        const uint32_t availableBefore = zone->available;
        char* resized = ResizeBlockInPlace(r, c.to);
        EXPECT_EQ(resized != nullptr, c.inPlace);
        if (resized != nullptr) {
            EXPECT_EQ(zone->available, availableBefore - (c.to - c.from));
            EXPECT_LE(zone->largest, zone->available);
            EXPECT_EQ(resized[c.from - 1], 0x3C) << "contents are kept";
            r->block = resized;
            r->size = c.to;
        } else {
            EXPECT_EQ(zone->available, availableBefore) << "a refusal changes no accounting";
        }
        EXPECT_EQ(zone->blockCount, 1);
        // Undo the tampering so the accounting identity holds again, then check it.
        zone->available = saved - (resized != nullptr ? c.to - c.from : 0);
        EXPECT_STORAGE_CONSISTENT();
        Dispose(r);
        ASSERT_EQ(ZoneList, nullptr);
    }
}

TEST_F(ZonesTest, GlobalBlocksResizeWithinGlobalMemoryAtAnySize)
{
    HandleRecord* r = MakeHandle(10000);
    ASSERT_EQ(r->zone, &GlobalMemoryZone);
    for (uint32_t i = 0; i < 100; ++i) {
        r->block[i] = static_cast<char>(i);
    }
    char* resized = ResizeBlockInPlace(r, 100);
    ASSERT_NE(resized, nullptr);
    r->block = resized;
    r->size = 100;
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(r->block[i], static_cast<char>(i));
    }
    EXPECT_EQ(GlobalMemoryZone.blockCount, 1);
    EXPECT_STORAGE_CONSISTENT();
    Dispose(r);
}

TEST_F(ZonesTest, AnEmptiedZoneIsDestroyedOnlyWhenTheReleaseAsksAndOtherwiseOfferedAgain)
{
    HandleRecord* r = MakeHandle(100);
    Zone* zone = r->zone;
    char* block = r->block;
    // Take the record off the zone's list by hand, as a caller that keeps the zone does.
    UnlinkRecord(&zone->handles, r);
    LinkRecord(&GlobalMemoryZone.handles, r);
    r->zone = &GlobalMemoryZone;
    r->block = nullptr;
    r->size = 0;
    ASSERT_TRUE(FreeBlock(block, zone, false));
    EXPECT_EQ(ZoneList, zone);
    EXPECT_EQ(zone->blockCount, 0);
    EXPECT_STORAGE_CONSISTENT();

    HandleRecord* again = MakeHandle(200);
    EXPECT_EQ(again->zone, zone) << "an empty zone is offered to later requests";
    EXPECT_EQ(ZoneCount(), 1u);
    Dispose(again);
    EXPECT_EQ(ZoneList, nullptr);
    ReleaseRecord(r);
}

// A zone's whole life, for one block, makes one heap creation, two allocations (the header, then
// the block) and two releases (the block, then the header), the header's release last, whether it
// succeeds or the heap refuses it: a refused header release still ends the zone with its heap.
TEST_F(ZonesTest, AZoneMadeForOneBlockMakesEachHeapCallOnceForHeaderAndBlock)
{
    struct Counts {
        uint64_t creates, allocations, releases;
    };
    auto counts = [] {
        return Counts{PlatformCallCount(PlatformCall::HeapCreate), PlatformCallCount(PlatformCall::HeapAllocate),
                      PlatformCallCount(PlatformCall::HeapRelease)};
    };
    Dispose(MakeHandle(100)); // the record pool's first page is made outside the counts
    for (const bool refuseHeaderRelease : {false, true}) {
        SCOPED_TRACE(refuseHeaderRelease ? "header release refused" : "every call granted");
        const Counts before = counts();
        HandleRecord* r = MakeHandle(100);
        ASSERT_NE(r, nullptr);
        const Counts made = counts();
        EXPECT_EQ(made.creates - before.creates, 1u);
        EXPECT_EQ(made.allocations - before.allocations, 2u);
        EXPECT_EQ(made.releases - before.releases, 0u);
        EXPECT_STORAGE_CONSISTENT();
        if (refuseHeaderRelease) {
            FailPlatformCall(PlatformCall::HeapRelease, 1); // the block's release goes through
        }
        EXPECT_TRUE(FreeBlock(r->block, r->zone, true));
        const Counts gone = counts();
        EXPECT_EQ(gone.creates - made.creates, 0u);
        EXPECT_EQ(gone.allocations - made.allocations, 0u);
        EXPECT_EQ(gone.releases - made.releases, 2u);
        EXPECT_EQ(ZoneList, nullptr);
        ReleaseRecord(r);
        EXPECT_STORAGE_CONSISTENT();
    }
    Platform::ClearPlatformFaults();
    HandleRecord* again = MakeHandle(8192);
    ASSERT_NE(again, nullptr) << "zones are made as before afterwards";
    EXPECT_EQ(again->zone->available, kFreshBudget - 8192 - kBlockOverhead);
    Dispose(again);
}

// A zone made for a request holds figures in the index that a refresh from its fields and its heap
// would give, first block of any size up to 8192, so that first fit offers it the next request
// exactly as it would after any other allocation; with one block there it takes every size up to
// 8192 and no new zone is made for the next request.
TEST_F(ZonesTest, AZoneMadeForItsFirstBlockIsFiguredAsARefreshWouldFigureIt)
{
    for (const uint32_t size : {1u, 16u, 100u, 4096u, 8191u, kSmallHandleLimit}) {
        SCOPED_TRACE(size);
        HandleRecord* first = MakeHandle(size);
        ASSERT_NE(first, nullptr);
        Zone* zone = first->zone;
        ZoneIndexEntry entry{};
        ASSERT_TRUE(ZoneIndexEntryOf(zone, entry));
        EXPECT_EQ(entry.budgetFigure, BudgetFigureOf(zone));
        EXPECT_EQ(entry.fitFigure, FitFigureOf(zone, entry.purgeable));
        EXPECT_EQ(entry.fitFigure, kSmallHandleLimit);
        HandleRecord* second = MakeHandle(kSmallHandleLimit);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->zone, zone) << "the zone takes the largest request first fit serves";
        EXPECT_EQ(ZoneCount(), 1u);
        EXPECT_STORAGE_CONSISTENT();
        Dispose(second);
        Dispose(first);
        EXPECT_EQ(ZoneList, nullptr);
    }
}

// The release of a zone's last block, the zone then destroyed, checks the address as every release
// does: an address that is not a live block of the zone's heap is refused (the caller reports
// kErrBlock), and the zone goes all the same, as it does after any refused release that empties it.
TEST_F(ZonesTest, TheLastBlockOfAZoneIsCheckedAsAnyReleaseBeforeTheZoneGoes)
{
    enum class Bad { Interior, Misaligned, Released, OtherHeap };
    const struct {
        const char* name;
        Bad bad;
    } cases[] = {{"interior", Bad::Interior},
                 {"misaligned", Bad::Misaligned},
                 {"a block released before", Bad::Released},
                 {"another heap's block", Bad::OtherHeap}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandleRecord* r = MakeHandle(100);
        ASSERT_NE(r, nullptr);
        Zone* zone = r->zone;
        Platform::HeapHandle other = nullptr;
        char* bad = nullptr;
        switch (c.bad) {
        case Bad::Interior:
            bad = r->block + 16;
            break;
        case Bad::Misaligned:
            bad = r->block + 1;
            break;
        case Bad::Released:
            bad = AllocateInZone(zone, 64);
            ASSERT_NE(bad, nullptr);
            ASSERT_TRUE(FreeBlock(bad, zone, true));
            break;
        case Bad::OtherHeap:
            other = Platform::PlatformHeapCreate(4096, 65536);
            ASSERT_NE(other, nullptr);
            bad = static_cast<char*>(Platform::PlatformHeapAllocate(other, 100, false));
            ASSERT_NE(bad, nullptr);
            break;
        }
        ASSERT_EQ(zone->blockCount, 1);
        EXPECT_FALSE(FreeBlock(bad, zone, true));
        EXPECT_EQ(ZoneList, nullptr) << "the emptied zone is destroyed all the same";
        ReleaseRecord(r); // its zone is gone: the record is on no list
        EXPECT_STORAGE_CONSISTENT();
        if (other != nullptr) {
            EXPECT_EQ(Platform::PlatformHeapBlockSize(other, bad), 100u) << "the other heap's block is untouched";
            Platform::PlatformHeapDestroy(other);
        }
    }
}

TEST_F(ZonesTest, TheGlobalMemoryZoneIsNeverDestroyed)
{
    HandleRecord* r = MakeHandle(20000);
    Dispose(r);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 0);
    HandleRecord* again = MakeHandle(20000);
    EXPECT_EQ(again->zone, &GlobalMemoryZone);
    Dispose(again);
}

TEST_F(ZonesTest, OneZoneHoldsExactly2250BlocksOf100Bytes)
{
    std::vector<HandleRecord*> handles;
    while (ZoneCount() < 2) {
        HandleRecord* r = MakeHandle(100);
        ASSERT_NE(r, nullptr);
        handles.push_back(r);
    }
    EXPECT_EQ(handles.size(), 2251u) << "the 2,251st block opened a second zone";
    EXPECT_EQ(ZoneList->next->blockCount, 2250);
    EXPECT_EQ(ZoneList->next->available, kFreshBudget - 2250u * 116u);
    EXPECT_STORAGE_CONSISTENT();
    for (HandleRecord* r : handles) {
        Dispose(r);
    }
    EXPECT_EQ(ZoneList, nullptr);
}

// The record of a zone's only block leaves with the zone, whatever its marks: parked as an empty
// handle or returned to the pool, it is on the list it should be on and on no other, and the next
// zone, which may take the same index slot, counts none of its records as purgeable.
TEST_F(ZonesTest, AZonesLastRecordLeavesWithTheZoneAndItsMarksStayWithTheRecord)
{
    const uint16_t marks[] = {0, kHandlePurgeable, kHandlePurgeable | kHandleLocked};
    for (const uint16_t flags : marks) {
        for (const bool toPool : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << (toPool ? ", to the pool" : ", parked"));
            HandleRecord* r = MakeHandle(100);
            ASSERT_NE(r, nullptr);
            StoreFlags(r, flags);
            EXPECT_EQ(PurgeableRecords(r->zone), (flags & kHandlePurgeable) != 0 ? 1u : 0u);
            const uint32_t globalBefore = PurgeableRecords(&GlobalMemoryZone);
            if (toPool) {
                EXPECT_TRUE(ReleaseHandleBlockAndRecord(r));
                EXPECT_EQ(FreeRecordList, r);
                EXPECT_EQ(r->zone, nullptr);
            } else {
                EXPECT_TRUE(ReleaseHandleBlock(r));
                EXPECT_EQ(GlobalMemoryZone.handles, r);
                EXPECT_EQ(r->zone, &GlobalMemoryZone);
                EXPECT_EQ(LoadFlags(r), flags) << "the marks stay with the parked record";
                EXPECT_EQ(PurgeableRecords(&GlobalMemoryZone) - globalBefore,
                          (flags & kHandlePurgeable) != 0 ? 1u : 0u);
            }
            EXPECT_EQ(ZoneList, nullptr);
            EXPECT_STORAGE_CONSISTENT();

            HandleRecord* next = MakeHandle(100);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next == r, toPool) << "a record given back is the next handed out";
            EXPECT_EQ(LoadFlags(next) & kHandleLowFlags, 0);
            EXPECT_EQ(PurgeableRecords(next->zone), 0u) << "the new zone counts nothing of the old one";
            PurgeZone(next->zone);
            EXPECT_NE(next->block, nullptr) << "a plain record's block survives a purge";
            EXPECT_STORAGE_CONSISTENT();
            Dispose(next);
            if (!toPool) {
                StoreFlags(r, 0);
                ReleaseRecord(r);
            }
            EXPECT_STORAGE_CONSISTENT();
        }
    }
}

// Clearing marks keeps the zone's purgeable count exact whichever bits are cleared from whichever
// marks: the count drops exactly when the purgeable bit goes, and the other bits are untouched.
TEST_F(ZonesTest, ClearingMarksKeepsTheZonesPurgeableCountExact)
{
    const uint16_t marks[] = {0, kHandlePurgeable, kHandlePurgeable | kHandleLocked, kHandleLocked | kHandleSizeBias,
                              kHandleLowFlags | 0x0100};
    const uint16_t cleared[] = {kHandleLocked, kHandlePurgeable, kHandleLowFlags, kHandleSizeBias, 0};
    for (const uint16_t flags : marks) {
        for (const uint16_t bits : cleared) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", clearing " << bits);
            HandleRecord* keep = MakeHandle(100); // keeps the zone alive beside the record under test
            HandleRecord* r = MakeHandle(100);
            ASSERT_NE(keep, nullptr);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(keep->zone, r->zone);
            StoreFlags(keep, kHandlePurgeable);
            StoreFlags(r, flags);
            ClearFlags(r, bits);
            const uint16_t expected = static_cast<uint16_t>(flags & ~bits);
            EXPECT_EQ(LoadFlags(r), expected);
            EXPECT_EQ(PurgeableRecords(r->zone), 1u + ((expected & kHandlePurgeable) != 0 ? 1u : 0u));
            EXPECT_STORAGE_CONSISTENT();
            StoreFlags(keep, 0);
            StoreFlags(r, 0);
            EXPECT_EQ(PurgeableRecords(r->zone), 0u);
            Dispose(r);
            Dispose(keep);
            EXPECT_STORAGE_CONSISTENT();
        }
    }
}

TEST_F(ZonesTest, PurgeReleasesPurgeableUnlockedBlocksAndParksOrFreesTheirRecords)
{
    HandleRecord* purgeable = MakeHandle(100);
    HandleRecord* biased = MakeHandle(100);
    HandleRecord* locked = MakeHandle(100);
    HandleRecord* plain = MakeHandle(100);
    HandleRecord* global = MakeHandle(10000);
    StoreFlags(purgeable, kHandlePurgeable);
    StoreFlags(biased, kHandlePurgeable | kHandleSizeBias);
    StoreFlags(locked, kHandlePurgeable | kHandleLocked);
    StoreFlags(global, kHandlePurgeable);
    Zone* zone = plain->zone;

    MemoryTerminate();

    EXPECT_EQ(purgeable->block, nullptr);
    EXPECT_EQ(purgeable->zone, &GlobalMemoryZone);
    EXPECT_EQ(purgeable->size, 0u);
    EXPECT_EQ(LoadFlags(purgeable), kHandlePurgeable) << "a parked handle stays purgeable";
    EXPECT_EQ(biased->zone, nullptr) << "a size-biased record goes back to the pool";
    EXPECT_EQ(FreeRecordList, biased);
    EXPECT_NE(locked->block, nullptr);
    EXPECT_NE(plain->block, nullptr);
    EXPECT_EQ(global->block, nullptr);
    EXPECT_EQ(global->zone, &GlobalMemoryZone);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 0);
    EXPECT_EQ(zone->blockCount, 2);
    EXPECT_STORAGE_CONSISTENT();

    // A purge never destroys a zone, even the one it empties.
    Dispose(plain);
    StoreFlags(locked, kHandlePurgeable);
    PurgeZone(zone);
    EXPECT_EQ(ZoneList, zone);
    EXPECT_EQ(zone->blockCount, 0);
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(ZonesTest, TerminatePurgesEveryZoneNotOnlyTheNewest)
{
    std::vector<HandleRecord*> purgeable;
    for (int zones = 0; zones < 3; ++zones) {
        if (zones != 0) {
            ASSERT_NE(CreateHeapZone(100, kZoneBudget), nullptr);
        }
        purgeable.push_back(MakeHandle(100)); // first fit: in the newest zone
        ASSERT_NE(purgeable.back(), nullptr);
        ASSERT_EQ(purgeable.back()->zone, ZoneList);
        StoreFlags(purgeable.back(), kHandlePurgeable);
    }
    ASSERT_EQ(ZoneCount(), 3u);
    MemoryTerminate();
    for (std::size_t i = 0; i < purgeable.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "the handle of zone " << i << ", oldest first");
        EXPECT_EQ(purgeable[i]->block, nullptr);
        EXPECT_EQ(purgeable[i]->zone, &GlobalMemoryZone);
    }
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(ZonesTest, TerminateWithoutPurgeableHandlesChangesNothing)
{
    HandleRecord* a = MakeHandle(100);
    HandleRecord* b = MakeHandle(9000);
    const Testing::StorageCounts before = Testing::CountStorage();
    MemoryTerminate();
    const Testing::StorageCounts after = Testing::CountStorage();
    EXPECT_EQ(after.liveHandles, before.liveHandles);
    EXPECT_EQ(after.emptyHandles, before.emptyHandles);
    EXPECT_EQ(after.heapZones, before.heapZones);
    EXPECT_NE(a->block, nullptr);
    EXPECT_NE(b->block, nullptr);
    HandleRecord* c = MakeHandle(100);
    EXPECT_EQ(c->zone, a->zone) << "the library stays usable";
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(ZonesTest, ARefusingHeapIsPurgedAndAskedOnceMore)
{
    HandleRecord* victim = MakeHandle(100);
    StoreFlags(victim, kHandlePurgeable);
    FailPlatformCall(PlatformCall::HeapAllocate); // the first attempt in victim's zone
    HandleRecord* r = MakeHandle(100);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->zone, ZoneList);
    EXPECT_EQ(victim->block, nullptr) << "the purge between the two attempts released it";
    EXPECT_EQ(ZoneList->blockCount, 1);
    EXPECT_STORAGE_CONSISTENT();

    FailPlatformCall(PlatformCall::HeapReAllocate); // in place: refused once, purged, retried
    char* grown = ResizeBlockInPlace(r, 200);
    ASSERT_NE(grown, nullptr);
    r->block = grown;
    r->size = 200;
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(ZonesTest, HeapZoneCreationFailuresReturnNullAndLeaveNoZoneOrAnEmptyOne)
{
    FailPlatformCall(PlatformCall::HeapCreate);
    Zone* zone = nullptr;
    EXPECT_EQ(AllocateHandleBlock(&zone, 100), nullptr);
    EXPECT_EQ(ZoneList, nullptr);

    FailPlatformCall(PlatformCall::HeapAllocate); // the header
    EXPECT_EQ(AllocateHandleBlock(&zone, 100), nullptr);
    EXPECT_EQ(ZoneList, nullptr) << "the heap is destroyed when its header cannot be had";

    FailPlatformCall(PlatformCall::HeapAllocate, 1, 2); // header fine; block refused twice
    EXPECT_EQ(AllocateHandleBlock(&zone, 100), nullptr);
    ASSERT_NE(ZoneList, nullptr) << "the new zone stays, empty, at the head";
    Zone* empty = ZoneList;
    EXPECT_EQ(empty->blockCount, 0);
    EXPECT_EQ(empty->available, kFreshBudget);
    EXPECT_STORAGE_CONSISTENT();

    HandleRecord* r = MakeHandle(100);
    EXPECT_EQ(r->zone, empty) << "and the next request tries it first";
    Dispose(r);
    EXPECT_EQ(ZoneList, nullptr);
}

TEST_F(ZonesTest, GlobalMemoryFailuresAreRetriedOnceAndCountNothing)
{
    FailPlatformCall(PlatformCall::MovableAllocate); // once: purge and second attempt succeed
    HandleRecord* r = MakeHandle(10000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 1);

    Zone* zone = nullptr;
    FailPlatformCall(PlatformCall::MovableAllocate, 0, 2);
    EXPECT_EQ(AllocateHandleBlock(&zone, 10000), nullptr);
    FailPlatformCall(PlatformCall::MovableLock);
    EXPECT_EQ(AllocateHandleBlock(&zone, 10000), nullptr);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 1) << "a failed lock counts nothing";

    FailPlatformCall(PlatformCall::MovableReAllocate, 0, 2);
    EXPECT_EQ(ResizeBlockInPlace(r, 20000), nullptr);
    EXPECT_EQ(r->size, 10000u);
    FailPlatformCall(PlatformCall::MovableReAllocate); // once: retried with the same object
    char* grown = ResizeBlockInPlace(r, 20000);
    ASSERT_NE(grown, nullptr);
    r->block = grown;
    r->size = 20000;
    EXPECT_STORAGE_CONSISTENT();
    Dispose(r);
}

TEST_F(ZonesTest, EachRefusalInGlobalMemoryPurgesItBeforeTheSecondAttempt)
{
    struct Row {
        const char* name;
        PlatformCall refused; // once
        bool resize;          // a resize of a global block from 10000 to 20000 bytes, else a creation
    } rows[] = {
        {"allocation", PlatformCall::MovableAllocate, false},
        {"resize", PlatformCall::MovableReAllocate, true},
        {"lock of the resized object", PlatformCall::MovableLock, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandleRecord* victim = MakeHandle(10000);
        ASSERT_NE(victim, nullptr);
        StoreFlags(victim, kHandlePurgeable);
        HandleRecord* r = row.resize ? MakeHandle(10000) : nullptr;
        FailPlatformCall(row.refused);
        if (row.resize) {
            ASSERT_NE(r, nullptr);
            char* resized = ResizeBlockInPlace(r, 20000);
            ASSERT_NE(resized, nullptr);
            r->block = resized;
            r->size = 20000;
        } else {
            r = MakeHandle(10000);
            ASSERT_NE(r, nullptr);
        }
        EXPECT_EQ(victim->block, nullptr) << "the purge between the two attempts released it";
        EXPECT_EQ(GlobalMemoryZone.blockCount, 1);
        EXPECT_STORAGE_CONSISTENT();
        Dispose(r);
        Dispose(victim);
    }
}

TEST_F(ZonesTest, ARefusedReleaseIsReportedButAccountedAsAReleaseAndStillDestroys)
{
    HandleRecord* keep = MakeHandle(100);
    HandleRecord* r = MakeHandle(300);
    Zone* zone = r->zone;
    const uint32_t before = zone->available;
    FailPlatformCall(PlatformCall::HeapRelease);
    EXPECT_FALSE(FreeBlock(r->block, zone, true));
    EXPECT_EQ(zone->available, before + 300 + kBlockOverhead);
    EXPECT_EQ(zone->blockCount, 1);
    r->block = nullptr; // park it as the handle interface does
    UnlinkRecord(&zone->handles, r);
    LinkRecord(&GlobalMemoryZone.handles, r);
    r->zone = &GlobalMemoryZone;
    r->size = 0;
    EXPECT_STORAGE_CONSISTENT();

    FailPlatformCall(PlatformCall::HeapRelease);
    EXPECT_FALSE(FreeBlock(keep->block, zone, true));
    EXPECT_EQ(ZoneList, nullptr) << "the zone is destroyed all the same when that emptied it";
    ReleaseRecord(keep);
    ReleaseRecord(r);
}

// Many zones at once: first fit over a long ZoneList is found through the index, which grows,
// compacts its slots and unlinks zones from the middle of the list as they are destroyed. After
// each step the zone that takes a request is the first one in list order that admits it and whose
// heap places it, ZoneList keeps its order, and storage is consistent.
TEST_F(ZonesTest, ManyZonesKeepFirstFitOrderAsZonesComeAndGo)
{
    struct Case {
        uint32_t zones;
        uint32_t seed;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {17, 4}, {300, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zones << " zones");
        Testing::ResetStorage();
        std::mt19937 engine(c.seed);
        auto random = [&engine] { return static_cast<uint32_t>(engine()); };
        std::vector<Zone*> order; // newest first, as ZoneList must read
        std::vector<HandleRecord*> handles;
        for (uint32_t i = 0; i < c.zones; ++i) {
            Zone* zone = CreateHeapZone(100, kZoneBudget);
            ASSERT_NE(zone, nullptr);
            order.insert(order.begin(), zone);
            // Each zone gets a different budget left: a few large blocks.
            for (uint32_t n = random() % 40; n > 0; --n) {
                const uint32_t size = 4096 + random() % 4097;
                char* block = AllocateInZone(zone, size);
                if (block == nullptr) {
                    break;
                }
                handles.push_back(TakeRecord(block, zone, size));
            }
        }
        // Whether the zone's heap places `size` now: its own figure, or where it cannot tell (the
        // system's heaps) a block taken and given straight back.
        auto heapPlaces = [](const Zone* zone, uint32_t size) {
            const uint32_t placeable = Platform::PlatformHeapLargestPlaceable(zone->heap);
            if (placeable != Platform::kPlaceableUnknown) {
                return placeable >= size;
            }
            void* block = Platform::Backend::HeapAllocate(zone->heap, size, false);
            if (block == nullptr) {
                return false;
            }
            Platform::Backend::HeapRelease(zone->heap, block);
            return true;
        };
        auto firstTaker = [&heapPlaces](uint32_t size) -> const Zone* {
            for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
                if (zone->available > size && size <= zone->largest && heapPlaces(zone, size)) {
                    return zone;
                }
            }
            return nullptr;
        };
        for (uint32_t step = 0; step < 4 * c.zones + 20; ++step) {
            const uint32_t size = 1 + random() % kSmallHandleLimit;
            const Zone* expected = firstTaker(size);
            Zone* chosen = nullptr;
            char* block = AllocateFromZones(&chosen, size);
            ASSERT_EQ(block != nullptr, expected != nullptr) << "step " << step << ", size " << size;
            if (block != nullptr) {
                ASSERT_EQ(chosen, expected) << "step " << step << ", size " << size;
                handles.push_back(TakeRecord(block, chosen, size));
            }
            // Now and then every block of one zone goes, which destroys it wherever it stands.
            if (random() % 3 == 0 && !order.empty()) {
                Zone* victim = order[random() % order.size()];
                bool hadBlocks = false;
                for (std::size_t i = 0; i < handles.size();) {
                    if (handles[i]->zone == victim) {
                        hadBlocks = true;
                        Dispose(handles[i]); // the last one destroys the zone
                        handles[i] = handles.back();
                        handles.pop_back();
                    } else {
                        ++i;
                    }
                }
                if (!hadBlocks) {
                    DestroyZone(victim); // a zone that never got a block goes this way
                }
                order.erase(std::find(order.begin(), order.end(), victim));
            }
            std::vector<Zone*> listed;
            for (Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
                listed.push_back(zone);
            }
            // New zones are made by nothing here, so ZoneList is the zones left, in their order.
            ASSERT_EQ(listed, order) << "step " << step;
            if (step % (c.zones / 16 + 1) == 0) { // the full check walks every heap: not every step
                ASSERT_STORAGE_CONSISTENT() << "step " << step;
            }
        }
        for (HandleRecord* r : handles) {
            Dispose(r);
        }
    }
}

} // namespace
} // namespace Memory
