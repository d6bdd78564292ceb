// Block placement over the zones: first fit over ZoneList for small handles, found through the zone
// index, movable global memory for large ones, release with budget accounting, in-place resizing,
// purging, the destruction of emptied HeapZones, and the steps that move records on and off the
// zone lists. All size arithmetic is unsigned 32-bit, modulo 2^32 where the budget wraps.
#include "Zones.h"

#include "ModuleFrame.h"
#include "WaiterCommit.h"
#include "ZoneIndex.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Memory {

using namespace Platform;

constinit Zone* ZoneList = nullptr;
constinit Zone GlobalMemoryZone = {};

namespace {

// Records with kHandlePurgeable on the GlobalMemoryZone's list.
constinit uint32_t globalPurgeable = 0;

// Records with kHandlePurgeable on any zone's list, or more: a zone torn down with a purgeable
// record still on its list takes its own count along and leaves this one as it was. 0 means no
// record anywhere is purgeable, so no purge can release anything. Written under ModuleLock (or by
// MemoryTerminate, alone in the library), read by MemoryTerminate.
constinit std::atomic<uint32_t> anyZonePurgeable{0};

// The zone a record names once DestroyZone has freed the zone whose list still held it (a
// FreeBlock that emptied the zone before the record was released): the record lies on no list, and
// ReleaseRecord knows so without asking which zones live.
constinit Zone DestroyedZoneMark = {};

bool IsHeapZone(const Zone* zone) { return zone->heap != nullptr; }

// CreateHeapZone without the index figures: the zone is on ZoneList and in the index with figures
// 0 (passed over by every search) until the caller refreshes them.
Zone* CreateZoneUnfigured(uint32_t firstSize, uint32_t budget);
// CreateZoneUnfigured(size, kZoneBudget) and the first attempt at a zero-filled block of `size` in
// it, as AllocateInHeapZone makes it (such a zone admits every size first fit serves), made by the
// platform call that makes the heap; *block is the block, its budget charged, or null.
Zone* CreateZoneWithFirstBlock(uint32_t size, char** block, uint32_t* toClear);

uint32_t& PurgeableCount(const Zone* zone)
{
    return zone == &GlobalMemoryZone ? globalPurgeable : PurgeableCountOf(zone);
}

void CountPurgeable(Zone* zone, bool added)
{
    uint32_t& count = PurgeableCount(zone);
    count = added ? count + 1 : count - 1;
    const uint32_t any = anyZonePurgeable.load(std::memory_order_relaxed);
    anyZonePurgeable.store(added ? any + 1 : any - 1, std::memory_order_relaxed);
    if (IsHeapZone(zone) && count == (added ? 1u : 0u)) {
        RefreshZoneFigures(zone); // the fit figure depends on whether there are any
    }
}

// Every record that joins or leaves a zone's list passes here, so the purgeable count follows.
void LinkToZone(Zone* zone, HandleRecord* record)
{
    LinkRecord(&zone->handles, record);
    if ((LoadFlags(record) & kHandlePurgeable) != 0) {
        CountPurgeable(zone, true);
    }
}

void UnlinkFromZoneList(Zone* zone, HandleRecord* record)
{
    UnlinkRecord(&zone->handles, record);
    if ((LoadFlags(record) & kHandlePurgeable) != 0) {
        CountPurgeable(zone, false);
    }
}

// Admission: a zone takes a request only when its budget exceeds the size (strictly) and the size
// is within `largest`; two header fields decide it without calling the heap.
bool Admits(const Zone* zone, uint32_t size) { return zone->available > size && size <= zone->largest; }

// An allocation's charge to the budget; the zone's index figures are left to the caller.
void ChargeBudget(Zone* zone, uint32_t size)
{
    zone->available = zone->available - size - kBlockOverhead;
    if (zone->largest > zone->available) {
        zone->largest = zone->available;
    }
    ++zone->blockCount;
}

// One heap attempt for a zero-filled block, the fill left to the caller when `toClear` is given.
void* AllocateZeroedInHeap(HeapHandle heap, uint32_t size, uint32_t* toClear)
{
    return toClear != nullptr ? PlatformHeapAllocateUncleared(heap, size, toClear)
                              : PlatformHeapAllocate(heap, size, true);
}

// The second attempt after a heap refused: the zone is purged first. Out of line, so that the
// operations that inline the first attempt do not carry a second copy of the heap's allocation.
[[gnu::noinline]] void* AllocateAfterPurge(Zone* zone, uint32_t size, uint32_t* toClear)
{
    PurgeZone(zone);
    return AllocateZeroedInHeap(zone->heap, size, toClear);
}

// Where a thread spins for ModuleLock, hands it what the platform has mapped for the zones to come
// (a huge-page chunk, whose first touch is one long fault), to commit while it waits, so that the
// zone that first writes there takes no such fault under the lock. A range nobody takes before
// zones reach it is left to their first write.
void OfferRangeAheadToWaiter()
{
    if (!AWaiterSpins()) {
        return;
    }
    uint32_t bytes = 0;
    if (auto* at = static_cast<char*>(PlatformTakeRangeToCommitAhead(&bytes))) {
        if (!HandPagesToWaiter(at, bytes)) {
            PlatformReturnRangeToCommitAhead(at); // offered again at the next zone's creation
        }
    }
}

// After an allocation whose block reaches past the zone's high-water mark (its last size - toClear
// bytes were fresh): the heap has written to the fresh pages that the block reaches, and will write
// to the next ones as later blocks reach them, each write a page fault taken under ModuleLock.
// When the fresh part enters a new chunk, the next chunk is committed in one call instead, by a
// thread that spins for ModuleLock where there is one (WaiterCommit.h); a zone just made has its
// first chunk committed beyond its first block too. The range stays within the zone's budget from
// its header, which is the arena's first block. Nothing here reads or writes a byte of the heap:
// which blocks go where is left exactly as it was.
[[gnu::noinline]] void CommitAhead(Zone* zone, char* block, uint32_t toClear, uint32_t size, bool justMade)
{
    // In 64 bits on every target, so that no sum wraps at the top of a 32-bit address space.
    constexpr uint64_t kChunkMask = ~(uint64_t{kCommitAheadChunk} - 1u);
    const uint64_t base = reinterpret_cast<uintptr_t>(block);
    const uint64_t end = base + size;
    const uint64_t endChunk = (end - 1u) & kChunkMask;
    uint64_t from = endChunk + kCommitAheadChunk;
    if (justMade) {
        from = end;
    } else if (((base + toClear - 1u) & kChunkMask) == endChunk) {
        return; // still in the chunk committed when the fresh part entered it
    }
    const uint64_t limit = uint64_t{reinterpret_cast<uintptr_t>(zone)} + kZoneBudget;
    const uint64_t to = std::min(endChunk + 2u * kCommitAheadChunk, limit);
    if (to > from) {
        CommitPagesSoon(block + static_cast<std::size_t>(from - base), static_cast<uint32_t>(to - from));
    }
    if (justMade) {
        OfferRangeAheadToWaiter(); // a fresh mapping may have had the platform map the next zones' memory
    }
}

// CommitAhead after an allocation whose block has fresh bytes, where the system commits a heap's
// pages at their first touch; a caller that takes no zero fill over (toClear null) gives none.
inline void CommitAheadOfFresh(Zone* zone, char* block, const uint32_t* toClear, uint32_t size, bool justMade)
{
    if constexpr (kHeapCommitsOnTouch) {
        if (toClear != nullptr && *toClear < size) [[unlikely]] {
            CommitAhead(zone, block, *toClear, size, justMade);
        }
    }
}

// A zero-filled block from a HeapZone that admits `size`, with one purge and one second attempt.
// The zone's index figures are refreshed after a success.
char* AllocateInHeapZone(Zone* zone, uint32_t size, uint32_t* toClear)
{
    if (!Admits(zone, size)) {
        return nullptr;
    }
    void* block = AllocateZeroedInHeap(zone->heap, size, toClear);
    if (block == nullptr) [[unlikely]] {
        block = AllocateAfterPurge(zone, size, toClear);
        if (block == nullptr) {
            return nullptr;
        }
    }
    CommitAheadOfFresh(zone, static_cast<char*>(block), toClear, size, false);
    ChargeBudget(zone, size);
    RefreshZoneFigures(zone);
    return static_cast<char*>(block);
}

// A movable object of `size` bytes, locked for as long as it lives.
[[gnu::noinline]] char* AllocateGlobalBlock(uint32_t size)
{
    MovableHandle object = PlatformMovableAllocate(size);
    if (object == nullptr) {
        PurgeZone(&GlobalMemoryZone);
        object = PlatformMovableAllocate(size);
        if (object == nullptr) {
            return nullptr;
        }
    }
    void* address = PlatformMovableLock(object);
    if (address == nullptr) {
        // Nothing is counted, and the object is given back rather than left allocated with no
        // handle that could ever release it.
        PlatformMovableRelease(object);
        return nullptr;
    }
    ++GlobalMemoryZone.blockCount;
    return static_cast<char*>(address);
}

// The purge between two attempts at resizing `record` passes over that record: it must neither
// release the very block being resized nor, once a global object has moved, read the freed address
// the record still names. The record is marked locked for the purge, which skips locked handles;
// its owner is inside the resize, so nothing else writes its flags meanwhile.
void PurgeZoneSparing(Zone* zone, HandleRecord* record)
{
    const uint16_t flags = LoadFlags(record);
    StoreFlags(record, static_cast<uint16_t>(flags | kHandleLocked));
    PurgeZone(zone);
    StoreFlags(record, flags);
}

// FreeBlock's release and accounting, leaving the zone's index figures to the caller, which
// refreshes them or destroys the zone.
bool ReleaseFromZone(char* block, Zone* zone)
{
    MEMORY_ASSERT(zone->blockCount > 0);
    bool released = true;
    uint32_t size = 0;
    if (IsHeapZone(zone)) {
        // One validation of the block answers both the size and the release.
        released = PlatformHeapReleaseSized(zone->heap, block, &size);
    } else {
        MovableHandle object = PlatformMovableFromAddress(block);
        PlatformMovableUnlock(object);
        PlatformMovableRelease(object);
    }
    --zone->blockCount;
    if (IsHeapZone(zone)) {
        zone->available = zone->available + size + kBlockOverhead;
        if (zone->largest < size) {
            zone->largest = size;
        }
    }
    return released;
}

bool IsLastHeapBlock(const Zone* zone) { return IsHeapZone(zone) && zone->blockCount == 1; }

// Defined with DestroyZone.
bool ReleaseLastBlockAndDestroyZone(char* block, Zone* zone, HandleRecord* record);

} // namespace

void NotePurgeableFlag(Zone* zone, bool set)
{
    if (zone != &DestroyedZoneMark) {
        CountPurgeable(zone, set);
    }
}

uint32_t PurgeableRecords(const Zone* zone) { return PurgeableCount(zone); }

bool AnyRecordPurgeable() { return anyZonePurgeable.load(std::memory_order_relaxed) != 0; }

char* AllocateHandleBlock(Zone** zoneOut, uint32_t size, uint32_t* toClear)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(size != 0);
    if (toClear != nullptr) {
        *toClear = 0;
    }
    if (size > kSmallHandleLimit) {
        *zoneOut = &GlobalMemoryZone;
        return AllocateInZone(&GlobalMemoryZone, size, toClear);
    }
    if (char* block = AllocateFromZones(zoneOut, size, toClear)) {
        return block;
    }
    // The new zone's figures are set below, once its first allocation has succeeded or failed;
    // nothing searches the index between its creation and that.
    char* block = nullptr;
    Zone* zone = CreateZoneWithFirstBlock(size, &block, toClear);
    if (zone == nullptr) {
        return nullptr;
    }
    if (block == nullptr) [[unlikely]] {
        // The first attempt failed: the purge and the second attempt that follow any refusal.
        block = static_cast<char*>(AllocateAfterPurge(zone, size, toClear));
        if (block == nullptr) {
            // The new zone stays on ZoneList, empty, and is tried first by the next request.
            RefreshZoneFigures(zone);
            return nullptr;
        }
        ChargeBudget(zone, size);
    }
    CommitAheadOfFresh(zone, block, toClear, size, true); // a fresh mapping: a reused one is dirty
    // A zone with its first block has figures known without asking its heap.
    FigureZoneWithFirstBlock(zone);
    *zoneOut = zone;
    return block;
}

namespace {

// First fit by walking ZoneList: for sizes beyond what the index's figures tell, which
// AllocateHandleBlock never asks.
[[gnu::noinline]] char* AllocateFromZonesByWalk(Zone** zoneOut, uint32_t size, uint32_t* toClear)
{
    for (Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        if (char* block = AllocateInHeapZone(zone, size, toClear)) {
            *zoneOut = zone;
            return block;
        }
    }
    return nullptr;
}

} // namespace

char* AllocateFromZones(Zone** zoneOut, uint32_t size, uint32_t* toClear)
{
    MEMORY_ASSERT_LOCK_HELD();
    // The zones the index passes over are exactly those whose admission test fails or whose heap
    // would refuse the request twice with no purge between that could help, so the first zone
    // that gives a block is the first in ZoneList order, as a walk would find it. While a test has
    // planned heap refusals the heap's own figure is not trusted and every admitted zone is asked.
    if (size > kSmallHandleLimit) [[unlikely]] {
        return AllocateFromZonesByWalk(zoneOut, size, toClear);
    }
    const bool byBudget = !PlatformHeapPlacementTrusted();
    for (Zone* zone = NextZoneForSize(size, nullptr, byBudget); zone != nullptr;
         zone = NextZoneForSize(size, zone, byBudget)) {
        if (char* block = AllocateInHeapZone(zone, size, toClear)) {
            *zoneOut = zone;
            return block;
        }
    }
    return nullptr;
}

char* AllocateInZone(Zone* zone, uint32_t size, uint32_t* toClear)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (!IsHeapZone(zone)) {
        if (toClear != nullptr) {
            *toClear = 0;
        }
        return AllocateGlobalBlock(size);
    }
    return AllocateInHeapZone(zone, size, toClear);
}

Zone* CreateHeapZone(uint32_t firstSize, uint32_t budget)
{
    Zone* zone = CreateZoneUnfigured(firstSize, budget);
    if (zone != nullptr) {
        RefreshZoneFigures(zone);
    }
    return zone;
}

namespace {

// Fills in the header of a zone whose heap has just been made, with `available` budget left (and
// as its largest admitted request) and `blockCount` blocks, and pushes it at the head of ZoneList
// and into the index.
inline Zone* PushNewZone(Zone* zone, HeapHandle heap, uint32_t available, uint16_t blockCount)
{
    zone->heap = heap;
    zone->available = available;
    zone->largest = available;
    zone->handles = nullptr;
    zone->blockCount = blockCount;
    zone->indexSlot = 0;
    zone->next = ZoneList;
    ZoneList = zone;
    IndexNewZone(zone);
    return zone;
}

// Flattened: the heap's creation and the header's allocation are inlined with their constant
// arguments, so making a zone costs few calls; and itself inlined into the handle creation that
// makes a zone for its block, where it saves a frame that would keep as many registers.
[[gnu::flatten]] Zone* CreateZoneUnfigured(uint32_t firstSize, uint32_t budget)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (!ReserveZoneSlot()) {
        return nullptr; // no memory even for the index: as if the system refused the heap
    }
    // The header lives in the zone's own heap, so destroying the heap takes the header with it.
    void* header = nullptr;
    HeapHandle heap = PlatformHeapCreateWithHeader(firstSize + kZoneHeapSlack, budget * kZoneHeapScale + kZoneHeapSlack,
                                                   sizeof(Zone), &header);
    if (heap == nullptr) {
        return nullptr;
    }
    if (header == nullptr) {
        PlatformHeapDestroy(heap);
        return nullptr;
    }
    return PushNewZone(static_cast<Zone*>(header), heap, budget - kZoneCreationCharge, 0);
}

// Flattened and inlined into the handle creation, as CreateZoneUnfigured is. The zone's fields are
// written once, with what ChargeBudget would leave after the first block (largest falls to
// available, which is below it).
[[gnu::flatten]] Zone* CreateZoneWithFirstBlock(uint32_t size, char** block, uint32_t* toClear)
{
    static_assert(kZoneBudget - kZoneCreationCharge > kSmallHandleLimit, "a new zone admits every first block");
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(size != 0 && size <= kSmallHandleLimit);
    *block = nullptr;
    if (!ReserveZoneSlot()) {
        return nullptr; // no memory even for the index: as if the system refused the heap
    }
    void* header = nullptr;
    void* placed = nullptr;
    uint32_t dirty = 0;
    HeapHandle heap =
        PlatformHeapCreateWithHeaderAndBlock(size + kZoneHeapSlack, kZoneBudget * kZoneHeapScale + kZoneHeapSlack,
                                             sizeof(Zone), &header, size, &placed, &dirty);
    if (heap == nullptr) {
        return nullptr;
    }
    if (header == nullptr) {
        PlatformHeapDestroy(heap);
        return nullptr;
    }
    const uint32_t available = kZoneBudget - kZoneCreationCharge - (placed != nullptr ? size + kBlockOverhead : 0u);
    Zone* zone = PushNewZone(static_cast<Zone*>(header), heap, available, placed != nullptr ? 1 : 0);
    if (toClear != nullptr) {
        *toClear = dirty;
    } else {
        ClearFreshBlock(static_cast<char*>(placed), dirty); // the zero fill the caller did not take on
    }
    *block = static_cast<char*>(placed);
    return zone;
}

} // namespace

bool FreeBlock(char* block, Zone* zone, bool destroyIfEmpty)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (destroyIfEmpty && IsLastHeapBlock(zone)) {
        return ReleaseLastBlockAndDestroyZone(block, zone, nullptr);
    }
    const bool released = ReleaseFromZone(block, zone);
    if (IsHeapZone(zone)) {
        if (zone->blockCount == 0 && destroyIfEmpty) {
            DestroyZone(zone);
        } else {
            RefreshZoneFigures(zone);
        }
    }
    return released;
}

// DestroyZone's work, for the two functions below, which are flattened as zone creation is: the
// index exit, the header's release and the heap's destruction are inlined into them. `counted` is
// what blockCount still reads: 0, or 1 when the zone's last block was released with it going.
[[gnu::always_inline]] inline void TearDownZone(Zone* zone, [[maybe_unused]] uint16_t counted = 0)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(IsHeapZone(zone) && zone->blockCount == counted);
    // Records whose blocks went without their leaving the list (a release that destroyed the zone
    // before the record was given back) are on no list from now on. The handle interface takes
    // records off first, so this finds none there.
    for (HandleRecord* record = zone->handles; record != nullptr; record = record->next) {
        StoreZone(record, &DestroyedZoneMark);
    }
    UnindexZone(zone);
    // The header is still the live block it was made as: nothing but this releases it.
    MEMORY_ASSERT(PlatformHeapBlockSize(zone->heap, zone) == sizeof(Zone));
    ForgetZoneCommits(zone, kZoneBudget);
    PlatformHeapDestroyWithHeader(zone->heap, zone);
}

[[gnu::flatten, gnu::noinline]] void DestroyZone(Zone* zone) { TearDownZone(zone); }

namespace {

// The release of a HeapZone's last block by a caller that destroys the zone next, and that
// destruction; `record` (if any), the block's, is left on no list. The block is validated and the
// release reported as any release is; the heap's own release work and the budget, which would
// change nothing that outlives the zone, are skipped. Flattened, and itself inlined into the
// releases, as zone creation is into the allocation: a frame of its own cost as much again.
[[gnu::flatten]] bool ReleaseLastBlockAndDestroyZone(char* block, Zone* zone, HandleRecord* record)
{
    MEMORY_ASSERT(IsLastHeapBlock(zone));
    uint32_t size = 0;
    const bool released = PlatformHeapReleaseBeforeDestroy(zone->heap, block, &size);
    // blockCount keeps the block: nothing reads it again before the header goes with the heap.
    if (record != nullptr) {
        // The zone's list holds this record alone (it holds the records of its blocks), and goes
        // with the zone: the record is on no list once the head is dropped, and the zone's count
        // of purgeable records goes with its index slot.
        MEMORY_ASSERT(zone->handles == record && record->next == nullptr);
        zone->handles = nullptr;
    }
    TearDownZone(zone, 1);
    return released;
}

} // namespace

char* ResizeBlockInPlace(HandleRecord* record, uint32_t newSize)
{
    MEMORY_ASSERT_LOCK_HELD();
    Zone* zone = record->zone;
    MEMORY_ASSERT(record->block != nullptr);
    if (IsHeapZone(zone)) {
        // Unsigned difference: every shrink wraps far above kSmallHandleLimit and is refused, so a
        // HeapZone block is never shrunk in place; the same size passes with growth 0.
        const uint32_t growth = newSize - record->size;
        if (growth > zone->available || growth > kSmallHandleLimit) {
            return nullptr;
        }
        void* block = PlatformHeapReAllocate(zone->heap, record->block, newSize);
        if (block == nullptr) {
            PurgeZoneSparing(zone, record);
            block = PlatformHeapReAllocate(zone->heap, record->block, newSize);
            if (block == nullptr) {
                return nullptr;
            }
        }
        zone->available -= growth;
        if (zone->largest > zone->available) {
            zone->largest = zone->available;
        }
        RefreshZoneFiguresLater(zone);
        return static_cast<char*>(block);
    }

    // A global block may grow, shrink or keep its size, and stays in global memory. The common step
    // of a growth is one call where the backend takes it so; its result is the three calls' below.
    if (void* grown = PlatformMovableGrowInPlace(record->block, newSize)) [[likely]] {
        return static_cast<char*>(grown);
    }
    MovableHandle object = PlatformMovableFromAddress(record->block);
    MovableHandle resized = PlatformMovableReAllocate(object, newSize);
    if (resized == nullptr) {
        PurgeZoneSparing(&GlobalMemoryZone, record);
        resized = PlatformMovableReAllocate(object, newSize);
        if (resized == nullptr) {
            return nullptr;
        }
    }
    void* address = PlatformMovableLock(resized);
    if (address == nullptr) {
        // The object is resized, perhaps moved, so the record's old address names freed memory
        // and a caller that moved the block would copy from it. Try once more, as for every refusal
        // here; failing again, the unreachable object is given back and the record is left empty.
        PurgeZoneSparing(&GlobalMemoryZone, record);
        address = PlatformMovableLock(resized);
        if (address == nullptr) {
            PlatformMovableRelease(resized);
            --GlobalMemoryZone.blockCount;
            record->block = nullptr;
            record->size = 0;
            return nullptr;
        }
    }
    return static_cast<char*>(address);
}

HandleRecord* TakeRecord(char* block, Zone* zone, uint32_t size)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(zone != nullptr);
    HandleRecord* record = PopFreeRecord();
    if (record != nullptr) {
        AttachBlock(record, block, zone, size);
    }
    return record;
}

void ReleaseRecord(HandleRecord* record)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (record == nullptr || record->zone == nullptr) {
        return;
    }
    if (record->zone != &DestroyedZoneMark) {
        UnlinkFromZoneList(record->zone, record);
    }
    StoreZone(record, nullptr);
    PushFreeRecord(record);
}

bool DetachBlock(HandleRecord* record)
{
    MEMORY_ASSERT_LOCK_HELD();
    Zone* zone = record->zone;
    if (IsLastHeapBlock(zone)) {
        return ReleaseLastBlockAndDestroyZone(record->block, zone, record);
    }
    const bool released = ReleaseFromZone(record->block, zone);
    UnlinkFromZoneList(zone, record);
    if (IsHeapZone(zone)) {
        if (zone->blockCount == 0) {
            DestroyZone(zone);
        } else {
            RefreshZoneFigures(zone);
        }
    }
    return released;
}

void AttachBlock(HandleRecord* record, char* block, Zone* zone, uint32_t size)
{
    MEMORY_ASSERT(block != nullptr ? size != 0 : size == 0 && zone == &GlobalMemoryZone);
    LinkToZone(zone, record);
    record->block = block;
    record->size = size;
    StoreZone(record, zone); // last: a record whose zone the live check sees is filled in
}

void UnlinkFromZone(HandleRecord* record) { UnlinkFromZoneList(record->zone, record); }

bool ReleaseHandleBlock(HandleRecord* record)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(record->block != nullptr);
    const bool released = DetachBlock(record);
    AttachBlock(record, nullptr, &GlobalMemoryZone, 0);
    return released;
}

bool ReleaseHandleBlockAndRecord(HandleRecord* record)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(record->block != nullptr);
    if (!DetachBlock(record)) {
        AttachBlock(record, nullptr, &GlobalMemoryZone, 0);
        return false;
    }
    // On no list now; its zone may have been destroyed, so it is not read again.
    StoreZone(record, nullptr);
    PushFreeRecord(record);
    return true;
}

[[gnu::noinline]] void PurgeZone(Zone* zone)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (PurgeableCount(zone) == 0) {
        return; // nothing on the list could be released
    }
    HandleRecord* record = zone->handles;
    while (record != nullptr) {
        // The successor is noted first: the record may leave this list below.
        HandleRecord* const next = record->next;
        const uint16_t flags = LoadFlags(record);
        if (record->block != nullptr && (flags & kHandlePurgeable) != 0 && (flags & kHandleLocked) == 0) {
            FreeBlock(record->block, zone, false);
            if ((flags & kHandleSizeBias) != 0) {
                ReleaseRecord(record);
            } else {
                // Parked as an empty handle, still marked purgeable. When purging the
                // GlobalMemoryZone itself it returns to the head the walk has already passed.
                UnlinkFromZoneList(zone, record);
                AttachBlock(record, nullptr, &GlobalMemoryZone, 0);
            }
        }
        record = next;
    }
}

void PurgeAllZones()
{
    MEMORY_ASSERT_LOCK_HELD();
    PurgeZone(&GlobalMemoryZone);
    for (Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        PurgeZone(zone);
    }
}

#if defined(MEMORY_PLATFORM_FAULTS)
void ForgetZonesForTesting()
{
    ForgetZoneIndexForTesting();
    globalPurgeable = 0;
    anyZonePurgeable.store(0, std::memory_order_relaxed);
}
#endif

} // namespace Memory

extern "C" MEMORY_API void MemoryTerminate(void)
{
    // Purges only: every zone, heap, record and handle stays, and the library stays usable. Runs
    // without ModuleLock: the host calls it only when no other thread is inside the library.
    Memory::SoleThreadScope alone("MemoryTerminate");
    // With no purgeable record anywhere (no export makes one) the purge would release nothing, and
    // it is skipped without reading a zone: a host that calls this while other threads still make
    // and destroy zones has it read nothing that they free.
    if (Memory::AnyRecordPurgeable()) {
        Memory::PurgeAllZones();
    }
}
