// The storage checker, O(records + zones) with no allocation per record. Each walk is bounded by the
// number of records in the pool, so a list with a cycle is reported instead of hanging. A record
// met on two lists needs no set of the records seen: on two zones' lists it names the wrong zone on
// one of them; on a zone's list and FreeRecordList it is a free record that names a zone; twice on
// one list is a cycle; and the count of records in use and free then exceeds the pool.
#include "StorageCheck.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/PlatformMemory.h"
#include "ZoneIndex.h"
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// A zone's name in a report: "GlobalMemoryZone" or "HeapZone #<position on ZoneList>". Written only
// when there is something to report.
struct ZoneName {
    std::size_t heapZoneIndex; // SIZE_MAX: the GlobalMemoryZone
};
std::ostream& operator<<(std::ostream& out, ZoneName name)
{
    if (name.heapZoneIndex == SIZE_MAX) {
        return out << "GlobalMemoryZone";
    }
    return out << "HeapZone #" << name.heapZoneIndex;
}

struct Walk {
    std::vector<std::string>& problems;
    std::size_t limit; // no list is longer than the pool
};

struct ListWalk {
    std::size_t records = 0;
    std::size_t withBlock = 0;
    uint64_t chargedBytes = 0; // sum of size + kBlockOverhead over the records with blocks
    std::size_t purgeable = 0; // records with kHandlePurgeable
};

// Checks the links of one list and each record on it as a record in use of `zone`.
ListWalk WalkZoneList(const Zone* zone, ZoneName name, Walk& walk)
{
    ListWalk list;
    std::vector<std::string>& problems = walk.problems;
    const HandleRecord* previous = nullptr;
    for (const HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
        if (++list.records > walk.limit) {
            problems.push_back(Describe(name, ": the list is longer than the pool (a cycle or a shared record)"));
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
        list.purgeable += (LoadFlags(r) & kHandlePurgeable) != 0 ? 1u : 0u;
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
        problems.push_back(
            Describe(name, ": blockCount ", zone->blockCount, " but ", list.withBlock, " records with blocks"));
    }
    if (list.purgeable != PurgeableRecords(zone)) {
        problems.push_back(Describe(name, ": counts ", PurgeableRecords(zone), " purgeable records but ",
                                    list.purgeable, " are on its list"));
    }
    return list;
}

// What the zone index holds for a live HeapZone: its place after `newer` on ZoneList, and figures
// that match its budget fields, its purgeable count and its heap.
void CheckIndexEntry(const Zone* zone, const Zone* newer, ZoneName name, std::vector<std::string>& problems)
{
    ZoneIndexEntry entry{};
    if (!ZoneIndexEntryOf(zone, entry)) {
        problems.push_back(Describe(name, " has no slot in the zone index"));
        return;
    }
    if (entry.newer != newer) {
        problems.push_back(Describe(name, ": the index puts it after ", entry.newer, ", ZoneList after ", newer));
    }
    if (entry.budgetFigure != BudgetFigureOf(zone)) {
        problems.push_back(
            Describe(name, ": budget figure ", entry.budgetFigure, ", its fields give ", BudgetFigureOf(zone)));
    }
    if (entry.fitFigure != FitFigureOf(zone, entry.purgeable)) {
        problems.push_back(Describe(name, ": fit figure ", entry.fitFigure, ", its fields and heap give ",
                                    FitFigureOf(zone, entry.purgeable)));
    }
}

// With `recordHeap` false the RecordHeap's own check is left out (see CheckStorageAfterOperation).
std::vector<std::string> CheckStorageWalk(bool recordHeap)
{
    std::vector<std::string> problems;
    const std::size_t total = std::size_t{RecordPageCount} * kRecordsPerPage;
    Walk walk{problems, total};
    std::size_t inUse = 0;

    if (GlobalMemoryZone.heap != nullptr) {
        problems.push_back("GlobalMemoryZone has a heap");
    }
    inUse += WalkZoneList(&GlobalMemoryZone, ZoneName{SIZE_MAX}, walk).records;

    // A zone met twice means a cycle on ZoneList: a second pointer at half the index (zone #i/2)
    // meets the walk inside any cycle, and never meets it on a list without one.
    std::size_t index = 0;
    const Zone* slow = ZoneList;
    const Zone* newer = nullptr;
    for (const Zone* zone = ZoneList; zone != nullptr; newer = zone, zone = zone->next, ++index) {
        const ZoneName name{index};
        if (index > 0 && index % 2 == 0) {
            slow = slow->next;
        }
        if (zone == &GlobalMemoryZone || (index > 0 && zone == slow)) {
            problems.push_back(Describe(name, " is met twice on ZoneList, or is the GlobalMemoryZone"));
            break;
        }
        if (zone->heap == nullptr) {
            problems.push_back(Describe(name, " has no heap"));
            continue;
        }
        if (const uint32_t broken = BrokenHeapInvariants(zone->heap); broken != 0) {
            problems.push_back(Describe(name, ": its heap has ", broken, " broken invariants"));
        }
        CheckIndexEntry(zone, newer, name, problems);
        const ListWalk list = WalkZoneList(zone, name, walk);
        inUse += list.records;
        if (list.records != list.withBlock) {
            problems.push_back(Describe(name, " holds records without blocks"));
        }
        // The budget: creation charged 40, each live block its current size plus the overhead;
        // every release gave back exactly what was charged. Modulo 2^32, as the zone computes it.
        const auto expected = static_cast<uint32_t>(uint64_t{kZoneBudget} - kZoneCreationCharge - list.chargedBytes);
        if (zone->available != expected) {
            problems.push_back(Describe(name, ": available ", zone->available, ", accounting gives ", expected));
        }
    }
    if (IndexedZoneCount() != index) {
        problems.push_back(Describe("zone index: ", IndexedZoneCount(), " zones indexed, ", index, " on ZoneList"));
    }
    if (const uint32_t faults = ZoneIndexTreeFaults(); faults != 0) {
        problems.push_back(Describe("zone index: ", faults, " tree nodes disagree with their children"));
    }
    if (recordHeap && RecordHeap != nullptr) {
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
        if (r->prev != previous) {
            problems.push_back(Describe("FreeRecordList: record ", r, " has prev ", r->prev, ", expected ", previous));
        }
        if (!IsRecordAddress(r)) {
            problems.push_back(Describe("FreeRecordList: record ", r, " is not in a record page"));
        }
        // Free and never-used records alike name no zone: the live check reads only that.
        if (LoadZone(r) != nullptr) {
            problems.push_back(Describe("FreeRecordList: record ", r, " names zone ", LoadZone(r)));
        }
        // Records on the free list that were handed out before must read as released. Fresh ones
        // hold whatever their page held, so only released ones (those with the signature) count.
        if (r->signature == kHandleSignature &&
            (r->zone != nullptr || r->block != nullptr || r->size != 0 || (LoadFlags(r) & kHandleLowFlags) != 0)) {
            problems.push_back(Describe("FreeRecordList: released record ", r, " is not cleared"));
        }
        previous = r;
    }

    // Handles whose release failed stay live but parked, so every record is accounted for: either
    // in use on a zone's list or free.
    if (inUse + freeCount != total) {
        problems.push_back(Describe("record pool: ", inUse, " in use + ", freeCount, " free != ", total, " records in ",
                                    RecordPageCount, " pages"));
    }
    return problems;
}

} // namespace

std::vector<std::string> CheckStorage() { return CheckStorageWalk(true); }

#if defined(MEMORY_EXPENSIVE_CHECKS)

namespace {

// The work of one full check, in record visits: every record of the pool is visited once, and a
// zone heap's own check walks its blocks and compares its untouched tail with zeros, which costs
// about one record visit per KiB of the heap's maximum (measured under AddressSanitizer at -O0).
constexpr uint64_t kZoneCheckUnits = (uint64_t{kZoneBudget} * Platform::kZoneHeapScale + kZoneHeapSlack) >> 10;

// Touched only under ModuleLock (or by a thread alone in the library).
constinit uint64_t budgetSaved = 0;         // earned by the operations since the last full check
constinit uint32_t recordHeapCheckedAt = 0; // RecordPageCount at the RecordHeap's last check

} // namespace

// Only GrowRecordPool changes the RecordHeap (record fields are written inside its blocks), so the
// RecordHeap is checked with the first full check after each growth and not counted here: its
// check reads the heap's whole 6.5 MB maximum, about 6,400 visits, once per page of 585 records
// handed out. The tests' own CheckStorage always includes it.
uint64_t FullCheckUnits()
{
    uint64_t units = uint64_t{RecordPageCount} * kRecordsPerPage;
    for (const Zone* zone = ZoneList; zone != nullptr && units < (uint64_t{1} << 40); zone = zone->next) {
        units += kZoneCheckUnits;
    }
    return units;
}

void CheckStorageAfterOperation(const char* operation) noexcept
{
    MEMORY_ASSERT_LOCK_HELD();
    if constexpr (kCheckBudgetPerOperation != 0) {
        budgetSaved += kCheckBudgetPerOperation;
        if (budgetSaved < FullCheckUnits()) {
            return;
        }
    }
    budgetSaved = 0;
    const bool recordHeap = RecordPageCount != recordHeapCheckedAt;
    recordHeapCheckedAt = RecordPageCount;
    const std::vector<std::string> problems = CheckStorageWalk(recordHeap);
    if (problems.empty()) {
        return;
    }
    std::fprintf(stderr, "Memory: storage invariants broken after %s:\n", operation);
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "  %s\n", problem.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

#endif

} // namespace Memory
