// The storage counts and the reset used by the unit tests.
#include "StorageInvariants.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Platform/PlatformMemory.h"
#include "Zones.h"

namespace Memory::Testing {

StorageCounts CountStorage()
{
    StorageCounts counts;
    auto countList = [&counts](const Zone* zone) {
        for (const HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
            ++counts.liveHandles;
            counts.emptyHandles += r->block == nullptr ? 1 : 0;
        }
    };
    countList(&GlobalMemoryZone);
    counts.globalBlocks = GlobalMemoryZone.blockCount;
    for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
        ++counts.heapZones;
        countList(zone);
    }
    for (const HandleRecord* r = FreeRecordList; r != nullptr; r = r->next) {
        ++counts.freeRecords;
    }
    return counts;
}

void ResetStorage()
{
    Platform::ClearPlatformFaults();
    for (const HandleRecord* r = GlobalMemoryZone.handles; r != nullptr; r = r->next) {
        if (r->block != nullptr) {
            Platform::MovableHandle object = Platform::PlatformMovableFromAddress(r->block);
            Platform::PlatformMovableUnlock(object);
            Platform::PlatformMovableRelease(object);
        }
    }
    GlobalMemoryZone = Zone{};
    while (ZoneList != nullptr) {
        Zone* zone = ZoneList;
        ZoneList = zone->next;
        Platform::PlatformHeapDestroy(zone->heap);
    }
    if (RecordHeap != nullptr) {
        Platform::PlatformHeapDestroy(RecordHeap);
        RecordHeap = nullptr;
    }
    ForgetZonesForTesting();
    FreeRecordList = nullptr;
    ForgetRecordPagesForTesting();
    SetLastMemoryError(kErrNone);
}

} // namespace Memory::Testing
