// Tests of the record pool: page growth, address order, LIFO reuse, double release, release after
// the zone went, the list primitives, the page index, and exhaustion of the RecordHeap.
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace Memory {
namespace {

using Platform::FailPlatformCall;
using Platform::PlatformCall;

class HandleRecordsTest : public Testing::DirectStorageTest {
protected:
    // Takes n empty records.
    std::vector<HandleRecord*> TakeEmpty(std::size_t n)
    {
        std::vector<HandleRecord*> records;
        for (std::size_t i = 0; i < n; ++i) {
            records.push_back(TakeRecord(nullptr, &GlobalMemoryZone, 0));
        }
        return records;
    }
};

TEST_F(HandleRecordsTest, FirstTakeCreatesHeapAndPageAndHandsOutRecordsInAddressOrder)
{
    ASSERT_EQ(RecordHeap, nullptr);
    std::vector<HandleRecord*> records = TakeEmpty(3);
    EXPECT_NE(RecordHeap, nullptr);
    EXPECT_EQ(RecordPageCount, 1u);
    EXPECT_EQ(records[1], records[0] + 1);
    EXPECT_EQ(records[2], records[0] + 2);
    for (HandleRecord* r : records) {
        EXPECT_EQ(r->signature, kHandleSignature);
        EXPECT_EQ(r->zone, &GlobalMemoryZone);
        EXPECT_EQ(r->block, nullptr);
        EXPECT_EQ(r->size, 0u);
        EXPECT_EQ(r->flags & kHandleLowFlags, 0);
    }
    EXPECT_EQ(GlobalMemoryZone.handles, records[2]) << "new records are pushed at the head";
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleRecordsTest, SignatureBytesSpell4321InMemoryOrder)
{
    HandleRecord* r = TakeRecord(nullptr, &GlobalMemoryZone, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r->signature);
    EXPECT_EQ(bytes[0], '4');
    EXPECT_EQ(bytes[1], '3');
    EXPECT_EQ(bytes[2], '2');
    EXPECT_EQ(bytes[3], '1');
}

TEST_F(HandleRecordsTest, The586thTakeAddsASecondPage)
{
    std::vector<HandleRecord*> records = TakeEmpty(kRecordsPerPage);
    EXPECT_EQ(RecordPageCount, 1u);
    EXPECT_EQ(FreeRecordList, nullptr);
    EXPECT_EQ(records.back(), records.front() + (kRecordsPerPage - 1));
    HandleRecord* next = TakeRecord(nullptr, &GlobalMemoryZone, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(RecordPageCount, 2u);
    EXPECT_TRUE(next < records.front() || next >= records.front() + kRecordsPerPage);
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleRecordsTest, ReleasedRecordsComeBackLastInFirstOut)
{
    std::vector<HandleRecord*> records = TakeEmpty(2);
    HandleRecord* a = records[0];
    HandleRecord* b = records[1];
    ReleaseRecord(a);
    ReleaseRecord(b);
    EXPECT_STORAGE_CONSISTENT();
    EXPECT_EQ(TakeRecord(nullptr, &GlobalMemoryZone, 0), b);
    EXPECT_EQ(TakeRecord(nullptr, &GlobalMemoryZone, 0), a);
}

TEST_F(HandleRecordsTest, ReleasedRecordKeepsSignatureAndIsClearedAndASecondReleaseChangesNothing)
{
    HandleRecord* r = TakeRecord(nullptr, &GlobalMemoryZone, 0);
    StoreFlags(r, kHandlePurgeable | kHandleLocked | kHandleSizeBias | 0x0100);
    ReleaseRecord(r);
    EXPECT_EQ(r->signature, kHandleSignature);
    EXPECT_EQ(r->zone, nullptr);
    EXPECT_EQ(r->block, nullptr);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->flags, 0x0100) << "only the four low bits are the library's";
    const std::size_t freeBefore = Testing::CountStorage().freeRecords;
    HandleRecord* headBefore = FreeRecordList;
    ReleaseRecord(r);
    ReleaseRecord(nullptr);
    EXPECT_EQ(FreeRecordList, headBefore);
    EXPECT_EQ(Testing::CountStorage().freeRecords, freeBefore);
    EXPECT_STORAGE_CONSISTENT(); // the checker also reports a record met twice
}

TEST_F(HandleRecordsTest, ReleaseAfterTheZoneWasDestroyedTouchesNoZoneList)
{
    Zone* zone = nullptr;
    char* block = AllocateHandleBlock(&zone, 64);
    ASSERT_NE(block, nullptr);
    HandleRecord* r = TakeRecord(block, zone, 64);
    HandleRecord* parked = TakeRecord(nullptr, &GlobalMemoryZone, 0);
    ASSERT_TRUE(FreeBlock(block, zone, true));
    ASSERT_EQ(ZoneList, nullptr) << "the zone went with its last block";
    ReleaseRecord(r);
    EXPECT_EQ(FreeRecordList, r);
    EXPECT_EQ(GlobalMemoryZone.handles, parked);
    EXPECT_EQ(parked->next, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

TEST(RecordListTest, UnlinkOfHeadMiddleAndOnlyRecordKeepsTheLinks)
{
    HandleRecord a{}, b{}, c{};
    HandleRecord* head = nullptr;
    LinkRecord(&head, &c);
    LinkRecord(&head, &b);
    LinkRecord(&head, &a); // a, b, c
    ASSERT_EQ(head, &a);
    EXPECT_EQ(a.prev, nullptr);
    EXPECT_EQ(b.prev, &a);

    UnlinkRecord(&head, &a);
    EXPECT_EQ(head, &b);
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(a.next, &b) << "the unlinked record's own links are left as they were";

    LinkRecord(&head, &a); // a, b, c
    UnlinkRecord(&head, &b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);

    UnlinkRecord(&head, &a);
    UnlinkRecord(&head, &c);
    EXPECT_EQ(head, nullptr);
}

TEST_F(HandleRecordsTest, PageIndexKnowsExactlyTheRecordAddresses)
{
    std::vector<HandleRecord*> records = TakeEmpty(kRecordsPerPage + 1); // two pages
    const char* first = reinterpret_cast<const char*>(records.front());
    int onStack = 0;
    struct Case {
        const void* address;
        bool isRecord;
    } cases[] = {
        {records.front(), true},
        {records[kRecordsPerPage - 1], true},
        {records.back(), true},
        {first + 1, false},
        {first + sizeof(HandleRecord) / 2, false},
        {first + kRecordsPerPage * sizeof(HandleRecord), false}, // past the last record of the page
        {first - sizeof(HandleRecord), false},
        {&onStack, false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRecordAddress(c.address), c.isRecord) << c.address;
    }
}

// A page far from the pool's own (a static buffer of the test program, not the RecordHeap) is
// found as well as the pool's pages, which lie next to one another and share granules. Every
// address around each page is compared with the plain answer: the start of some page plus a whole
// number of records.
TEST_F(HandleRecordsTest, PageIndexAgreesWithThePageListNearAndFarFromThePool)
{
    const std::vector<HandleRecord*> records = TakeEmpty(2 * kRecordsPerPage + 1); // three pages
    alignas(HandleRecord) static char farPage[kRecordPageSize + 1000];
    // Off the granule grid, so that the far page starts inside a granule too.
    auto* far = reinterpret_cast<const HandleRecord*>(farPage + 5 * sizeof(void*));
    IndexPageForTesting(far);
    const std::vector<const HandleRecord*> pages = {records[0], records[kRecordsPerPage],
                                                    records[2 * kRecordsPerPage], far};
    constexpr std::ptrdiff_t kPageRecordBytes = kRecordsPerPage * sizeof(HandleRecord);
    auto isRecord = [&pages](const char* address) {
        for (const HandleRecord* page : pages) {
            const std::ptrdiff_t offset = address - reinterpret_cast<const char*>(page);
            if (offset >= 0 && offset < kPageRecordBytes && offset % std::ptrdiff_t{sizeof(HandleRecord)} == 0) {
                return true;
            }
        }
        return false;
    };
    std::size_t recognised = 0;
    for (const HandleRecord* page : pages) {
        const char* start = reinterpret_cast<const char*>(page);
        for (const char* address = start - 2 * sizeof(HandleRecord);
             address < start + kPageRecordBytes + 2 * sizeof(HandleRecord); address += sizeof(void*)) {
            const bool expected = isRecord(address);
            ASSERT_EQ(IsRecordAddress(address), expected) << static_cast<const void*>(address);
            recognised += expected ? 1 : 0;
        }
    }
    EXPECT_GE(recognised, 4 * kRecordsPerPage) << "every record of every page was recognised";
}

// MeetsRecordPool answers most questions from a filter over the window around the first page and
// leaves the rest to the span of the pages. Its answer is compared with the plain one, worked out
// from the pages' own addresses, for ranges of several lengths about every edge: before the first
// page, with the pages of the pool (all in the window), and with a far page outside the window.
TEST_F(HandleRecordsTest, MeetsRecordPoolAgreesWithTheSpanOfThePages)
{
    std::vector<uintptr_t> pageStarts;
    auto plainAnswer = [&pageStarts](uintptr_t address, uintptr_t bytes) {
        if (bytes == 0 || pageStarts.empty()) {
            return false;
        }
        uintptr_t low = UINTPTR_MAX;
        uintptr_t high = 0;
        for (uintptr_t start : pageStarts) {
            low = start < low ? start : low;
            high = start + kRecordPageSize > high ? start + kRecordPageSize : high;
        }
        const uintptr_t last = address + (bytes - 1);
        return last < address ? (address < high || last >= low) : (address < high && last >= low);
    };
    auto expectAgreementAround = [&](uintptr_t edge) {
        for (const uintptr_t bytes : {uintptr_t{0}, uintptr_t{1}, uintptr_t{8}, uintptr_t{20}, uintptr_t{4096}}) {
            for (uintptr_t offset = 0; offset <= 8200; offset += 4) {
                const uintptr_t address = edge - 4100 + offset;
                ASSERT_EQ(MeetsRecordPool(address, bytes), plainAnswer(address, bytes))
                    << "address " << address << ", " << bytes << " bytes, near " << edge;
            }
            for (uintptr_t offset = 0; offset <= 16; ++offset) { // every byte next to the edge
                const uintptr_t address = edge - 8 + offset;
                ASSERT_EQ(MeetsRecordPool(address, bytes), plainAnswer(address, bytes))
                    << "address " << address << ", " << bytes << " bytes, next to " << edge;
            }
        }
    };
    const uintptr_t kWindowHalf = uintptr_t{8} << 20;
    int onStack = 0;
    const auto stack = reinterpret_cast<uintptr_t>(&onStack);
    const std::vector<uintptr_t> elsewhere = {0, 4096, stack, UINTPTR_MAX - 30, UINTPTR_MAX / 2};

    for (uintptr_t edge : elsewhere) {
        expectAgreementAround(edge); // no page yet: nothing meets the pool
    }

    const std::vector<HandleRecord*> records = TakeEmpty(2 * kRecordsPerPage + 1); // three pages
    for (std::size_t i = 0; i < records.size(); i += kRecordsPerPage) {
        pageStarts.push_back(reinterpret_cast<uintptr_t>(records[i]));
    }
    std::vector<uintptr_t> edges = elsewhere;
    for (uintptr_t start : pageStarts) {
        for (uintptr_t edge : {start, start + kRecordPageSize, start - kWindowHalf, start + kWindowHalf}) {
            edges.push_back(edge);
        }
    }
    for (uintptr_t edge : edges) {
        expectAgreementAround(edge);
    }
    // Ranges that start outside the window (or below it by more than their length reaches) and run
    // into the first page, or over the whole window.
    const uintptr_t first = *std::min_element(pageStarts.begin(), pageStarts.end());
    for (const uintptr_t below : {uintptr_t{10}, kWindowHalf + 4096, 2 * kWindowHalf, 3 * kWindowHalf}) {
        EXPECT_TRUE(MeetsRecordPool(first - below, below + 1)) << "from " << below << " below to the first byte";
        EXPECT_FALSE(MeetsRecordPool(first - below, below)) << "from " << below << " below to the byte before";
        EXPECT_TRUE(MeetsRecordPool(first - below, 2 * below + kRecordPageSize)) << "over the window from " << below;
    }
    EXPECT_TRUE(MeetsRecordPool(0, UINTPTR_MAX)) << "a range too long for the filter";
    // Ranges that wrap round the top of the address space: from the first page round to the byte
    // before it, and from the end of the last page round to the first page's first byte or to the
    // byte before it.
    const uintptr_t high = *std::max_element(pageStarts.begin(), pageStarts.end()) + kRecordPageSize;
    EXPECT_TRUE(MeetsRecordPool(first, UINTPTR_MAX)) << "from the first page round to the byte before it";
    EXPECT_TRUE(MeetsRecordPool(high, first - high + 1)) << "from the end round to the first byte";
    EXPECT_FALSE(MeetsRecordPool(high, first - high)) << "from the end round to the byte before the first";

    // A page outside the window, as the table allows: the filter steps aside. The index never reads
    // a page, so an address 24 MiB from the window's nearer edge serves.
    const uintptr_t far = first > 4 * kWindowHalf ? first - 3 * kWindowHalf : first + 3 * kWindowHalf;
    IndexPageForTesting(reinterpret_cast<const HandleRecord*>(far));
    pageStarts.push_back(far);
    for (uintptr_t edge : {far, far + kRecordPageSize}) {
        edges.push_back(edge);
    }
    for (uintptr_t edge : edges) {
        expectAgreementAround(edge);
    }
    EXPECT_TRUE(MeetsRecordPool(far + kRecordPageSize - 1, 1)) << "the far page's last byte";
}

// A page outside the window, below it or above it, is found by the table and met by the span, and
// the window and its filter keep answering for the pool's own page.
TEST_F(HandleRecordsTest, APageOnEitherSideOutsideTheWindowIsFoundAndMet)
{
    const uintptr_t kWindowHalf = uintptr_t{8} << 20;
    for (const bool above : {false, true}) {
        SCOPED_TRACE(above ? "above the window" : "below the window");
        Testing::ResetStorage();
        const auto first = reinterpret_cast<uintptr_t>(TakeEmpty(1)[0]);
        if (!above && first <= 4 * kWindowHalf) {
            continue; // no room below
        }
        // The index never reads a page, so an address 24 MiB from the window's edge serves.
        const uintptr_t far = above ? first + 3 * kWindowHalf : first - 3 * kWindowHalf;
        IndexPageForTesting(reinterpret_cast<const HandleRecord*>(far));
        for (const uintptr_t page : {first, far}) {
            EXPECT_TRUE(IsRecordAddress(reinterpret_cast<const void*>(page)));
            EXPECT_TRUE(
                IsRecordAddress(reinterpret_cast<const void*>(page + (kRecordsPerPage - 1) * sizeof(HandleRecord))));
            EXPECT_FALSE(IsRecordAddress(reinterpret_cast<const void*>(page + kRecordsPerPage * sizeof(HandleRecord))));
            EXPECT_TRUE(MeetsRecordPool(page, 1));
            EXPECT_TRUE(MeetsRecordPool(page + kRecordPageSize - 1, 1));
        }
        const uintptr_t outside = above ? far + kRecordPageSize : far - 1;
        EXPECT_FALSE(MeetsRecordPool(outside, 1)) << "the byte beyond the far page";
    }
}

TEST_F(HandleRecordsTest, PoolGrowthFailuresLeaveMemFullAndChangeNothing)
{
    FailPlatformCall(PlatformCall::HeapCreate);
    EXPECT_EQ(TakeRecord(nullptr, &GlobalMemoryZone, 0), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_EQ(RecordHeap, nullptr) << "the next growth tries to create the heap again";

    SetLastMemoryError(kErrNone);
    FailPlatformCall(PlatformCall::HeapAllocate);
    EXPECT_EQ(TakeRecord(nullptr, &GlobalMemoryZone, 0), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_NE(RecordHeap, nullptr);
    EXPECT_EQ(RecordPageCount, 0u);
    EXPECT_EQ(GlobalMemoryZone.handles, nullptr);
    EXPECT_STORAGE_CONSISTENT();

    SetLastMemoryError(kErrNone);
    EXPECT_NE(TakeRecord(nullptr, &GlobalMemoryZone, 0), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrNone) << "a successful take does not touch the code";
}

// The live check reads the page window's start, then a bit. A check that read the start before the
// first page placed the window must not read the bits that page then sets against that old start:
// with the first page above the window's lead, the address that the first record's bit stands for
// when reckoned from the start the check read would read as a record. That start is the
// placeholder of a window not placed yet, 1; the address the lead is from 0 is asked too. Here the
// check is held between its two reads while the first page is made.
std::atomic<int> gCheckPhase{0}; // 1: a check waits between its reads; 2: it may go on

void HoldTheFirstCheck()
{
    int idle = 0;
    if (gCheckPhase.compare_exchange_strong(idle, 1)) {
        while (gCheckPhase.load() != 2) {
            std::this_thread::yield();
        }
    }
}

TEST_F(HandleRecordsTest, ACheckUnderWayWhileTheFirstPageIsMadeRefusesAnAddressNearIt)
{
    constexpr uintptr_t kLead = uintptr_t{8} << 20;
    for (const uintptr_t value : {kLead, kLead + 1}) { // no record lies at either
        SCOPED_TRACE(value);
        Testing::ResetStorage();
        ASSERT_EQ(RecordHeap, nullptr);
        const auto* nearby = reinterpret_cast<const void*>(value);
        gCheckPhase.store(0);
        gRecordCheckPauseForTesting.store(&HoldTheFirstCheck);
        bool answer = true;
        std::thread check([&] { answer = IsRecordAddress(nearby); });
        while (gCheckPhase.load() != 1) {
            std::this_thread::yield();
        }
        HandleRecord* first = TakeRecord(nullptr, &GlobalMemoryZone, 0);
        gCheckPhase.store(2);
        check.join();
        gRecordCheckPauseForTesting.store(nullptr);
        ASSERT_NE(first, nullptr);
        if (reinterpret_cast<uintptr_t>(first) <= kLead) {
            GTEST_SKIP() << "the first page lies within the window's lead of address 0";
        }
        EXPECT_FALSE(answer) << "an address of no record was taken for one while the first page was made";
        EXPECT_FALSE(IsRecordAddress(nearby));
        EXPECT_TRUE(IsRecordAddress(first));
    }
}

TEST_F(HandleRecordsTest, TheRecordHeapMaximumBoundsThePool)
{
    std::size_t taken = 0;
    while (TakeRecord(nullptr, &GlobalMemoryZone, 0) != nullptr) {
        ++taken;
    }
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_EQ(taken, std::size_t{RecordPageCount} * kRecordsPerPage);
    // Pages and their block headers stay within the maximum: fewer than 400 pages of 16 KiB.
    EXPECT_LT(std::size_t{RecordPageCount} * kRecordPageSize, kRecordHeapMaximum);
    EXPECT_GE(RecordPageCount, kRecordHeapMaximum / (kRecordPageSize + 24));
    EXPECT_LT(RecordPageCount, 400u);

    // With the pool full, a handle cannot be made and the block taken for it is released again.
    SetLastMemoryError(kErrNone);
    EXPECT_EQ(MxNewHandle(100), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_EQ(ZoneList, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

} // namespace
} // namespace Memory
