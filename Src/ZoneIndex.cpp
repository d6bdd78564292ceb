// The zone index: slots in creation order, a max-tree of the two figures over them, and the links
// that let a zone leave ZoneList without a walk. Every function runs with ModuleLock held.
#include "ZoneIndex.h"

#include "MemoryAssert.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Memory {

namespace {

struct SlotState {
    Zone* zone;         // null: a free slot
    Zone* newer;        // the zone before this one on ZoneList; null for the head
    uint32_t purgeable; // records with kHandlePurgeable on the zone's list
};

// The budget figure is searched only while a test has planned heap refusals, in builds with the
// fault seam, and read by the storage checker; the shipped library keeps the fit figure alone, so
// that a leaf update and a search touch half the bytes.
#if defined(MEMORY_PLATFORM_FAULTS) || defined(MEMORY_EXPENSIVE_CHECKS)
#define MEMORY_INDEX_KEEPS_BUDGET 1
#endif

struct Figures {
    uint32_t fit;
#if defined(MEMORY_INDEX_KEEPS_BUDGET)
    uint32_t budget;
#endif
};

#if defined(MEMORY_INDEX_KEEPS_BUDGET)
Figures MakeFigures(uint32_t fit, uint32_t budget) { return Figures{fit, budget}; }
#else
Figures MakeFigures(uint32_t fit, uint32_t) { return Figures{fit}; }
#endif

constexpr uint32_t kFirstCapacity = 1; // doubled as zones come: a lone zone's tree is its leaf alone
// The slot numbers a ZoneSlot can hold, rounded down to a power of two.
constexpr uint64_t kSlotLimit =
    sizeof(ZoneSlot) >= sizeof(uint32_t) ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<ZoneSlot>::max()} + 1u;

// Slots [0, slotsUsed) have been handed out in creation order; the last of them is live (free
// slots at the end are given back at once). The tree is implicit: node 1 is the root, node i has
// children 2i and 2i + 1, and slot s is the leaf capacity + s. Free slots have figures 0.
constinit SlotState* slots = nullptr;
constinit Figures* tree = nullptr;
constinit uint32_t capacity = 0; // a power of two, or 0 before the first zone
constinit uint32_t slotsUsed = 0;
constinit uint32_t liveZones = 0;
// A live HeapZone whose figures may have changed since its leaf was last set, or null: a handle
// grown step by step in its zone has the zone's leaf set once, before the index is next read,
// rather than at every step.
constinit Zone* staleZone = nullptr;

Figures Larger(const Figures& a, const Figures& b)
{
#if defined(MEMORY_INDEX_KEEPS_BUDGET)
    return Figures{a.fit > b.fit ? a.fit : b.fit, a.budget > b.budget ? a.budget : b.budget};
#else
    return Figures{a.fit > b.fit ? a.fit : b.fit};
#endif
}

void RebuildInnerNodes()
{
    for (uint32_t i = capacity - 1; i >= 1; --i) {
        tree[i] = Larger(tree[std::size_t{2} * i], tree[std::size_t{2} * i + 1]);
    }
}

bool Same(const Figures& a, const Figures& b)
{
#if defined(MEMORY_INDEX_KEEPS_BUDGET)
    return a.fit == b.fit && a.budget == b.budget;
#else
    return a.fit == b.fit;
#endif
}

// Sets a leaf and the maxima above it. The value carried up is kept in registers and only the
// sibling at each level is read; the walk stops at the first node that does not change.
void SetLeaf(uint32_t slot, Figures figures)
{
    uint32_t i = capacity + slot;
    if (Same(tree[i], figures)) {
        return;
    }
    tree[i] = figures;
    Figures carried = figures;
    while (i > 1) {
        carried = Larger(carried, tree[i ^ 1u]);
        i >>= 1;
        if (Same(tree[i], carried)) {
            break; // nothing above changes either
        }
        tree[i] = carried;
    }
}

// Moves the live slots, in order, to the front of `toSlots`/`toTree` (which may be the current
// arrays) and renumbers their zones.
void Compact(SlotState* toSlots, Figures* toTree, uint32_t toCapacity)
{
    uint32_t kept = 0;
    for (uint32_t s = 0; s < slotsUsed; ++s) {
        if (slots[s].zone == nullptr) {
            continue;
        }
        toSlots[kept] = slots[s];
        toTree[toCapacity + kept] = tree[capacity + s];
        toSlots[kept].zone->indexSlot = static_cast<ZoneSlot>(kept);
        ++kept;
    }
    for (uint32_t s = kept; s < toCapacity; ++s) {
        toSlots[s] = SlotState{};
        toTree[toCapacity + s] = Figures{};
    }
    if (toSlots != slots) {
        std::free(slots);
        std::free(tree);
    }
    slots = toSlots;
    tree = toTree;
    capacity = toCapacity;
    slotsUsed = kept;
    RebuildInnerNodes();
}

} // namespace

uint32_t BudgetFigureOf(const Zone* zone)
{
    if (zone->available == 0) {
        return 0;
    }
    const uint32_t admitted = zone->available - 1 < zone->largest ? zone->available - 1 : zone->largest;
    return admitted < kSmallHandleLimit ? admitted : kSmallHandleLimit;
}

namespace {

// The fit figure of a zone whose budget figure is `budget`.
uint32_t FitFigureWithin(const Zone* zone, uint32_t budget, uint32_t purgeable)
{
    if (purgeable != 0) {
        return budget;
    }
    // The heap need only tell whether it places what the budget admits.
    const uint32_t placeable = Platform::PlatformHeapLargestPlaceable(zone->heap, budget);
    return placeable < budget ? placeable : budget;
}

} // namespace

uint32_t FitFigureOf(const Zone* zone, uint32_t purgeable)
{
    return FitFigureWithin(zone, BudgetFigureOf(zone), purgeable);
}

bool ReserveZoneSlot()
{
    MEMORY_ASSERT_LOCK_HELD();
    if (slotsUsed < capacity) {
        return true;
    }
    if (capacity != 0 && liveZones <= capacity / 2) {
        Compact(slots, tree, capacity); // at least half the slots come free
        return true;
    }
    const uint64_t grown = capacity == 0 ? kFirstCapacity : uint64_t{capacity} * 2u;
    if (grown > kSlotLimit) {
        return false;
    }
    const auto newCapacity = static_cast<uint32_t>(grown);
    auto* newSlots = static_cast<SlotState*>(std::malloc(sizeof(SlotState) * newCapacity));
    auto* newTree = static_cast<Figures*>(std::malloc(sizeof(Figures) * 2u * newCapacity));
    if (newSlots == nullptr || newTree == nullptr) {
        std::free(newSlots);
        std::free(newTree);
        return false;
    }
    Compact(newSlots, newTree, newCapacity);
    return true;
}

void IndexNewZone(Zone* zone)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(slotsUsed < capacity && ZoneList == zone);
    const uint32_t slot = slotsUsed++;
    slots[slot] = SlotState{zone, nullptr, 0};
    zone->indexSlot = static_cast<ZoneSlot>(slot);
    if (zone->next != nullptr) {
        slots[zone->next->indexSlot].newer = zone;
    }
    ++liveZones;
    // The slot's leaf is 0, as every free leaf is, until the caller refreshes the figures.
}

// Its budget, kZoneBudget less the creation charge and one block of at most kSmallHandleLimit
// bytes with its overhead, still exceeds kSmallHandleLimit, so its budget figure is that limit; its
// list holds no purgeable record yet; and its heap, sized for the whole budget and holding only the
// header and that block, places any request up to the limit.
void FigureZoneWithFirstBlock(Zone* zone)
{
    static_assert(kZoneBudget - kZoneCreationCharge - kSmallHandleLimit - kBlockOverhead > kSmallHandleLimit);
    MEMORY_ASSERT_LOCK_HELD();
    const uint32_t slot = zone->indexSlot;
    MEMORY_ASSERT(slot < slotsUsed && slots[slot].zone == zone && zone->blockCount == 1);
    MEMORY_ASSERT(slots[slot].purgeable == 0 && BudgetFigureOf(zone) == kSmallHandleLimit);
    MEMORY_ASSERT(FitFigureOf(zone, 0) == kSmallHandleLimit);
    SetLeaf(slot, MakeFigures(kSmallHandleLimit, kSmallHandleLimit));
}

void UnindexZone(Zone* zone)
{
    MEMORY_ASSERT_LOCK_HELD();
    const uint32_t slot = zone->indexSlot;
    MEMORY_ASSERT(slot < slotsUsed && slots[slot].zone == zone);
    Zone* newer = slots[slot].newer;
    Zone* older = zone->next;
    if (newer != nullptr) {
        newer->next = older;
    } else {
        ZoneList = older;
    }
    if (older != nullptr) {
        slots[older->indexSlot].newer = newer;
    }
    slots[slot].zone = nullptr; // what else a free slot holds is never read
    SetLeaf(slot, Figures{});
    if (staleZone == zone) {
        staleZone = nullptr;
    }
    --liveZones;
    if (slot + 1 == slotsUsed) {
        // The newest slot: it comes free with every free slot just before it; any other slot
        // leaves slotsUsed as it is.
        do {
            --slotsUsed;
        } while (slotsUsed > 0 && slots[slotsUsed - 1].zone == nullptr);
    }
}

void RefreshZoneFigures(Zone* zone)
{
    const uint32_t slot = zone->indexSlot;
    MEMORY_ASSERT(slot < slotsUsed && slots[slot].zone == zone);
    const uint32_t budget = BudgetFigureOf(zone);
    SetLeaf(slot, MakeFigures(FitFigureWithin(zone, budget, slots[slot].purgeable), budget));
}

namespace {

// Sets the stale zone's leaf, if there is one. Every read of the figures comes after this; the
// tree stays a max-tree of the leaves as they are set meanwhile, so no other update needs it.
void RefreshStaleZone()
{
    if (staleZone != nullptr) [[unlikely]] {
        Zone* zone = staleZone;
        staleZone = nullptr;
        RefreshZoneFigures(zone);
    }
}

} // namespace

void RefreshZoneFiguresLater(Zone* zone)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (staleZone != zone) {
        RefreshStaleZone();
        staleZone = zone;
    }
}

Zone* NextZoneForSize(uint32_t size, const Zone* after, bool byBudget)
{
    MEMORY_ASSERT(size <= kSmallHandleLimit);
    MEMORY_ASSERT_LOCK_HELD();
    RefreshStaleZone();
    const uint32_t limit = after != nullptr ? uint32_t{after->indexSlot} : slotsUsed;
    if (limit == 0) {
        return nullptr;
    }
#if defined(MEMORY_INDEX_KEEPS_BUDGET)
    auto fits = [size, byBudget](uint32_t node) { return (byBudget ? tree[node].budget : tree[node].fit) >= size; };
#else
    MEMORY_ASSERT(!byBudget); // only a build with the fault seam plans refusals
    static_cast<void>(byBudget);
    auto fits = [size](uint32_t node) { return tree[node].fit >= size; };
#endif
    // From the leaf just below `limit`, leftwards over whole subtrees: the first subtree with a
    // figure large enough holds the answer in its rightmost such leaf.
    uint32_t i = capacity + limit - 1;
    for (;;) {
        if (fits(i)) {
            while (i < capacity) {
                i = fits(2 * i + 1) ? 2 * i + 1 : 2 * i;
            }
            return slots[i - capacity].zone;
        }
        while ((i & 1u) == 0) {
            i >>= 1; // a left child: what lies left of it lies left of its parent
        }
        if (i == 1) {
            return nullptr;
        }
        --i; // the left sibling of a right child
    }
}

uint32_t& PurgeableCountOf(const Zone* zone)
{
    MEMORY_ASSERT(zone->indexSlot < slotsUsed && slots[zone->indexSlot].zone == zone);
    return slots[zone->indexSlot].purgeable;
}

#if defined(MEMORY_PLATFORM_FAULTS) || defined(MEMORY_EXPENSIVE_CHECKS)
bool ZoneIndexEntryOf(const Zone* zone, ZoneIndexEntry& entry)
{
    RefreshStaleZone();
    const uint32_t slot = zone->indexSlot;
    if (slot >= slotsUsed || slots[slot].zone != zone) {
        return false;
    }
    const Figures& leaf = tree[capacity + slot];
    entry = ZoneIndexEntry{zone, slots[slot].newer, slots[slot].purgeable, leaf.budget, leaf.fit};
    return true;
}

uint32_t IndexedZoneCount() { return liveZones; }

uint32_t ZoneIndexTreeFaults()
{
    RefreshStaleZone();
    uint32_t faults = 0;
    for (uint32_t i = 1; i < capacity; ++i) {
        const Figures larger = Larger(tree[std::size_t{2} * i], tree[std::size_t{2} * i + 1]);
        faults += larger.fit != tree[i].fit || larger.budget != tree[i].budget ? 1u : 0u;
    }
    for (uint32_t s = 0; s < capacity; ++s) {
        const bool free = s >= slotsUsed || slots[s].zone == nullptr;
        faults += free && (tree[capacity + s].fit != 0 || tree[capacity + s].budget != 0) ? 1u : 0u;
    }
    return faults;
}

#endif

#if defined(MEMORY_PLATFORM_FAULTS)
void ForgetZoneIndexForTesting()
{
    if (capacity != 0) {
        std::memset(static_cast<void*>(slots), 0, sizeof(SlotState) * capacity);
        std::memset(static_cast<void*>(tree), 0, sizeof(Figures) * 2u * capacity);
    }
    slotsUsed = 0;
    liveZones = 0;
    staleZone = nullptr;
}
#endif

} // namespace Memory
