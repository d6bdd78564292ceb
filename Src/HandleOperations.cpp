// The exported handle operations other than resizing: creation (plain and cleared), disposal,
// emptying, the lock mark, the size query and duplication.
#include "HandleInterface.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Memory;

namespace {

// A block whose record could not be had goes back at once (kErrMemFull already stands). Out of
// line: the creation path that inlines its steps keeps no copy of a release.
[[gnu::noinline]] void GiveBackUnrecordedBlock(char* block, Zone* zone) { FreeBlock(block, zone, true); }

// A new handle as MxNewHandle makes it, under ModuleLock ("MxNewHandle"), except that the zero fill
// of its block is left to the caller: the first *toClear bytes of *block (set whenever the result
// is not null) may hold old data, the rest are zero for a HeapZone block and indeterminate for a
// global one. The new record is the caller's alone, flags clear (so no purge can take its block),
// until it returns the handle.
[[gnu::flatten]] Handle NewHandleUncleared(uint32_t size, char** block, uint32_t* toClear)
{
    ModuleLockGuard guard("MxNewHandle");
    SetLastMemoryError(kErrNone);
    *block = nullptr;
    *toClear = 0;
    if (size == 0) {
        return reinterpret_cast<Handle>(TakeRecord(nullptr, &GlobalMemoryZone, 0));
    }
    Zone* zone = nullptr;
    char* placed = AllocateHandleBlock(&zone, size, toClear);
    if (placed == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return nullptr;
    }
    HandleRecord* record = TakeRecord(placed, zone, size);
    if (record == nullptr) [[unlikely]] {
        *toClear = 0;
        GiveBackUnrecordedBlock(placed, zone);
        return nullptr;
    }
    *block = placed;
    return reinterpret_cast<Handle>(record);
}

} // namespace

extern "C" {

[[gnu::flatten]] MEMORY_API Handle MxNewHandle(uint32_t size)
{
    char* block = nullptr;
    uint32_t toClear = 0;
    Handle h = NewHandleUncleared(size, &block, &toClear);
    ClearFreshBlock(block, toClear); // after ModuleLock: no one else knows the block yet
    return h;
}

MEMORY_API Handle MxNewHandleClear(uint32_t size)
{
    char* block = nullptr;
    uint32_t toClear = 0;
    Handle h = NewHandleUncleared(size, &block, &toClear);
    if (h != nullptr && size != 0) {
        // Outside ModuleLock, over every byte: this fill is the call's promise of zeros, whatever
        // the block held when the lock was let go. It covers what the heap left to clear.
        std::memset(block, 0, size);
    }
    return h;
}

[[gnu::flatten]] MEMORY_API void MxDisposeHandle(Handle h)
{
    ModuleLockGuard guard("MxDisposeHandle");
    SetLastMemoryError(kErrNone);
    if (h == nullptr) {
        SetLastMemoryError(kErrNilHandle);
        return;
    }
    if (!IsLiveHandle(h)) {
        // Refused without reading anything at h: the page index knows every record, and a free
        // record's zone is null. A value that is none of our records is still shown to the host's
        // address query, as it always has been, so a host that watches the query sees the bad
        // value and an exception from it passes out; the answer no longer decides anything.
        if (!IsRecordAddress(h)) {
            static_cast<void>(Plinth::IsValidAddress(h, false));
        }
        SetLastMemoryError(kErrNilHandle);
        return;
    }
    HandleRecord* record = RecordOf(h);
    ClearFlags(record, kHandleLocked);
    // The block goes first. When the heap refuses its release, the zone's accounting has let the
    // block go all the same (and may have destroyed the zone), so the record is parked as an empty
    // handle that stays live instead of naming a block and a zone that are gone; otherwise it goes
    // straight from its zone's list to the pool.
    if (record->block == nullptr) {
        ReleaseRecord(record);
    } else if (!ReleaseHandleBlockAndRecord(record)) {
        SetLastMemoryError(kErrBlock); // the record stays out of the pool, parked empty
    }
}

MEMORY_API Handle NilHandle(Handle h)
{
    if (h != nullptr) {
        MxDisposeHandle(h);
    }
    return nullptr;
}

MEMORY_API void MxEmptyHandle(Handle h)
{
    ModuleLockGuard guard("MxEmptyHandle");
    SetLastMemoryError(kErrNone);
    if (!IsLiveHandle(h)) {
        SetLastMemoryError(kErrNilHandle);
        return;
    }
    HandleRecord* record = RecordOf(h);
    ClearFlags(record, kHandleLocked);
    if (record->block != nullptr) {
        const bool released = ReleaseHandleBlock(record);
        ClearFlags(record, kHandleLowFlags);
        if (!released) {
            SetLastMemoryError(kErrBlock);
        }
    }
}

MEMORY_API void MxHLock(Handle h)
{
    SetLastMemoryError(kErrNone);
    if (!IsLiveHandle(h)) {
        SetLastMemoryError(kErrBlock);
        return;
    }
    HandleRecord* record = RecordOf(h);
    StoreFlags(record, static_cast<uint16_t>(LoadFlags(record) | kHandleLocked));
}

MEMORY_API void MxHLockHi(Handle) {}

MEMORY_API void MxHUnlock(Handle h)
{
    SetLastMemoryError(kErrNone);
    if (!IsLiveHandle(h)) {
        SetLastMemoryError(kErrBlock);
        return;
    }
    ClearFlags(RecordOf(h), kHandleLocked);
}

MEMORY_API uint32_t MxGetHandleSize(Handle h) { return IsLiveHandle(h) ? ReportedSize(RecordOf(h)) : 0; }

MEMORY_API int32_t MxHandToHand(Handle* variable)
{
    // No variable, or one in the record pool (a Handle given for the variable's address, whose
    // master pointer would be taken for the source and then overwritten with the copy): refused as
    // a copy that cannot be made, with nothing made and nothing written, the code untouched.
    if (variable == nullptr || MeetsRecordPool(reinterpret_cast<uintptr_t>(variable), sizeof *variable)) {
        return kErrMemFull;
    }
    Handle source = *variable;
    const uint32_t size = MxGetHandleSize(source);
    char* block = nullptr;
    uint32_t toClear = 0;
    Handle copy = NewHandleUncleared(size, &block, &toClear);
    if (copy == nullptr) {
        return kErrMemFull;
    }
    if (size != 0) {
        // Outside ModuleLock. The copy covers every byte of the new block, so its zero fill is
        // skipped.
        std::memcpy(block, *source, size);
    }
    *variable = copy;
    return kErrNone;
}

} // extern "C"
