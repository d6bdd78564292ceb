// The record pool: GrowRecordPool, TakeRecord, ReleaseRecord, the list primitives, and the index
// of RecordPages that lets disposal recognise its own records without asking the system.
#include "HandleRecords.h"

#include "ModuleFrame.h"
#include "Zones.h"

#include <atomic>
#include <cassert>
#include <cstdint>

namespace Memory {

HandleRecord* FreeRecordList = nullptr;
Platform::HeapHandle RecordHeap = nullptr;
uint32_t RecordPageCount = 0;

namespace {

// Page index: an open-addressing table keyed by 64 KiB granule. Each page is entered once for
// every granule it touches (at most two, since a page is smaller than a granule), so a lookup reads
// only the slots of the address's own granule. The pool holds fewer than 400 pages, so the table
// never fills beyond 40 %.
constexpr unsigned kGranuleShift = 16;
constexpr uint32_t kPageIndexSlots = 2048; // a power of two
constexpr uint32_t kPagesMax = kRecordHeapMaximum / kRecordPageSize;
static_assert(2 * kPagesMax <= kPageIndexSlots / 2, "the page index stays at most half full");
static_assert(kRecordPageSize < (1u << kGranuleShift), "a page touches at most two granules");

// Read without ModuleLock by the live check: a slot's granule is stored before its page, which is
// stored with release order after the page has been written, and a slot, once filled, never changes.
struct PageIndexSlot {
    std::atomic<uintptr_t> granule;
    std::atomic<const HandleRecord*> page; // null: the slot is empty
};
PageIndexSlot pageIndex[kPageIndexSlots];

uint32_t SlotOfGranule(uintptr_t granule)
{
    // Fibonacci hashing spreads consecutive granules over the table.
    return static_cast<uint32_t>((static_cast<uint64_t>(granule) * 0x9E3779B97F4A7C15ull) >> 53) &
           (kPageIndexSlots - 1);
}

void IndexGranule(uintptr_t granule, const HandleRecord* page)
{
    uint32_t slot = SlotOfGranule(granule);
    while (pageIndex[slot].page.load(std::memory_order_relaxed) != nullptr) {
        slot = (slot + 1) & (kPageIndexSlots - 1);
    }
    pageIndex[slot].granule.store(granule, std::memory_order_relaxed);
    pageIndex[slot].page.store(page, std::memory_order_release);
}

void IndexPage(const HandleRecord* page)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(page) >> kGranuleShift;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(page) + kRecordPageSize - 1) >> kGranuleShift;
    IndexGranule(first, page);
    if (last != first) {
        IndexGranule(last, page);
    }
}

} // namespace

bool IsRecordAddress(const void* address)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(address);
    const uintptr_t granule = value >> kGranuleShift;
    for (uint32_t slot = SlotOfGranule(granule);; slot = (slot + 1) & (kPageIndexSlots - 1)) {
        const HandleRecord* page = pageIndex[slot].page.load(std::memory_order_acquire);
        if (page == nullptr) {
            return false;
        }
        if (pageIndex[slot].granule.load(std::memory_order_relaxed) != granule) {
            continue;
        }
        const uintptr_t offset = value - reinterpret_cast<uintptr_t>(page);
        if (offset < kRecordsPerPage * sizeof(HandleRecord) && offset % sizeof(HandleRecord) == 0) {
            return true;
        }
    }
}

#if defined(MEMORY_PLATFORM_FAULTS)
void ForgetRecordPagesForTesting()
{
    for (PageIndexSlot& slot : pageIndex) {
        slot.page.store(nullptr, std::memory_order_relaxed);
        slot.granule.store(0, std::memory_order_relaxed);
    }
    RecordPageCount = 0;
}
#endif

bool GrowRecordPool()
{
    if (RecordHeap == nullptr) {
        RecordHeap = Platform::PlatformHeapCreate(kRecordHeapInitialCommit, kRecordHeapMaximum);
        if (RecordHeap == nullptr) {
            SetLastMemoryError(kErrMemFull);
            return false;
        }
    }
    void* memory = Platform::PlatformHeapAllocate(RecordHeap, kRecordPageSize, false);
    if (memory == nullptr) {
        SetLastMemoryError(kErrMemFull);
        return false;
    }
    // Chain the records in address order, so a fresh page hands out its lowest record first. Only
    // the links and the zone are written: a null zone marks each record free for the live check;
    // the other fields hold whatever the page held until TakeRecord.
    auto* records = static_cast<HandleRecord*>(memory);
    records[0].prev = nullptr;
    for (uint32_t i = 0; i + 1 < kRecordsPerPage; ++i) {
        records[i].next = &records[i + 1];
        records[i + 1].prev = &records[i];
    }
    for (uint32_t i = 0; i < kRecordsPerPage; ++i) {
        records[i].zone = nullptr; // the page is not in the index yet: no reader can see it
    }
    records[kRecordsPerPage - 1].next = FreeRecordList;
    FreeRecordList = &records[0];
    IndexPage(records);
    ++RecordPageCount;
    return true;
}

HandleRecord* TakeRecord(char* block, Zone* zone, uint32_t size)
{
    assert(zone != nullptr);
    if (FreeRecordList == nullptr) {
        GrowRecordPool();
        if (FreeRecordList == nullptr) {
            return nullptr;
        }
    }
    HandleRecord* record = FreeRecordList;
    FreeRecordList = record->next;
    if (FreeRecordList != nullptr) {
        FreeRecordList->prev = nullptr;
    }
    record->block = block;
    record->size = size;
    ClearFlags(record, kHandleLowFlags);
    record->signature = kHandleSignature;
    StoreZone(record, zone);
    LinkRecord(&zone->handles, record);
    return record;
}

void ReleaseRecord(HandleRecord* record)
{
    if (record == nullptr || record->zone == nullptr) {
        return;
    }
    // A HeapZone that FreeBlock destroyed a moment ago took its list with it: unlink only from a
    // zone that still exists.
    Zone* zone = record->zone;
    if (zone == &GlobalMemoryZone || IsLiveHeapZone(zone)) {
        UnlinkRecord(&zone->handles, record);
    }
    StoreZone(record, nullptr);
    ClearFlags(record, kHandleLowFlags);
    record->size = 0;
    record->block = nullptr;

    record->next = FreeRecordList;
    record->prev = nullptr;
    if (FreeRecordList != nullptr) {
        FreeRecordList->prev = record;
    }
    FreeRecordList = record;
}

void LinkRecord(HandleRecord** head, HandleRecord* record)
{
    record->next = *head;
    record->prev = nullptr;
    if (*head != nullptr) {
        (*head)->prev = record;
    }
    *head = record;
}

void UnlinkRecord(HandleRecord** head, HandleRecord* record)
{
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        *head = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
}

} // namespace Memory
