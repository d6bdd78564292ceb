// The storage checker. Each walk is bounded by the number of records in the pool, so a list with a
// cycle is reported instead of hanging; a record met on two lists (or twice on one) is found by
// sorting every record met, which costs no allocation per record.
#include "StorageCheck.h"

#include "HandleRecords.h"
#include "Platform/PlatformMemory.h"
#include "Zones.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "Platform/Posix/PrivateHeap.h"
#endif

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace Memory {

namespace {

template <typename... Parts>
std::string Describe(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

// The broken invariants of one private heap as the heap itself counts them: on POSIX our own heap's
// walk of its block chain, free lists and bitmaps; on Win32 the system's validation of the heap.
uint32_t BrokenHeapInvariants(Platform::HeapHandle heap)
{
#if defined(_WIN32)
    return ::HeapValidate(static_cast<HANDLE>(heap), 0, nullptr) ? 0u : 1u;
#else
    return Platform::Posix::PrivateHeapCheck(static_cast<const Platform::Posix::PrivateHeap*>(heap));
#endif
}

struct Walk {
    std::vector<std::string>& problems;
    std::vector<const HandleRecord*>& met; // every record met on any list
    std::size_t limit;                     // no list is longer than the pool
};

struct ListWalk {
    std::size_t records = 0;
    std::size_t withBlock = 0;
    uint64_t chargedBytes = 0; // sum of size + kBlockOverhead over the records with blocks
};

// Checks the links of one list and each record on it as a record in use of `zone`.
ListWalk WalkZoneList(const Zone* zone, const char* name, Walk& walk)
{
    ListWalk list;
    std::vector<std::string>& problems = walk.problems;
    const HandleRecord* previous = nullptr;
    for (const HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
        if (++list.records > walk.limit) {
            problems.push_back(Describe(name, ": the list is longer than the pool (a cycle or a shared record)"));
            break;
        }
        walk.met.push_back(r);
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
            ++list.withBlock;
            list.chargedBytes += uint64_t{r->size} + kBlockOverhead;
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
    if (list.withBlock != zone->blockCount) {
        problems.push_back(Describe(name, ": blockCount ", zone->blockCount, " but ", list.withBlock,
                                    " records with blocks"));
    }
    return list;
}

} // namespace

std::vector<std::string> CheckStorage()
{
    std::vector<std::string> problems;
    std::vector<const HandleRecord*> met;
    const std::size_t total = std::size_t{RecordPageCount} * kRecordsPerPage;
    met.reserve(total);
    Walk walk{problems, met, total};
    std::size_t inUse = 0;

    if (GlobalMemoryZone.heap != nullptr) {
        problems.push_back("GlobalMemoryZone has a heap");
    }
    inUse += WalkZoneList(&GlobalMemoryZone, "GlobalMemoryZone", walk).records;

    // A zone met twice means a cycle on ZoneList: a second pointer at half the index (zone #i/2)
    // meets the walk inside any cycle, and never meets it on a list without one.
    std::size_t index = 0;
    const Zone* slow = ZoneList;
    for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next, ++index) {
        const std::string name = Describe("HeapZone #", index);
        if (index > 0 && index % 2 == 0) {
            slow = slow->next;
        }
        if (zone == &GlobalMemoryZone || (index > 0 && zone == slow)) {
            problems.push_back(name + " is met twice on ZoneList, or is the GlobalMemoryZone");
            break;
        }
        if (zone->heap == nullptr) {
            problems.push_back(name + " has no heap");
            continue;
        }
        if (const uint32_t broken = BrokenHeapInvariants(zone->heap); broken != 0) {
            problems.push_back(Describe(name, ": its heap has ", broken, " broken invariants"));
        }
        const ListWalk list = WalkZoneList(zone, name.c_str(), walk);
        inUse += list.records;
        if (list.records != list.withBlock) {
            problems.push_back(name + " holds records without blocks");
        }
        // The budget: creation charged 40, each live block its current size plus the overhead;
        // every release gave back exactly what was charged. Modulo 2^32, as the zone computes it.
        const auto expected = static_cast<uint32_t>(uint64_t{kZoneBudget} - kZoneCreationCharge - list.chargedBytes);
        if (zone->available != expected) {
            problems.push_back(Describe(name, ": available ", zone->available, ", accounting gives ", expected));
        }
    }
    if (RecordHeap != nullptr) {
        if (const uint32_t broken = BrokenHeapInvariants(RecordHeap); broken != 0) {
            problems.push_back(Describe("RecordHeap has ", broken, " broken invariants"));
        }
    }

    std::size_t freeCount = 0;
    const HandleRecord* previous = nullptr;
    for (const HandleRecord* r = FreeRecordList; r != nullptr; r = r->next) {
        if (++freeCount > total) {
            problems.push_back("FreeRecordList is longer than the pool (a cycle or a shared record)");
            break;
        }
        met.push_back(r);
        if (r->prev != previous) {
            problems.push_back(Describe("FreeRecordList: record ", r, " has prev ", r->prev, ", expected ", previous));
        }
        if (!IsRecordAddress(r)) {
            problems.push_back(Describe("FreeRecordList: record ", r, " is not in a record page"));
        }
        // Records on the free list that were handed out before must read as released. Fresh ones
        // hold whatever their page held, so only released ones (those with the signature) count.
        if (r->signature == kHandleSignature &&
            (r->zone != nullptr || r->block != nullptr || r->size != 0 || (LoadFlags(r) & kHandleLowFlags) != 0)) {
            problems.push_back(Describe("FreeRecordList: released record ", r, " is not cleared"));
        }
        previous = r;
    }

    std::sort(met.begin(), met.end());
    for (auto twice = std::adjacent_find(met.begin(), met.end()); twice != met.end();
         twice = std::adjacent_find(twice + 1, met.end())) {
        problems.push_back(Describe("record ", *twice, " is met twice (a cycle or a shared record)"));
        break; // one line suffices: a cycle would repeat every record on it
    }

    // Handles whose release failed stay live but parked, so every record is accounted for: either
    // in use on a zone's list or free.
    if (inUse + freeCount != total) {
        problems.push_back(Describe("record pool: ", inUse, " in use + ", freeCount, " free != ", total,
                                    " records in ", RecordPageCount, " pages"));
    }
    return problems;
}

} // namespace Memory
