// Handle records and the record pool. A Handle is the address of a HandleRecord, whose first field
// is the master pointer. Records are carved kRecordsPerPage at a time from RecordPages of the
// private RecordHeap, recycled LIFO through FreeRecordList, and never given back.
#ifndef MEMORY_SRC_HANDLERECORDS_H
#define MEMORY_SRC_HANDLERECORDS_H

#include "Platform/PlatformMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Memory {

struct Zone;

// Invariants of a record in use:
//   - it is on the `handles` list of `zone`, and `zone` is not null;
//   - `signature` holds kHandleSignature;
//   - `block` != null: the block lies in `zone`, is counted in its blockCount, and `size` > 0 is
//     the size asked for;
//   - `block` == null: `zone` is the GlobalMemoryZone and `size` is 0.
// Invariants of a released record (on FreeRecordList): `zone` and `block` null, `size` 0, the low
// four bits of `flags` clear, `signature` still kHandleSignature.
struct HandleRecord {
    char* block;        // the master pointer: the handle's data, null when it has none
    Zone* zone;         // the zone whose `handles` list holds this record; null once released
    uint32_t signature; // kHandleSignature while the record has ever been handed out
    uint32_t size;      // bytes asked for; 0 when there is no block
    HandleRecord* next; // next record on the list that holds this one; null at the tail
    HandleRecord* prev; // previous record on that list; null at the head
    uint16_t flags;     // kHandlePurgeable | kHandleLocked | kHandleSizeBias; other bits untouched
};

static_assert(offsetof(HandleRecord, block) == 0, "the master pointer must be the first field");
static_assert(sizeof(void*) != 4 || sizeof(HandleRecord) == 28, "32-bit records take 28 bytes");
static_assert(sizeof(void*) != 8 || sizeof(HandleRecord) == 48, "64-bit records take 48 bytes");

// The ASCII bytes '4' '3' '2' '1' in memory order: 0x31323334 read as a little-endian word.
inline constexpr uint32_t kHandleSignature = 0x31323334u;

inline constexpr uint16_t kHandlePurgeable = 0x0001;
inline constexpr uint16_t kHandleLocked = 0x0002;
inline constexpr uint16_t kHandleSizeBias = 0x0004;
inline constexpr uint16_t kHandleLowFlags = 0x000F; // the four bits the library clears

// `zone` tells a record in use from a free one, and the live check reads it without ModuleLock (a
// hostile value may name a record that another thread is taking or releasing), so every write of
// it, and every read outside ModuleLock, is an atomic one on the plain field. A record is filled in
// before its zone is stored, so a reader that sees the zone sees the record's other fields too.
inline Zone* LoadZone(const HandleRecord* record)
{
    return std::atomic_ref<Zone*>(const_cast<Zone*&>(record->zone)).load(std::memory_order_acquire);
}
inline void StoreZone(HandleRecord* record, Zone* zone)
{
    std::atomic_ref<Zone*>(record->zone).store(zone, std::memory_order_release);
}

// `flags` is written by MxHLock and MxHUnlock without ModuleLock while a purge under the lock may
// read it on another thread, so every access is a relaxed atomic one on the plain field. Writers
// of one record are serialised by its owner, so a load and a store suffice (no read-modify-write).
inline uint16_t LoadFlags(const HandleRecord* record)
{
    return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(record->flags)).load(std::memory_order_relaxed);
}
// Writes the flags and nothing else: the zone's purgeable count is the caller's to keep.
inline void WriteFlags(HandleRecord* record, uint16_t flags)
{
    std::atomic_ref<uint16_t>(record->flags).store(flags, std::memory_order_relaxed);
}
// Told when kHandlePurgeable of a record on `zone`'s list is set or cleared, so that the zone's
// count of purgeable records stays exact (defined with the zones).
void NotePurgeableFlag(Zone* zone, bool set);

// Only the library under ModuleLock and tests change kHandlePurgeable; MxHLock and MxHUnlock keep
// it as it is, so their unlocked stores never reach the zone's count.
inline void StoreFlags(HandleRecord* record, uint16_t flags)
{
    const uint16_t before = LoadFlags(record);
    WriteFlags(record, flags);
    // The zone is tested first: a record that was never handed out has no zone, and its flags were
    // never written, so nothing may be decided by them. MxHLock and MxHUnlock get here without
    // ModuleLock, so the zone is read as every unlocked reader reads it.
    Zone* const zone = LoadZone(record);
    if (zone != nullptr && ((before ^ flags) & kHandlePurgeable) != 0) {
        NotePurgeableFlag(zone, (flags & kHandlePurgeable) != 0);
    }
}
// Reads the flags once: the store and the purgeable test both use that one value, and a caller
// whose `bits` leave kHandlePurgeable alone (a constant at every call) makes no test of it and reads
// no zone. Same result as StoreFlags of the cleared value, whose second read sees the same flags
// since the record's writers are serialised.
inline void ClearFlags(HandleRecord* record, uint16_t bits)
{
    const uint16_t before = LoadFlags(record);
    WriteFlags(record, static_cast<uint16_t>(before & ~bits));
    if ((bits & kHandlePurgeable) != 0) {
        // The zone is tested before the flags, as in StoreFlags: a never-used record's flags were
        // never written.
        Zone* const zone = LoadZone(record);
        if (zone != nullptr && (before & kHandlePurgeable) != 0) {
            NotePurgeableFlag(zone, false);
        }
    }
}

// A page keeps 585 records on every target. With 32-bit pointers that is 16,384 bytes with the last
// 4 unused; with 64-bit pointers the records are 48 bytes, so the page grows to 28,080 bytes.
inline constexpr uint32_t kRecordsPerPage = 585;
inline constexpr uint32_t kRecordPageSize = sizeof(void*) == 4 ? 16384u : kRecordsPerPage * 48u;
static_assert(kRecordsPerPage * sizeof(HandleRecord) <= kRecordPageSize);

inline constexpr uint32_t kRecordHeapInitialCommit = 16640; // one 16 KiB page and 256 bytes
inline constexpr uint32_t kRecordHeapMaximum = 6553600;     // bounds the whole pool

using RecordPage = HandleRecord[kRecordsPerPage];

extern HandleRecord* FreeRecordList;    // free records, used as a stack through next/prev
extern Platform::HeapHandle RecordHeap; // created at the first growth; never destroyed
extern uint32_t RecordPageCount;        // pages in the pool: every record is free or in use

// Adds one RecordPage whose records become FreeRecordList. Sets kErrMemFull on failure.
// Precondition: FreeRecordList is empty; the caller holds ModuleLock.
bool GrowRecordPool();
// Pops the head of FreeRecordList (growing the pool when empty) and hands it out on no list, with
// `zone` still null (free, to the live check), `block` and `size` cleared, the four low flag bits
// clear and the signature set. Null only when the pool cannot grow (kErrMemFull is then set).
// Caller holds ModuleLock.
HandleRecord* PopFreeRecord();
// Pushes a record that is on no list and whose `zone` is null on FreeRecordList, clearing `block`,
// `size` and the four low flag bits. Caller holds ModuleLock.
void PushFreeRecord(HandleRecord* record);
// The zone steps (Zones.h) build TakeRecord and ReleaseRecord on these two and the zone lists.
void LinkRecord(HandleRecord** head, HandleRecord* record);
void UnlinkRecord(HandleRecord** head, HandleRecord* record);

// True when `address` is exactly the address of a record in one of the pool's pages. Such a value
// is readable memory for certain, since pages are never released. O(1), no system call; safe
// without ModuleLock, since a page is entered in the index only after it has been written.
bool IsRecordAddress(const void* address);

// True when the bytes [address, address + bytes) meet the span of the pool's pages: from the lowest
// page's start to the end of the highest (false for no bytes). That span holds records and the
// RecordHeap's own headers between them, never a pointer block, a handle's data or a caller's
// buffer, so an export given an address there where it expects one of those has been given a handle
// (or a pointer into a record) by mistake, and refuses it before it reads or writes anything there.
// Reads nothing at `address`; safe on any thread without ModuleLock.
bool MeetsRecordPool(uintptr_t address, uintptr_t bytes);

// True when `value` is a handle in use: the address of one of the pool's records whose zone is set.
// Reads nothing at `value` unless it is such an address, and then only the zone, so it may be asked
// of any value on any thread. Free and never-used records have a null zone.
inline bool IsLiveRecord(const void* value)
{
    return value != nullptr && IsRecordAddress(value) && LoadZone(static_cast<const HandleRecord*>(value)) != nullptr;
}

#if defined(MEMORY_PLATFORM_FAULTS)
// Internal test build only: forgets every page, after a test has destroyed the RecordHeap to start
// the next one from a pool that was never grown.
void ForgetRecordPagesForTesting();
// Internal test build only: enters kRecordPageSize bytes at `page` in the page index as a page of
// the pool, wherever they lie, until the pool is next forgotten.
void IndexPageForTesting(const HandleRecord* page);
// Called by the live check, if set, between its read of the page window's start and its read of a
// window bit, so that a test can place the window in between.
extern std::atomic<void (*)()> gRecordCheckPauseForTesting;
#endif

} // namespace Memory

#endif
