// The exported handle operations other than resizing: creation (plain and cleared), disposal,
// emptying, the lock mark, the size query and duplication.
#include "HandleInterface.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Memory;

extern "C" {

MEMORY_API Handle MxNewHandle(uint32_t size)
{
    ModuleLockGuard guard("MxNewHandle");
    SetLastMemoryError(kErrNone);
    if (size == 0) {
        return reinterpret_cast<Handle>(TakeRecord(nullptr, &GlobalMemoryZone, 0));
    }
    Zone* zone = nullptr;
    char* block = AllocateHandleBlock(&zone, size);
    if (block == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return nullptr;
    }
    HandleRecord* record = TakeRecord(block, zone, size);
    if (record == nullptr) {
        FreeBlock(block, zone, true); // kErrMemFull already stands
    }
    return reinterpret_cast<Handle>(record);
}

MEMORY_API Handle MxNewHandleClear(uint32_t size)
{
    Handle h = MxNewHandle(size);
    if (h != nullptr && size != 0) {
        std::memset(*h, 0, size); // outside ModuleLock
    }
    return h;
}

MEMORY_API void MxDisposeHandle(Handle h)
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
    // The block goes first and the record is parked as an empty handle: when the heap refuses the
    // release, the zone's accounting has let the block go all the same (and may have destroyed the
    // zone), so the handle stays live but empty instead of naming a block and a zone that are gone.
    // Parked on the GlobalMemoryZone, the record then leaves for the pool without a ZoneList walk.
    if (record->block != nullptr && !ReleaseHandleBlock(record)) {
        SetLastMemoryError(kErrBlock); // the record stays out of the pool
        return;
    }
    ReleaseRecord(record);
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
    Handle source = *variable;
    const uint32_t size = MxGetHandleSize(source);
    Handle copy = MxNewHandle(size);
    if (copy == nullptr) {
        return kErrMemFull;
    }
    if (size != 0) {
        std::memcpy(*copy, *source, size); // outside ModuleLock
    }
    *variable = copy;
    return kErrNone;
}

} // extern "C"
