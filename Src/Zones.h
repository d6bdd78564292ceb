// Zones and block placement. Handles of at most kSmallHandleLimit bytes live in HeapZones, each a
// private heap with a fixed budget tracked in its header; larger ones are movable objects of the
// GlobalMemoryZone, which also parks every handle without a block.
#ifndef MEMORY_SRC_ZONES_H
#define MEMORY_SRC_ZONES_H

#include "HandleRecords.h"
#include "Platform/PlatformMemory.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Memory {

// Invariants between operations:
//   - a HeapZone's `handles` list holds exactly the records whose blocks lie in it, and blockCount
//     is their number;
//   - the GlobalMemoryZone's list holds the records of its global blocks (counted in blockCount)
//     and every record without a block (not counted);
//   - a HeapZone with blockCount 0 may stay on ZoneList (its first allocation failed, or a purge
//     took its last block) and is offered to requests like any other.
// For a HeapZone, available is the budget left (kZoneBudget - 40 at creation, less size + 16 per
// block, plus heap-reported size + 16 per release, less the growth of each in-place resize, all
// modulo 2^32), and largest the largest request it admits.
// A HeapZone's slot in the zone index (ZoneIndex.h): its place in creation order. 16 bits with
// 32-bit pointers, where it fills the header's padding and where the address space holds far fewer
// zones than it can number (each zone's heap takes at least 64 KiB of it).
using ZoneSlot = std::conditional_t<sizeof(void*) == 4, uint16_t, uint32_t>;

struct Zone {
    Platform::HeapHandle heap; // the zone's private heap; null only for the GlobalMemoryZone
    uint32_t available;        // HeapZone: budget left, bytes
    uint32_t largest;          // HeapZone: largest request admitted, bytes
    HandleRecord* handles;     // head of the zone's handle list; null when empty
    Zone* next;                // ZoneList link; null at the tail
    uint16_t blockCount;       // blocks currently allocated in the zone
    ZoneSlot indexSlot;        // HeapZone: its slot in the zone index; in what was padding
};

static_assert(sizeof(void*) != 4 || sizeof(Zone) == 24, "32-bit zone headers take 24 bytes");
static_assert(sizeof(void*) != 8 || sizeof(Zone) == 40, "64-bit zone headers take 40 bytes");

inline constexpr uint32_t kSmallHandleLimit = 8192;
inline constexpr uint32_t kZoneBudget = 261120;
inline constexpr uint32_t kBlockOverhead = 16;
// Charged up front at creation: a 24-byte header plus kBlockOverhead. The 64-bit header is larger
// but the charge stays 40, so a zone admits the same blocks on every target.
inline constexpr uint32_t kZoneCreationCharge = 40;
inline constexpr uint32_t kZoneHeapSlack = 256; // heap initial commit and maximum exceed the budget by this
// In a process with threads, a zone's pages are committed this many bytes at a time ahead of its
// blocks, where the system commits a heap's pages at their first touch (see Zones.cpp).
inline constexpr uintptr_t kCommitAheadChunk = uintptr_t{64} * 1024u;

extern Zone* ZoneList;        // live HeapZones, newest first
extern Zone GlobalMemoryZone; // never destroyed, never on ZoneList

// All of these run with ModuleLock held (MemoryTerminate excepted) and set no error code.
// A block from a HeapZone comes zero-filled. Given `toClear`, the allocations leave that fill to
// the caller: the block's first *toClear bytes may hold old data (0 for a global block, whose bytes
// are indeterminate anyway, and on failure), and the caller zeroes them before anyone else can see
// the block, which lets it do so after ModuleLock is released. Nothing else differs: the same zone
// is chosen by the same platform calls.
char* AllocateHandleBlock(Zone** zoneOut, uint32_t size, uint32_t* toClear = nullptr);
char* AllocateFromZones(Zone** zoneOut, uint32_t size, uint32_t* toClear = nullptr);
char* AllocateInZone(Zone* zone, uint32_t size, uint32_t* toClear = nullptr);
// Zeroes what an allocation with `toClear` left; the caller owns the block (no lock needed).
inline void ClearFreshBlock(char* block, uint32_t toClear)
{
    if (toClear != 0) {
        std::memset(block, 0, toClear);
    }
}
Zone* CreateHeapZone(uint32_t firstSize, uint32_t budget);
// False only when the zone's heap refused the release; the accounting is updated either way.
// With destroyIfEmpty, a HeapZone left without blocks is destroyed before the call returns.
bool FreeBlock(char* block, Zone* zone, bool destroyIfEmpty);
// Precondition: `zone` is a HeapZone on ZoneList with blockCount 0.
void DestroyZone(Zone* zone);
// The record's block resized within its own zone (perhaps moved), or null when refused or failed;
// the record itself is not updated, with one exception: a global object that was resized but can
// then not be locked is released, and the record is left empty (block null, size 0, still on the
// GlobalMemoryZone's list). Precondition: the record has a block.
char* ResizeBlockInPlace(HandleRecord* record, uint32_t newSize);
void PurgeZone(Zone* zone);
void PurgeAllZones();

// Records and the zone lists. The record pool (HandleRecords.h) hands out and takes back records
// on no list; these steps do all the list work, and keep each zone's count of purgeable records.
//
// TakeRecord takes a record from the pool (growing it when empty), fills it in for a handle of
// `size` bytes at `block` in `zone`, flags clear, and pushes it on zone's list. Null only when the
// pool cannot grow (kErrMemFull is then set).
HandleRecord* TakeRecord(char* block, Zone* zone, uint32_t size);
// Returns a record in use to the pool, first taking it off its zone's list unless that zone was
// destroyed under it (a FreeBlock that emptied it). Null or already released records are left alone.
void ReleaseRecord(HandleRecord* record);
// DetachBlock releases the record's block from its zone and takes the record off that zone's list,
// destroying a HeapZone left without blocks (only after the unlink: the list head lies in the
// header DestroyZone frees); it returns FreeBlock's result and leaves the record on no list.
// AttachBlock links a record that is on no list at the head of `zone`'s list and records its block
// (null, with size 0 and the GlobalMemoryZone, for an empty handle). UnlinkFromZone takes a record
// off its zone's list and changes nothing else. Flags are left alone by all three.
bool DetachBlock(HandleRecord* record);
void AttachBlock(HandleRecord* record, char* block, Zone* zone, uint32_t size);
void UnlinkFromZone(HandleRecord* record);
// Turns a handle with a block into an empty handle parked on the GlobalMemoryZone's list,
// destroying its HeapZone when that was the zone's last block; flags are kept. Returns whether the
// release of the block succeeded. Precondition: the record has a block.
bool ReleaseHandleBlock(HandleRecord* record);
// ReleaseHandleBlock and then, when the release succeeded, ReleaseRecord, with the same outcome
// but without parking the record on the GlobalMemoryZone's list in between: the record goes from
// its zone's list straight to the pool. When the release fails the record is left parked as an
// empty handle, as ReleaseHandleBlock leaves it. Precondition: the record has a block.
bool ReleaseHandleBlockAndRecord(HandleRecord* record);

// Records on `zone`'s list with kHandlePurgeable set, locked or not. A purge of a zone without
// any does nothing.
uint32_t PurgeableRecords(const Zone* zone);
// False only when no record on any zone's list is purgeable, so that no purge can release a block.
// Reads no zone; safe without ModuleLock.
bool AnyRecordPurgeable();

#if defined(MEMORY_PLATFORM_FAULTS)
// Internal test build only: forgets the zone index and the purgeable counts, after a test has
// destroyed every heap and cleared ZoneList and the GlobalMemoryZone itself.
void ForgetZonesForTesting();
#endif

} // namespace Memory

#endif
