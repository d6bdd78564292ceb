// Placement, decided twice: before every block that storage places, a straightforward first-fit
// walk over ZoneList (the admission test, then the zone's heap asked directly, a purge and a second
// attempt on refusal, then the next zone, then a new zone) says where the block must go, and the
// indexed search of AllocateHandleBlock must put it there, over long seeded random sequences of
// creations, resizes and disposals with purgeable and locked records and injected heap refusals.
// Set MEMORY_PLACEMENT_SEED to replay a run; the seed is printed.
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Platform/PlatformMemory.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace Memory {
namespace {

using Platform::FailPlatformCall;
using Platform::PlatformCall;
using Platform::PlatformCallCount;

enum class Outcome { InZone, NewZone, Global, Refused, PurgeFirst };

struct Verdict {
    Outcome outcome = Outcome::Refused;
    const Zone* zone = nullptr;   // InZone: the zone; PurgeFirst: the zone that is purged
    bool leavesEmptyZone = false; // Refused: a new zone was made but gave no block
    uint64_t heapCalls = 0;       // HeapAllocate calls the walk makes, doomed ones included
};

// Whether the zone's heap would give a block of `size` bytes now, asked of the heap itself behind
// the fault seam. Taking the block and giving it straight back leaves the heap as able as before.
bool HeapWouldPlace(const Zone* zone, uint32_t size)
{
    void* block = Platform::Backend::HeapAllocate(zone->heap, size, false);
    if (block == nullptr) {
        return false;
    }
    Platform::Backend::HeapRelease(zone->heap, block);
    return true;
}

bool HasPurgeableUnlockedBlock(const Zone* zone)
{
    for (const HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
        const uint16_t flags = LoadFlags(r);
        if (r->block != nullptr && (flags & kHandlePurgeable) != 0 && (flags & kHandleLocked) == 0) {
            return true;
        }
    }
    return false;
}

bool Admits(uint32_t available, uint32_t largest, uint32_t size) { return available > size && size <= largest; }

// The reference: first fit newest first, each heap asked in turn, `refusals` heap calls refused (as
// the fault plan will refuse them). It decides without changing anything, so where the walk would
// purge a zone (a refusal in a zone holding purgeable unlocked blocks) it stops and says so: what
// follows depends on the purge, and is checked against the state the purge leaves.
Verdict DecideByWalk(uint32_t size, uint32_t refusals)
{
    Verdict verdict;
    if (size > kSmallHandleLimit) {
        verdict.outcome = Outcome::Global;
        return verdict;
    }
    auto attempt = [&](const Zone* zone) {
        ++verdict.heapCalls;
        if (refusals != 0) {
            --refusals;
            return false;
        }
        return HeapWouldPlace(zone, size);
    };
    for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        if (!Admits(zone->available, zone->largest, size)) {
            continue;
        }
        if (attempt(zone)) {
            verdict.outcome = Outcome::InZone;
            verdict.zone = zone;
            return verdict;
        }
        // The zone's own count only spares the walk of lists without any mark; the storage
        // checker holds the count to the lists.
        if (PurgeableRecords(zone) != 0 && HasPurgeableUnlockedBlock(zone)) {
            verdict.outcome = Outcome::PurgeFirst;
            verdict.zone = zone;
            return verdict;
        }
        if (attempt(zone)) {
            verdict.outcome = Outcome::InZone;
            verdict.zone = zone;
            return verdict;
        }
    }
    // A new zone: its header (a heap call), then its first block, which a fresh heap always places
    // unless refused, with a second attempt after the (empty) purge.
    auto refused = [&] {
        ++verdict.heapCalls;
        return refusals != 0 && refusals-- != 0;
    };
    if (refused()) {
        return verdict; // no header: the heap goes again, no zone is left
    }
    verdict.outcome = Outcome::NewZone;
    if (refused() && refused()) {
        verdict.outcome = Outcome::Refused;
        verdict.leavesEmptyZone = true;
    }
    return verdict;
}

uint64_t SeedForRun()
{
    if (const char* text = std::getenv("MEMORY_PLACEMENT_SEED"); text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 0);
    }
    return std::random_device{}() * uint64_t{0x9E3779B97F4A7C15ull} ^ std::random_device{}();
}

class PlacementDifferential : public Testing::DirectStorageTest {
protected:
    // Log-uniform over 16..8192, with the edges and global sizes mixed in.
    uint32_t PickSize()
    {
        const uint32_t roll = Below(1000);
        if (roll < 8) {
            return kSmallHandleLimit + (roll & 1u); // 8192 or 8193
        }
        if (roll < 16) {
            return kSmallHandleLimit + 1 + Below(12000);
        }
        if (roll < 40) {
            return 1 + Below(16);
        }
        const double exponent = std::uniform_real_distribution<double>(4.0, 13.0)(random_);
        return static_cast<uint32_t>(std::exp2(exponent));
    }

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    bool AnyPurgeableInHeapZones() const
    {
        for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
            if (PurgeableRecords(zone) != 0) {
                return true;
            }
        }
        return false;
    }

    // One placement, decided by the reference and then by storage. Returns the block (null when
    // refused) and its zone; records a problem when the two disagree.
    char* Place(uint32_t size, Zone** zoneOut)
    {
        uint32_t refusals = 0;
        if (size <= kSmallHandleLimit && Below(100) < 3) {
            refusals = 1 + Below(3);
        }
        const bool purgeableBefore = AnyPurgeableInHeapZones();
        const Verdict verdict = DecideByWalk(size, refusals);
        // What the walk met, for judging what follows a purge.
        order_.clear();
        for (const Zone* zone = ZoneList; zone != nullptr && verdict.outcome == Outcome::PurgeFirst;
             zone = zone->next) {
            order_.push_back(Seen{zone, zone->available, zone->largest});
        }
        const Zone* headBefore = ZoneList;
        if (refusals != 0) {
            FailPlatformCall(PlatformCall::HeapAllocate, 0, refusals);
            ++refusedDecisions_;
        }
        const uint64_t callsBefore = PlatformCallCount(PlatformCall::HeapAllocate);
        Zone* zone = nullptr;
        char* block = AllocateHandleBlock(&zone, size);
        const uint64_t calls = PlatformCallCount(PlatformCall::HeapAllocate) - callsBefore;
        Platform::ClearPlatformFaults();
        ++decisions_;
        const bool madeZone = ZoneList != headBefore;

        switch (verdict.outcome) {
        case Outcome::InZone:
            if (block == nullptr || zone != verdict.zone) {
                Fail("placed elsewhere than the first zone that takes it");
            }
            break;
        case Outcome::NewZone:
            if (block == nullptr || !madeZone || zone != ZoneList) {
                Fail("not placed in a new zone although no zone takes it");
            }
            break;
        case Outcome::Global:
            if (block == nullptr || zone != &GlobalMemoryZone) {
                Fail("a large block not in global memory");
            }
            break;
        case Outcome::Refused:
            if (block != nullptr) {
                Fail("placed although every attempt is refused");
            }
            if (madeZone != verdict.leavesEmptyZone) {
                Fail("the empty zone of a failed first allocation is wrong");
            }
            break;
        case Outcome::PurgeFirst:
            ++purgeDecisions_;
            CheckAfterPurge(verdict.zone, size, refusals, block != nullptr && !madeZone ? zone : nullptr);
            break;
        }
        // With refusals planned, every admitted zone is asked as the walk asks it. Without them
        // and without purgeable records, no doomed call is made: one call for a block in a zone,
        // two for a new zone (its header and the block).
        if (verdict.outcome != Outcome::Global && verdict.outcome != Outcome::PurgeFirst) {
            if (refusals != 0 && calls != verdict.heapCalls) {
                Fail("with refusals planned the heap calls differ from the walk's: " + std::to_string(calls) +
                     " against " + std::to_string(verdict.heapCalls));
            }
            if (heapTells_ && refusals == 0 && !purgeableBefore &&
                calls != (verdict.outcome == Outcome::NewZone ? 2u : 1u)) {
                Fail("a doomed heap call was made: " + std::to_string(calls) + " calls");
            }
        }
        *zoneOut = zone;
        return block;
    }

    // The walk stopped at `purged`, whose heap refused and which holds purgeable unlocked blocks.
    // Storage must have purged it and then kept to the walk: the block in `purged` if its heap
    // placed it after the purge, else in the first later zone that the walk would have admitted
    // (by the budgets it saw) and whose heap places it, else in a new zone or nowhere. `chosen` is
    // the zone storage picked among those that existed, or null. The zones passed over are
    // unchanged since storage asked them, so asking their heaps now tells what it was told.
    void CheckAfterPurge(const Zone* purged, uint32_t size, uint32_t refusals, const Zone* chosen)
    {
        if (HasPurgeableUnlockedBlock(purged)) {
            Fail("the zone whose heap refused was not purged");
        }
        if (refusals != 0) {
            return; // which calls were refused then depends on the purge
        }
        bool reached = false;
        for (const Seen& seen : order_) {
            reached = reached || seen.zone == purged;
            if (!reached) {
                continue;
            }
            if (seen.zone == chosen) {
                return;
            }
            const bool admitted = seen.zone == purged || Admits(seen.available, seen.largest, size);
            if (admitted && HeapWouldPlace(seen.zone, size)) {
                Fail("after a purge a zone that would take the block was passed over");
                return;
            }
        }
        if (chosen != nullptr) {
            Fail("after a purge the block went to a zone the walk had already passed");
        }
    }

    void Create()
    {
        const uint32_t size = PickSize();
        Zone* zone = nullptr;
        char* block = Place(size, &zone);
        if (block == nullptr) {
            return;
        }
        HandleRecord* record = TakeRecord(block, zone, size);
        ASSERT_NE(record, nullptr);
        live_.push_back(record);
    }

    // The steps of a resize: within the zone when it allows, else a new block, decided as any.
    void Resize(HandleRecord* record)
    {
        const uint32_t size = Below(4) == 0 && record->size != 0 ? record->size + 1 + Below(64) : PickSize();
        if (record->block == nullptr) {
            // A purged handle comes back unmarked, so that marks do not pile up in the zones.
            ClearFlags(record, kHandlePurgeable);
            Zone* zone = nullptr;
            if (char* block = Place(size, &zone)) {
                UnlinkFromZone(record);
                AttachBlock(record, block, zone, size);
            }
            return;
        }
        if (char* resized = ResizeBlockInPlace(record, size)) {
            record->block = resized;
            record->size = size;
            return;
        }
        if (record->block == nullptr) {
            return; // a global block lost to a failed lock (none are planned here)
        }
        Zone* zone = nullptr;
        char* block = Place(size, &zone);
        if (block == nullptr) {
            return;
        }
        if (record->block == nullptr) {
            UnlinkFromZone(record); // purged by the search itself: attached as an empty handle
            AttachBlock(record, block, zone, size);
            return;
        }
        std::memcpy(block, record->block, std::min(record->size, size));
        DetachBlock(record);
        AttachBlock(record, block, zone, size);
    }

    void Dispose(std::size_t at)
    {
        HandleRecord* record = live_[at];
        ClearFlags(record, kHandleLocked);
        if (record->block != nullptr) {
            ReleaseHandleBlock(record);
        }
        ReleaseRecord(record);
        live_[at] = live_.back();
        live_.pop_back();
    }

    void Step()
    {
        // The live set swings between a few handles and a few thousand, so zones fill, fragment,
        // empty and are destroyed.
        if (Below(20000) == 0) {
            target_ = 32 + Below(1500);
        }
        const uint32_t roll = Below(100);
        if (live_.empty() || (live_.size() < target_ && roll < 60) || (live_.size() >= target_ && roll < 25)) {
            Create();
        } else if (roll < 70) {
            Resize(live_[Below(static_cast<uint32_t>(live_.size()))]);
        } else if (roll < 72) {
            // Marks are set rarely and cleared readily, as each makes every refusal in its zone a
            // purge that walks the zone's list.
            HandleRecord* record = live_[Below(static_cast<uint32_t>(live_.size()))];
            if ((LoadFlags(record) & kHandlePurgeable) != 0 || Below(64) == 0) {
                StoreFlags(record, static_cast<uint16_t>(LoadFlags(record) ^ kHandlePurgeable));
            }
        } else if (roll < 74) {
            HandleRecord* record = live_[Below(static_cast<uint32_t>(live_.size()))];
            StoreFlags(record, static_cast<uint16_t>(LoadFlags(record) ^ kHandleLocked));
        } else {
            Dispose(Below(static_cast<uint32_t>(live_.size())));
        }
    }

    void Fail(const std::string& what)
    {
        if (problems_.size() < 10) {
            problems_.push_back("decision " + std::to_string(decisions_) + ": " + what);
        }
    }

    struct Seen {
        const Zone* zone;
        uint32_t available;
        uint32_t largest;
    };
    std::vector<Seen> order_; // ZoneList as the walk met it, for the check after a purge
    // Whether the backend's heaps say what they can place; where they do not (the system's heaps),
    // the search asks every admitted zone as the walk does, and doomed calls are made.
    static bool HeapsTell()
    {
        Platform::HeapHandle heap = Platform::Backend::HeapCreate(4096, 65536);
        const bool tells =
            heap != nullptr && Platform::Backend::HeapLargestPlaceable(heap) != Platform::kPlaceableUnknown;
        Platform::Backend::HeapDestroy(heap);
        return tells;
    }
    const bool heapTells_ = HeapsTell();
    std::mt19937_64 random_;
    std::vector<HandleRecord*> live_;
    std::vector<std::string> problems_;
    uint64_t decisions_ = 0;
    uint64_t purgeDecisions_ = 0;   // decisions where the walk purges a zone first
    uint64_t refusedDecisions_ = 0; // decisions with heap refusals planned
    std::size_t target_ = 800;
};

TEST_F(PlacementDifferential, TheIndexedSearchPicksTheZoneTheWalkPicksEveryTime)
{
    const uint64_t seed = SeedForRun();
    std::cout << "MEMORY_PLACEMENT_SEED=" << seed << std::endl;
    SCOPED_TRACE(testing::Message() << "MEMORY_PLACEMENT_SEED=" << seed);
    random_.seed(seed);

    // The system's heaps are slower to ask, so a run there makes fewer decisions.
    const uint64_t kDecisions = heapTells_ ? 1'000'000 : 100'000;
    uint64_t zonesMade = 0;
    uint64_t zonesDestroyed = 0;
    std::size_t zonesNow = 0;
    while (decisions_ < kDecisions && problems_.empty()) {
        const uint64_t before = decisions_;
        Step();
        if (decisions_ != before && decisions_ % 65536 == 0) {
            ASSERT_STORAGE_CONSISTENT() << "after decision " << decisions_;
        }
        std::size_t zones = 0;
        for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
            ++zones;
        }
        zonesMade += zones > zonesNow ? zones - zonesNow : 0;
        zonesDestroyed += zones < zonesNow ? zonesNow - zones : 0;
        zonesNow = zones;
    }
    EXPECT_EQ(problems_, std::vector<std::string>{});
    EXPECT_GE(decisions_, kDecisions);
    // The run must have exercised what it is about: zones coming and going, purges and refusals.
    EXPECT_GT(zonesDestroyed, kDecisions / 20'000);
    EXPECT_GT(purgeDecisions_, kDecisions / 100'000);
    EXPECT_GT(refusedDecisions_, kDecisions / 1'000);
    std::cout << decisions_ << " decisions, " << zonesMade << " zones made, " << zonesDestroyed << " destroyed, "
              << purgeDecisions_ << " after a purge, " << refusedDecisions_ << " with refusals" << std::endl;
    ASSERT_STORAGE_CONSISTENT();
    while (!live_.empty()) {
        Dispose(live_.size() - 1);
    }
}

} // namespace
} // namespace Memory
