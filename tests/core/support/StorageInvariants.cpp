// The storage invariant checker and reset used by the unit tests.
#include "StorageInvariants.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Platform/PlatformMemory.h"
#include "Zones.h"

#include <cstdint>
#include <sstream>
#include <unordered_set>

namespace Memory::Testing {

namespace {

// Bounds every walk, so a list with a cycle is reported instead of hanging the test.
constexpr std::size_t kWalkLimit = 1u << 24;

template <typename... Parts>
std::string Describe(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

struct ListWalk {
    std::size_t records = 0;
    std::size_t withBlock = 0;
    uint64_t chargedBytes = 0; // sum of size + kBlockOverhead over the records with blocks
};

// Checks the links of one list and each record on it as a record in use of `zone`.
ListWalk WalkZoneList(const Zone* zone, const char* name, std::vector<std::string>& problems,
                      std::unordered_set<const HandleRecord*>& seen)
{
    ListWalk walk;
    const HandleRecord* previous = nullptr;
    for (const HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
        if (++walk.records > kWalkLimit || !seen.insert(r).second) {
            problems.push_back(Describe(name, ": record ", r, " is met twice (a cycle or a shared record)"));
            break;
        }
        if (r->prev != previous) {
            problems.push_back(Describe(name, ": record ", r, " has prev ", r->prev, ", expected ", previous));
        }
        if (r->zone != zone) {
            problems.push_back(Describe(name, ": record ", r, " names zone ", r->zone));
        }
        if (r->signature != kHandleSignature) {
            problems.push_back(Describe(name, ": record ", r, " lacks the signature"));
        }
        if (!IsRecordAddress(r)) {
            problems.push_back(Describe(name, ": record ", r, " is not in a record page"));
        }
        if (r->block != nullptr) {
            ++walk.withBlock;
            walk.chargedBytes += uint64_t{r->size} + kBlockOverhead;
            if (r->size == 0) {
                problems.push_back(Describe(name, ": record ", r, " has a block and size 0"));
            }
            if (zone->heap != nullptr && Platform::PlatformHeapBlockSize(zone->heap, r->block) != r->size) {
                problems.push_back(Describe(name, ": record ", r, " size ", r->size, " but the heap reports ",
                                            Platform::PlatformHeapBlockSize(zone->heap, r->block)));
            }
            if (zone->heap == nullptr && Platform::PlatformMovableFromAddress(r->block) == nullptr) {
                problems.push_back(Describe(name, ": record ", r, " block is no locked global object"));
            }
        } else {
            if (zone != &GlobalMemoryZone) {
                problems.push_back(Describe(name, ": record ", r, " without a block outside the GlobalMemoryZone"));
            }
            if (r->size != 0) {
                problems.push_back(Describe(name, ": empty record ", r, " has size ", r->size));
            }
        }
        previous = r;
    }
    if (walk.withBlock != zone->blockCount) {
        problems.push_back(Describe(name, ": blockCount ", zone->blockCount, " but ", walk.withBlock,
                                    " records with blocks"));
    }
    return walk;
}

} // namespace

std::vector<std::string> CheckStorage()
{
    std::vector<std::string> problems;
    std::unordered_set<const HandleRecord*> seen;
    std::size_t inUse = 0;

    if (GlobalMemoryZone.heap != nullptr) {
        problems.push_back("GlobalMemoryZone has a heap");
    }
    inUse += WalkZoneList(&GlobalMemoryZone, "GlobalMemoryZone", problems, seen).records;

    std::unordered_set<const Zone*> zones;
    std::size_t index = 0;
    for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next, ++index) {
        const std::string name = Describe("HeapZone #", index);
        if (!zones.insert(zone).second || zone == &GlobalMemoryZone) {
            problems.push_back(name + " is met twice on ZoneList, or is the GlobalMemoryZone");
            break;
        }
        if (zone->heap == nullptr) {
            problems.push_back(name + " has no heap");
            continue;
        }
        const ListWalk walk = WalkZoneList(zone, name.c_str(), problems, seen);
        inUse += walk.records;
        if (walk.records != walk.withBlock) {
            problems.push_back(name + " holds records without blocks");
        }
        // The budget: creation charged 40, each live block its current size plus the overhead;
        // every release gave back exactly what was charged. Modulo 2^32, as the zone computes it.
        const auto expected = static_cast<uint32_t>(uint64_t{kZoneBudget} - kZoneCreationCharge - walk.chargedBytes);
        if (zone->available != expected) {
            problems.push_back(Describe(name, ": available ", zone->available, ", accounting gives ", expected));
        }
    }

    std::size_t freeCount = 0;
    const HandleRecord* previous = nullptr;
    for (const HandleRecord* r = FreeRecordList; r != nullptr; r = r->next) {
        if (++freeCount > kWalkLimit || !seen.insert(r).second) {
            problems.push_back(Describe("FreeRecordList: record ", r, " is met twice"));
            break;
        }
        if (r->prev != previous) {
            problems.push_back(Describe("FreeRecordList: record ", r, " has prev ", r->prev, ", expected ", previous));
        }
        if (!IsRecordAddress(r)) {
            problems.push_back(Describe("FreeRecordList: record ", r, " is not in a record page"));
        }
        previous = r;
    }
    // Records on the free list that were handed out before must read as released. Fresh ones hold
    // whatever their page held, so only released ones (those with the signature) are checked.
    for (const HandleRecord* r = FreeRecordList; r != nullptr && freeCount <= kWalkLimit; r = r->next) {
        if (r->signature == kHandleSignature &&
            (r->zone != nullptr || r->block != nullptr || r->size != 0 || (r->flags & kHandleLowFlags) != 0)) {
            problems.push_back(Describe("FreeRecordList: released record ", r, " is not cleared"));
        }
    }

    // Handles whose release failed stay live but parked, so every record is accounted for: either
    // in use on a zone's list or free.
    const std::size_t total = std::size_t{RecordPageCount} * kRecordsPerPage;
    if (inUse + freeCount != total) {
        problems.push_back(Describe("record pool: ", inUse, " in use + ", freeCount, " free != ", total,
                                    " records in ", RecordPageCount, " pages"));
    }
    return problems;
}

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
    FreeRecordList = nullptr;
    ForgetRecordPagesForTesting();
    SetLastMemoryError(kErrNone);
}

} // namespace Memory::Testing
