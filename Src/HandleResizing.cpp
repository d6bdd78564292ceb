// Resizing a handle while its Handle value stays the same: size 0 empties it, an empty handle gets
// its first block, a block is resized within its own zone where the zone allows it and moved to a
// new block, contents copied, otherwise.
#include "HandleInterface.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <algorithm>
#include <cstring>

using namespace Memory;

extern "C" {

MEMORY_API int16_t MxSetHandleSize(Handle h, uint32_t size)
{
    ModuleLockGuard guard("MxSetHandleSize");
    SetLastMemoryError(kErrNone);
    if (!IsLiveHandle(h)) {
        SetLastMemoryError(kErrBlock);
        return 1;
    }
    HandleRecord* record = RecordOf(h);
    if (size == 0) {
        if (record->block != nullptr) {
            ReleaseHandleBlock(record); // a failed release changes neither result nor code
        }
        return 0;
    }
    if (record->block == nullptr) {
        Zone* zone = nullptr;
        char* block = AllocateHandleBlock(&zone, size);
        if (block == nullptr) {
            SetLastMemoryError(kErrMemFull);
            return 1;
        }
        UnlinkFromZone(record);
        AttachBlock(record, block, zone, size);
        return 0;
    }
    if (char* resized = ResizeBlockInPlace(record, size)) {
        record->block = resized;
        record->size = size;
        return 0;
    }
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
    Zone* zone = nullptr;
    const uint16_t flags = LoadFlags(record);
    StoreFlags(record, static_cast<uint16_t>(flags | kHandleLocked));
    char* block = AllocateHandleBlock(&zone, size);
    StoreFlags(record, flags);
    if (block == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    std::memcpy(block, record->block, std::min(record->size, size));
    // The new block may lie in the old zone, which then still counts it and stays alive; a failed
    // release of the old block is not reported.
    DetachBlock(record);
    AttachBlock(record, block, zone, size);
    return 0;
}

MEMORY_API int16_t MxReallocateHandle(Handle h, uint32_t size) { return MxSetHandleSize(h, size); }

} // extern "C"
