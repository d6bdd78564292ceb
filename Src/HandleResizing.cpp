// Resizing a handle while its Handle value stays the same: size 0 empties it, an empty handle gets
// its first block, a block is resized within its own zone where the zone allows it and moved to a
// new block, contents copied, otherwise. The zero fill of a new block's added bytes is done after
// ModuleLock is released wherever no other caller can reach the block meanwhile.
#include "HandleInterface.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <algorithm>
#include <cstring>

using namespace Memory;

namespace {

// Takes over the zero fill of the fresh bytes of a new block [from, toClear) from the allocation.
// A record that no purge can take its block from (not purgeable; nothing but a test marks one so)
// has the bytes zeroed by the caller after the lock; any other has them zeroed here, under it.
void HandOverFill(const HandleRecord* record, char* block, uint32_t from, uint32_t toClear, FreshBytes* fresh)
{
    if (toClear <= from) {
        return; // the copy covers every byte that was not zero already
    }
    if ((LoadFlags(record) & kHandlePurgeable) == 0) {
        fresh->at = block + from;
        fresh->count = toClear - from;
    } else {
        std::memset(block + from, 0, toClear - from);
    }
}

// Size 0 and the first block of an empty handle. ModuleLock held and kErrNone set.
[[gnu::noinline]] int16_t ResizeRecordWithoutBlock(HandleRecord* record, uint32_t size, FreshBytes* fresh)
{
    if (size == 0) {
        if (record->block != nullptr) {
            ReleaseHandleBlock(record); // a failed release changes neither result nor code
        }
        return 0;
    }
    uint32_t toClear = 0;
    Zone* zone = nullptr;
    char* block = AllocateHandleBlock(&zone, size, &toClear);
    if (block == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    UnlinkFromZone(record);
    AttachBlock(record, block, zone, size);
    HandOverFill(record, block, 0, toClear, fresh);
    return 0;
}

// The move of a block that its zone refused to resize in place. ModuleLock held, kErrNone set.
[[gnu::noinline]] int16_t MoveRecordBlock(HandleRecord* record, uint32_t size, FreshBytes* fresh)
{
    if (record->block == nullptr) {
        // Resized in global memory but lost there (its lock failed twice): the handle is empty
        // now, and the call fails rather than move bytes it no longer has.
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    // Move: the new block is taken and filled before the old one goes, so both exist for the copy.
    // While the new block is sought the record is marked locked, so that a purge on the way (of its
    // own zone, say) cannot release the very block being moved; its owner is inside this call, so
    // nothing else writes its flags meanwhile.
    uint32_t toClear = 0;
    Zone* zone = nullptr;
    const uint16_t flags = LoadFlags(record);
    StoreFlags(record, static_cast<uint16_t>(flags | kHandleLocked));
    char* block = AllocateHandleBlock(&zone, size, &toClear);
    StoreFlags(record, flags);
    if (block == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    const uint32_t kept = std::min(record->size, size);
    std::memcpy(block, record->block, kept); // from the old block, which goes next: under the lock
    // The new block may lie in the old zone, which then still counts it and stays alive; a failed
    // release of the old block is not reported.
    DetachBlock(record);
    AttachBlock(record, block, zone, size);
    HandOverFill(record, block, kept, toClear, fresh);
    return 0;
}

// The resize of a live handle's record, ModuleLock held and kErrNone set. The bytes `fresh` names
// on return are zeroed by the caller once the lock is released. A block resized within its own
// zone, the common case of a growth, is decided here; the other cases are out of line.
inline int16_t ResizeRecord(HandleRecord* record, uint32_t size, FreshBytes* fresh)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (size == 0 || record->block == nullptr) [[unlikely]] {
        return ResizeRecordWithoutBlock(record, size, fresh);
    }
    if (char* resized = ResizeBlockInPlace(record, size)) [[likely]] {
        record->block = resized;
        record->size = size;
        return 0;
    }
    return MoveRecordBlock(record, size, fresh);
}

} // namespace

namespace Memory {

// Both entries are flattened: the resize in place, with the zone's and the global object's steps,
// is inlined into them, and only the heap's resize, the lock and the rare paths stay calls.
[[gnu::flatten]] int16_t ResizeLiveHandle(Handle h, uint32_t size, FreshBytes* fresh)
{
    ModuleLockGuard guard("MxSetHandleSize");
    SetLastMemoryError(kErrNone);
    // The caller found h live before the lock; another thread may have disposed of it since. h is
    // a record's address for good (pages are never given back), so its zone alone tells, and a
    // record released meanwhile is refused as MxSetHandleSize refuses it.
    HandleRecord* record = RecordOf(h);
    if (LoadZone(record) == nullptr) [[unlikely]] {
        SetLastMemoryError(kErrBlock);
        return 1;
    }
    return ResizeRecord(record, size, fresh);
}

} // namespace Memory

extern "C" {

[[gnu::flatten]] MEMORY_API int16_t MxSetHandleSize(Handle h, uint32_t size)
{
    FreshBytes fresh;
    int16_t result = 1;
    {
        ModuleLockGuard guard("MxSetHandleSize");
        SetLastMemoryError(kErrNone);
        if (!IsLiveHandle(h)) {
            SetLastMemoryError(kErrBlock);
            return 1;
        }
        // ResizeRecord's steps, kept in step with it, with the resize in place returning at once:
        // it leaves no fresh bytes, so the common step of a growth neither keeps nor reads them.
        HandleRecord* record = RecordOf(h);
        if (size == 0 || record->block == nullptr) [[unlikely]] {
            result = ResizeRecordWithoutBlock(record, size, &fresh);
        } else if (char* resized = ResizeBlockInPlace(record, size)) [[likely]] {
            record->block = resized;
            record->size = size;
            return 0;
        } else {
            result = MoveRecordBlock(record, size, &fresh);
        }
    }
    ClearFreshBlock(fresh.at, fresh.count); // the caller's block, seen by no one else yet
    return result;
}

MEMORY_API int16_t MxReallocateHandle(Handle h, uint32_t size) { return MxSetHandleSize(h, size); }

} // extern "C"
