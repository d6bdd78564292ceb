// The record pool: GrowRecordPool, PopFreeRecord, PushFreeRecord, the list primitives, and the
// index of RecordPages that lets disposal recognise its own records without asking the system. The
// pool knows nothing of zones: records leave it and come back on no list.
#include "HandleRecords.h"

#include "ModuleFrame.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace Memory {

constinit HandleRecord* FreeRecordList = nullptr;
constinit Platform::HeapHandle RecordHeap = nullptr;
constinit uint32_t RecordPageCount = 0;

namespace {

// Page index, in two parts.
//   - The window: one bit per record-aligned address of a 16 MiB run placed around the first page,
//     set exactly for the records of the pages that lie in it whole, found by a subtraction and a
//     bit test. The RecordHeap's pages come from one reservation of its fixed maximum, so in
//     practice every page lies in it.
//   - The table: open addressing keyed by 16 KiB granule over every page, the window's included.
//     A page is at least a granule long, so a granule meets at most two pages: the one that covers
//     its first byte and the one that starts inside it. Its slot names both, and an address picks
//     between them by one comparison. A page touches at most three granules and the pool holds
//     fewer than 400 pages, so the table never fills beyond 30 %.
// An address whose bit is set is a record address; any other is looked up in the table, which
// alone says no.
constexpr unsigned kGranuleShift = 14;
constexpr uint32_t kPageIndexSlots = 4096; // a power of two
constexpr uint32_t kPagesMax = kRecordHeapMaximum / kRecordPageSize;
static_assert(kRecordPageSize >= (1u << kGranuleShift), "a granule meets at most two pages");
static_assert(kRecordPageSize <= 2 * (1u << kGranuleShift), "a page touches at most three granules");
static_assert(3 * kPagesMax <= kPageIndexSlots * 3 / 10, "the page index stays at most 30 % full");

// Every record lies at a multiple of its alignment, which a window bit stands for: 8 bytes with
// 64-bit pointers, 4 with 32-bit ones.
constexpr unsigned kGrainShift = sizeof(void*) == 8 ? 3 : 2;
static_assert(alignof(HandleRecord) == (1u << kGrainShift) && sizeof(HandleRecord) % (1u << kGrainShift) == 0);
constexpr uintptr_t kWindowBytes = uintptr_t{16} << 20;
// Room below the first page, and above it room for the whole RecordHeap whichever way its
// allocator places the pages.
constexpr uintptr_t kWindowLeadBytes = kWindowBytes / 2;
static_assert(kWindowLeadBytes > kRecordHeapMaximum && kWindowBytes - kWindowLeadBytes > kRecordHeapMaximum,
              "the heap fits on either side of the first page");
constexpr uintptr_t kWindowGrains = kWindowBytes >> kGrainShift;
using WindowWord = uintptr_t;
constexpr unsigned kWordBits = 8 * sizeof(WindowWord);

// Written under ModuleLock, read without it by the live check. A page is entered only after it has
// been written, and every bit is set with release order; bits only ever go from clear to set (until
// a test forgets the pool), so a reader that misses one refuses an address in a page none of whose
// records has been handed out yet.
constinit std::atomic<WindowWord> window[kWindowGrains / kWordBits];
// The address window bit 0 stands for, set with the first page and not changed after; until then
// kNoWindow, which no real start can be (a start is a page's address less kWindowLeadBytes, or 0,
// so it is aligned). The live check reads the start once and consults the window only when that
// read found it placed: a check whose read came before the placement cannot interpret the bits
// that the placement then sets against a start they do not belong to, and goes to the table.
constexpr uintptr_t kNoWindow = 1;
constinit std::atomic<uintptr_t> windowStart{kNoWindow};

// The window bit of `value`, or kWindowGrains or more for an address outside the window or not
// aligned to a grain: the rotation moves misaligned low bits to the top.
inline uintptr_t WindowBitOf(uintptr_t value, uintptr_t start)
{
    return std::rotr(value - start, static_cast<int>(kGrainShift));
}

// The span of the pages, [poolLow, poolHigh): widened under ModuleLock as pages are entered, read
// without it. Empty (low above high) until the first page.
constinit std::atomic<uintptr_t> poolLow{UINTPTR_MAX};
constinit std::atomic<uintptr_t> poolHigh{0};

// A filter in front of the span, so that the usual answer (the bytes lie far from the pool) takes
// one load and a few comparisons: bytes that do not meet the window [filter, filter + kWindowBytes)
// meet no page, and so not the span either, while the filter is even. Until the first page it is
// the window at the top of the address space (where a question is rare, and the empty span answers
// it); then the window's start; once a page lies outside the window, kSpanFilterOff is added and
// every question goes to the span.
constexpr uintptr_t kSpanFilterOff = 1;
constexpr uintptr_t kNoPoolFilter = UINTPTR_MAX - kWindowBytes + 1;
static_assert((kNoPoolFilter & kSpanFilterOff) == 0);
constinit std::atomic<uintptr_t> spanFilter{kNoPoolFilter};

// The two pages that meet a granule, in the table.
struct GranulePages {
    std::atomic<const HandleRecord*> covering; // the page that holds the granule's first byte
    std::atomic<const HandleRecord*> starting; // the page that starts inside the granule
};

struct PageIndexSlot {
    std::atomic<uintptr_t> key; // granule + 1; 0: the slot is empty. Once set, never changes
    GranulePages pages;
};
constinit PageIndexSlot pageIndex[kPageIndexSlots];

// Whether `value` is the address of one of the kRecordsPerPage records of the page of `pages` it
// lies in.
inline bool IsRecordIn(uintptr_t value, const GranulePages& pages)
{
    const auto starting = reinterpret_cast<uintptr_t>(pages.starting.load(std::memory_order_acquire));
    const auto covering = reinterpret_cast<uintptr_t>(pages.covering.load(std::memory_order_acquire));
    const uintptr_t page = starting != 0 && value >= starting ? starting : covering;
    const uintptr_t offset = value - page;
    return page != 0 && offset < kRecordsPerPage * sizeof(HandleRecord) && offset % sizeof(HandleRecord) == 0;
}

uint32_t SlotOfGranule(uintptr_t granule)
{
    // Fibonacci hashing spreads consecutive granules over the table.
    return static_cast<uint32_t>((static_cast<uint64_t>(granule) * 0x9E3779B97F4A7C15ull) >> 52) &
           (kPageIndexSlots - 1);
}

// The slot of `granule`, claimed when it has none yet.
PageIndexSlot& SlotForGranule(uintptr_t granule)
{
    uint32_t slot = SlotOfGranule(granule);
    for (;;) {
        const uintptr_t key = pageIndex[slot].key.load(std::memory_order_relaxed);
        if (key == granule + 1) {
            return pageIndex[slot];
        }
        if (key == 0) {
            pageIndex[slot].key.store(granule + 1, std::memory_order_release);
            return pageIndex[slot];
        }
        slot = (slot + 1) & (kPageIndexSlots - 1);
    }
}

[[gnu::noinline]] bool IsRecordAddressInTable(uintptr_t value)
{
    const uintptr_t key = (value >> kGranuleShift) + 1;
    for (uint32_t slot = SlotOfGranule(value >> kGranuleShift);; slot = (slot + 1) & (kPageIndexSlots - 1)) {
        const uintptr_t found = pageIndex[slot].key.load(std::memory_order_acquire);
        if (found == 0) {
            return false;
        }
        if (found == key) {
            return IsRecordIn(value, pageIndex[slot].pages);
        }
    }
}

void IndexPage(const HandleRecord* page)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(page);
    const uintptr_t first = start >> kGranuleShift;
    const uintptr_t last = (start + kRecordPageSize - 1) >> kGranuleShift;
    SlotForGranule(first).pages.starting.store(page, std::memory_order_release);
    for (uintptr_t granule = first + 1; granule <= last; ++granule) {
        SlotForGranule(granule).pages.covering.store(page, std::memory_order_release);
    }
    // Published before the page's records can be handed out, so a caller that holds one of them
    // finds it inside the span.
    if (start < poolLow.load(std::memory_order_relaxed)) {
        poolLow.store(start, std::memory_order_release);
    }
    if (start + kRecordPageSize > poolHigh.load(std::memory_order_relaxed)) {
        poolHigh.store(start + kRecordPageSize, std::memory_order_release);
    }
    const bool placesWindow = windowStart.load(std::memory_order_relaxed) == kNoWindow;
    if (placesWindow) {
        // Published before any bit is set, so a check that sees a bit also sees this start.
        windowStart.store(start > kWindowLeadBytes ? start - kWindowLeadBytes : 0, std::memory_order_release);
    }
    const uintptr_t windowFrom = windowStart.load(std::memory_order_relaxed);
    if (start < windowFrom || start + kRecordPageSize - windowFrom > kWindowBytes) {
        spanFilter.store(windowFrom | kSpanFilterOff, std::memory_order_release);
        return; // the table alone holds it
    }
    if (placesWindow) {
        spanFilter.store(windowFrom, std::memory_order_release); // the first page lies in its window
    }
    for (uint32_t i = 0; i < kRecordsPerPage; ++i) {
        const uintptr_t bit = WindowBitOf(reinterpret_cast<uintptr_t>(&page[i]), windowFrom);
        window[bit / kWordBits].fetch_or(WindowWord{1} << (bit % kWordBits), std::memory_order_release);
    }
}

} // namespace

#if defined(MEMORY_PLATFORM_FAULTS)
constinit std::atomic<void (*)()> gRecordCheckPauseForTesting{nullptr};
#endif

bool IsRecordAddress(const void* address)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(address);
    const uintptr_t start = windowStart.load(std::memory_order_acquire);
#if defined(MEMORY_PLATFORM_FAULTS)
    if (void (*pause)() = gRecordCheckPauseForTesting.load(std::memory_order_relaxed)) {
        pause(); // a test widens the gap between the two reads
    }
#endif
    const uintptr_t bit = WindowBitOf(value, start);
    if (start != kNoWindow && bit < kWindowGrains &&
        ((window[bit / kWordBits].load(std::memory_order_acquire) >> (bit % kWordBits)) & 1u) != 0) [[likely]] {
        return true;
    }
    return IsRecordAddressInTable(value);
}

namespace {

bool MeetsRecordSpan(uintptr_t address, uintptr_t bytes)
{
    const uintptr_t low = poolLow.load(std::memory_order_acquire);
    const uintptr_t high = poolHigh.load(std::memory_order_acquire);
    if (bytes == 0) {
        return false;
    }
    const uintptr_t last = address + (bytes - 1);
    if (last < address) {
        return address < high || last >= low; // the range wraps past the top of the address space
    }
    return address < high && last >= low;
}

} // namespace

bool MeetsRecordPool(uintptr_t address, uintptr_t bytes)
{
    // Bytes that meet the filter's window, counted round the top of the address space as the span
    // is, start at most bytes - 1 below it: one unsigned comparison. An odd filter, and ranges too
    // long for that comparison to be exact in uintptr_t, go to the span whatever it says.
    constexpr uintptr_t kLongestFiltered = UINTPTR_MAX / 2;
    const uintptr_t filter = spanFilter.load(std::memory_order_acquire);
    if (address - filter + (bytes - 1) < kWindowBytes + (bytes - 1) || (filter & kSpanFilterOff) != 0 ||
        bytes - 1 >= kLongestFiltered) [[unlikely]] {
        return MeetsRecordSpan(address, bytes);
    }
    return false;
}

#if defined(MEMORY_PLATFORM_FAULTS)
void ForgetRecordPagesForTesting()
{
    poolLow.store(UINTPTR_MAX, std::memory_order_relaxed);
    poolHigh.store(0, std::memory_order_relaxed);
    for (PageIndexSlot& slot : pageIndex) {
        slot.key.store(0, std::memory_order_relaxed);
        slot.pages.covering.store(nullptr, std::memory_order_relaxed);
        slot.pages.starting.store(nullptr, std::memory_order_relaxed);
    }
    for (std::atomic<WindowWord>& word : window) {
        word.store(0, std::memory_order_relaxed);
    }
    windowStart.store(kNoWindow, std::memory_order_relaxed);
    spanFilter.store(kNoPoolFilter, std::memory_order_relaxed);
    RecordPageCount = 0;
}

void IndexPageForTesting(const HandleRecord* page) { IndexPage(page); }
#endif

[[gnu::noinline]] bool GrowRecordPool()
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(FreeRecordList == nullptr);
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
    // the other fields hold whatever the page held until PopFreeRecord.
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

namespace {

// A free or never-used record names no zone, so its marks are cleared with no purgeable count to
// keep: a plain store, with no zone to read and test.
void ClearMarksOfZonelessRecord(HandleRecord* record)
{
    MEMORY_ASSERT(LoadZone(record) == nullptr);
    WriteFlags(record, static_cast<uint16_t>(LoadFlags(record) & ~kHandleLowFlags));
}

} // namespace

HandleRecord* PopFreeRecord()
{
    MEMORY_ASSERT_LOCK_HELD();
    if (FreeRecordList == nullptr) {
        GrowRecordPool();
        if (FreeRecordList == nullptr) {
            return nullptr;
        }
    }
    HandleRecord* record = FreeRecordList;
    MEMORY_ASSERT(LoadZone(record) == nullptr); // free and never-used records name no zone
    FreeRecordList = record->next;
    if (FreeRecordList != nullptr) {
        FreeRecordList->prev = nullptr;
    }
    // The zone stays null (free, for the live check) until a zone step links the record, so the
    // marks are cleared with no zone to tell.
    record->block = nullptr;
    record->size = 0;
    ClearMarksOfZonelessRecord(record);
    record->signature = kHandleSignature;
    record->next = nullptr;
    record->prev = nullptr;
    return record;
}

void PushFreeRecord(HandleRecord* record)
{
    MEMORY_ASSERT_LOCK_HELD();
    MEMORY_ASSERT(record->zone == nullptr);
    ClearMarksOfZonelessRecord(record);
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
    MEMORY_ASSERT(record->prev != nullptr ? record->prev->next == record : *head == record);
    MEMORY_ASSERT(record->next == nullptr || record->next->prev == record);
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
