// The storage layout that callers and the 32-bit targets rely on: the field offsets of a handle
// record and of a zone header, 585 records to a page, the zone header as a block of its own heap,
// and the number of pages the record heap's maximum admits. Expected figures are given per pointer
// size: 4 bytes (the 32-bit Linux and Windows targets) and 8 bytes (the development target).
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/PlatformMemory.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Memory {
namespace {

constexpr bool kPointers32 = sizeof(void*) == 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a layout is given for 4- and 8-byte pointers");

// Picks the figure for this target's pointer size.
constexpr std::size_t ForTarget(std::size_t with32BitPointers, std::size_t with64BitPointers)
{
    return kPointers32 ? with32BitPointers : with64BitPointers;
}

struct FieldCase {
    const char* field;
    std::size_t offset;
    std::size_t expected;
};

TEST(LayoutTest, HandleRecordFieldsLieInTheirOrderWithTheMasterPointerFirst)
{
    const FieldCase cases[] = {
        {"block", offsetof(HandleRecord, block), 0},
        {"zone", offsetof(HandleRecord, zone), ForTarget(4, 8)},
        {"signature", offsetof(HandleRecord, signature), ForTarget(8, 16)},
        {"size", offsetof(HandleRecord, size), ForTarget(12, 20)},
        {"next", offsetof(HandleRecord, next), ForTarget(16, 24)},
        {"prev", offsetof(HandleRecord, prev), ForTarget(20, 32)},
        {"flags", offsetof(HandleRecord, flags), ForTarget(24, 40)},
        {"sizeof", sizeof(HandleRecord), ForTarget(28, 48)},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(c.offset, c.expected) << c.field;
    }
}

TEST(LayoutTest, ZoneHeaderFieldsLieInTheirOrder)
{
    const FieldCase cases[] = {
        {"heap", offsetof(Zone, heap), 0},
        {"available", offsetof(Zone, available), ForTarget(4, 8)},
        {"largest", offsetof(Zone, largest), ForTarget(8, 12)},
        {"handles", offsetof(Zone, handles), ForTarget(12, 16)},
        {"next", offsetof(Zone, next), ForTarget(16, 24)},
        {"blockCount", offsetof(Zone, blockCount), ForTarget(20, 32)},
        {"sizeof", sizeof(Zone), ForTarget(24, 40)},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(c.offset, c.expected) << c.field;
    }
}

class LayoutStorageTest : public Testing::DirectStorageTest {};

// A page is one block of the record heap, asked for with the page size, and its 585 records lie end
// to end from its start; with 32-bit pointers that leaves the last 4 of its 16,384 bytes unused.
TEST_F(LayoutStorageTest, APageIsOneHeapBlockOf585RecordsFromItsStart)
{
    EXPECT_EQ(kRecordsPerPage, 585u);
    EXPECT_EQ(kRecordPageSize, ForTarget(16384, 28080));
    EXPECT_EQ(kRecordPageSize - kRecordsPerPage * sizeof(HandleRecord), ForTarget(4, 0));

    std::vector<HandleRecord*> records;
    for (uint32_t i = 0; i < kRecordsPerPage; ++i) {
        records.push_back(TakeRecord(nullptr, &GlobalMemoryZone, 0));
        ASSERT_NE(records.back(), nullptr);
    }
    ASSERT_EQ(RecordPageCount, 1u);
    const char* page = reinterpret_cast<const char*>(records.front());
    EXPECT_EQ(Platform::PlatformHeapBlockSize(RecordHeap, page), kRecordPageSize)
        << "the first record is the page's start";
    EXPECT_EQ(reinterpret_cast<const char*>(records.back() + 1), page + kRecordsPerPage * sizeof(HandleRecord));
    EXPECT_LE(kRecordsPerPage * sizeof(HandleRecord), kRecordPageSize);
}

// The header is a block of the zone's own heap, of the header's size, and the up-front charge is
// 40 bytes on every target.
TEST_F(LayoutStorageTest, TheZoneHeaderIsABlockOfItsOwnHeap)
{
    Handle h = MxNewHandle(100);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(ZoneList, nullptr);
    EXPECT_EQ(Platform::PlatformHeapBlockSize(ZoneList->heap, ZoneList), ForTarget(24, 40));
    EXPECT_EQ(ZoneList->available, kZoneBudget - 40u - (100u + kBlockOverhead));
    MxDisposeHandle(h);
}

// Blocks of `size` that one fresh zone's budget admits: the n-th block is admitted while the budget
// left is larger than the size, and each takes its size plus the 16-byte overhead.
uint32_t BudgetAdmits(uint32_t size)
{
    const uint32_t fresh = kZoneBudget - 40u;
    return (fresh - size - 1u) / (size + kBlockOverhead) + 1u;
}

// The zone's heap holds the header and every block that its budget admits, on every backend: the
// budget, not the heap, decides when a second zone is opened. (Sizes for which the last admitted
// block leaves the budget wrapped are left out; then the heap's own capacity decides.)
TEST_F(LayoutStorageTest, AZoneHeapHoldsEveryBlockItsBudgetAdmits)
{
    for (const uint32_t size : {8u, 24u, 100u, 500u, 1000u, 2048u, 4000u, 4096u, 8000u, 8192u}) {
        uint32_t made = 0;
        Zone* first = nullptr;
        std::vector<Handle> handles;
        for (;;) {
            Handle h = MxNewHandle(size);
            ASSERT_NE(h, nullptr) << size;
            handles.push_back(h);
            if (first == nullptr) {
                first = ZoneList;
            }
            if (ZoneList != first) {
                break;
            }
            ++made;
        }
        EXPECT_EQ(made, BudgetAdmits(size)) << "blocks of " << size << " bytes in one zone";
        EXPECT_EQ(first->blockCount, made) << size;
        for (Handle h : handles) {
            MxDisposeHandle(h);
        }
        ASSERT_EQ(ZoneList, nullptr) << size;
    }
}

// The record heap's maximum of 6,553,600 bytes holds the pages and the heap's own bookkeeping: 399
// pages of 16,384 bytes with 32-bit pointers (400 would need every byte), 233 of 28,080 with 64-bit.
TEST_F(LayoutStorageTest, TheRecordHeapMaximumAdmitsAnExactNumberOfPages)
{
    while (TakeRecord(nullptr, &GlobalMemoryZone, 0) != nullptr) {
    }
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_EQ(RecordPageCount, ForTarget(399, 233));
}

} // namespace
} // namespace Memory
