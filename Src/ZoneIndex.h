// The zone index: ZoneList in its own order, as slots numbered by creation, with a max-tree over
// two figures per zone so that first fit finds the first zone that would take a request in
// O(log zones), and links beside each zone so that a zone leaves ZoneList in O(1).
#ifndef MEMORY_SRC_ZONEINDEX_H
#define MEMORY_SRC_ZONEINDEX_H

#include <cstdint>

namespace Memory {

struct Zone;

// Zones only ever join ZoneList at its head, so ZoneList order is descending slot order. Beside
// each live HeapZone's slot the index keeps, between operations:
//   - the zone, and the zone before it on ZoneList (null for the head);
//   - its count of records with kHandlePurgeable on its list;
//   - budget figure: the largest size its budget admits (available > size and size <= largest),
//     0 when none;
//   - fit figure: the largest size it would give a block for at once: the budget figure capped by
//     what its heap says it can place, or the budget figure alone while it has purgeable records
//     (a purge may make room) or when its heap cannot tell.
// Both figures are capped at kSmallHandleLimit, the largest request first fit serves, so that the
// many changes far above it (a zone with room to spare) leave the tree alone and the heap is asked
// only up to it. For n up to that limit, a zone therefore gives a block of size n without a doomed
// heap call exactly when n <= its fit figure, and is passed over by the admission test exactly when
// n > its budget figure.

// Room for one more zone. False only when the memory for the index cannot be had.
bool ReserveZoneSlot();
// Enters `zone`, just pushed at the head of ZoneList, with figures 0: the caller refreshes them
// before the index is next searched.
void IndexNewZone(Zone* zone);
// Sets the figures of a zone that CreateZoneUnfigured made with kZoneBudget and that has since
// been given its first block (of at most kSmallHandleLimit bytes) and nothing else, as
// RefreshZoneFigures would set them but without asking its heap: such a zone takes any request
// first fit serves.
void FigureZoneWithFirstBlock(Zone* zone);
// Takes `zone` off ZoneList in O(1) and frees its slot.
void UnindexZone(Zone* zone);
// Recomputes the zone's figures from its budget fields, its purgeable count and its heap. Called
// after every change of any of them.
void RefreshZoneFigures(Zone* zone);
// The same, for a change that repeats (a handle grown in place step by step): the figures are
// recomputed before the index is next read, once for any number of such calls on one zone in a
// row, and the index reads as if each call had refreshed them.
void RefreshZoneFiguresLater(Zone* zone);
// The first zone after `after` (null: from the head of ZoneList) whose fit figure, or with
// `byBudget` whose budget figure, is at least `size`; null when there is none. Precondition:
// size <= kSmallHandleLimit.
Zone* NextZoneForSize(uint32_t size, const Zone* after, bool byBudget);
// The purgeable-record count of a live HeapZone.
uint32_t& PurgeableCountOf(const Zone* zone);

#if defined(MEMORY_PLATFORM_FAULTS) || defined(MEMORY_EXPENSIVE_CHECKS)
// For the storage checker: what the index holds for a live HeapZone, and the slots in use.
struct ZoneIndexEntry {
    const Zone* zone;
    const Zone* newer; // the zone before it on ZoneList
    uint32_t purgeable;
    uint32_t budgetFigure;
    uint32_t fitFigure;
};
bool ZoneIndexEntryOf(const Zone* zone, ZoneIndexEntry& entry);
uint32_t IndexedZoneCount();
// Checks every inner node of the max-tree against its children; the number that disagree.
uint32_t ZoneIndexTreeFaults();
#endif
// The figures the index should hold for `zone`, computed afresh.
uint32_t BudgetFigureOf(const Zone* zone);
uint32_t FitFigureOf(const Zone* zone, uint32_t purgeable);

#if defined(MEMORY_PLATFORM_FAULTS)
// Internal test build only: forgets every zone, after a test has destroyed every heap and cleared
// ZoneList itself.
void ForgetZoneIndexForTesting();
#endif

} // namespace Memory

#endif
