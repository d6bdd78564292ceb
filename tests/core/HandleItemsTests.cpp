// Tests of handles as item arrays (InsertHandItem, DeleteHandItem) and byte streams (PackHandle,
// UnpackHandle), and of MxBlockMove and FillMem: the tables of insertion and deletion, spare bytes,
// out-of-memory failures, cursors, and what the operations do with values outside their ranges.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;

// The handle's size is exactly bytes.size(), so an empty string gives a handle without a block,
// whose *h is null; the copy is skipped then. Null comes back when the creation fails.
Handle MakeArray(const std::string& bytes)
{
    Handle h = MxNewHandle(static_cast<uint32_t>(bytes.size()));
    if (h != nullptr && !bytes.empty()) {
        std::memcpy(*h, bytes.data(), bytes.size());
    }
    return h;
}

// The length comes from the handle's size, not from a terminator, so zero bytes inside the block
// take part in comparisons. `h` itself must not be null, since *h is read first.
std::string Content(Handle h) { return *h == nullptr ? std::string() : std::string(*h, MxGetHandleSize(h)); }

// Every platform call that could serve a resize, summed: unchanged when nothing was attempted.
uint64_t PlatformCallsSoFar()
{
    uint64_t calls = 0;
    // Walks the enum by number, which needs the kinds to run from 0 without gaps and Count to stay
    // last.
    for (unsigned kind = 0; kind < static_cast<unsigned>(PlatformCall::Count); ++kind) {
        calls += PlatformCallCount(static_cast<PlatformCall>(kind));
    }
    return calls;
}

// Three items of 4 bytes, each of one letter, so a misplaced or half-moved item shows in the text.
const std::string kPQR = "PPPPQQQQRRRR";
// One item of 4 bytes plus the terminator. Calls that pass a larger item size with it must be
// refused before the item is read.
const char kX[] = "XXXX";

class HandleItemsTest : public Testing::StorageTest {};

// With three items, index 3 is the position just past the last one and 7 lies beyond it; both
// append, as -1 does.
TEST_F(HandleItemsTest, InsertionPutsTheItemAtItsIndexOrAppends)
{
    struct Case {
        int32_t index;
        std::string expected;
    } cases[] = {
        {0, "XXXXPPPPQQQQRRRR"}, {1, "PPPPXXXXQQQQRRRR"}, {2, "PPPPQQQQXXXXRRRR"},
        {3, "PPPPQQQQRRRRXXXX"}, {7, "PPPPQQQQRRRRXXXX"}, {-1, "PPPPQQQQRRRRXXXX"},
    };
    // Also with the block forced to move, so the bytes must be placed through the new *h.
    for (bool forceMove : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "index " << c.index << (forceMove ? ", moved" : ""));
            Handle h = MakeArray(kPQR);
            const char* before = *h;
            if (forceMove) {
                // Set after MakeArray, so that only the insertion meets the refusals. Two are
                // needed because the resize tries in place twice before it moves the block.
                FailPlatformCall(PlatformCall::HeapReAllocate, 0, 2);
            }
            // A leftover code in place beforehand shows that a successful insertion writes
            // kErrNone itself instead of leaving the old value.
            SetLastMemoryError(kStaleCode);
            InsertHandItem(c.index, h, 4, kX);
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_EQ(Content(h), c.expected);
            if (forceMove) {
                EXPECT_NE(*h, before);
            }
            EXPECT_STORAGE_CONSISTENT();
            MxDisposeHandle(h);
        }
    }
}

// Insertions and deletions at every kind of index, for item sizes that are and are not powers of
// two, short and long, on arrays that start with spare bytes, checked after every step against a
// plain byte array that cuts off the spare bytes and inserts or erases the item's bytes.
TEST_F(HandleItemsTest, InsertionsAndDeletionsOfEveryItemSizeMatchAPlainByteArray)
{
    // Many sizes sit just below, on and just above a power of two (7, 8, 9 or 255, 256, 257),
    // where a copy that works in wider units would go wrong at its edges.
    const int16_t itemSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 64, 100, 255, 256, 257, 1000};
    // A fixed seed gives the same sequence on each run, so a failing step can be reproduced.
    uint32_t state = 7u;
    auto next = [&state](uint32_t below) {
        // The arithmetic is unsigned and wraps modulo 2^32 by definition. The low bits of such a
        // generator repeat after short periods, so the next line drops eight of them before taking
        // the remainder.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    };
    for (const int16_t itemSize : itemSizes) {
        SCOPED_TRACE(testing::Message() << "item size " << itemSize);
        const auto s = static_cast<uint32_t>(itemSize);
        // next(s) is at most s - 1, so the spare bytes never amount to a fourth item; for item
        // size 1 there are none.
        std::string model(3 * s + next(s), 'a'); // three items and some spare bytes
        Handle h = MakeArray(model);
        ASSERT_NE(h, nullptr);
        for (uint32_t step = 0; step < 40; ++step) {
            const uint32_t n = static_cast<uint32_t>(model.size()) / s;
            // With item size 4 and 14 bytes, n is 3 and the model is cut to 12 before the item
            // goes in or out.
            model.resize(n * s); // both operations set the size to whole items
            // Append, front, middle, just past the last item, and well past it. Insertion takes
            // all five as they are; deletion has no -1, so that one becomes 0 below.
            const int32_t indexes[] = {-1, 0, static_cast<int32_t>(n / 2), static_cast<int32_t>(n),
                                       static_cast<int32_t>(n + 3)};
            const int32_t index = indexes[next(5)];
            // One step in four deletes, so the array grows over the run. The test for n keeps n -
            // 1 below from wrapping when there is no item to delete.
            if (step % 4 == 3 && n != 0) {
                ASSERT_EQ(DeleteHandItem(index < 0 ? 0 : index, h, itemSize), 0);
                // A deletion past the end takes the last item: with n = 5, index 8 becomes 4.
                const uint32_t at = index < 0 ? 0 : std::min(static_cast<uint32_t>(index), n - 1);
                model.erase(std::size_t{at} * s, s);
            } else {
                std::string item(s, '\0');
                for (uint32_t k = 0; k < s; ++k) {
                    // The letters depend on both the step and the position, so items of successive
                    // steps differ and a shifted copy within an item shows up.
                    item[k] = static_cast<char>('A' + (step * 7 + k) % 26);
                }
                InsertHandItem(index, h, itemSize, item.data());
                // The negative index is tested before the cast, and anything above n is brought
                // back to n: with n = 3, both -1 and 6 insert at 3.
                const uint32_t at = index < 0 || static_cast<uint32_t>(index) > n ? n : static_cast<uint32_t>(index);
                model.insert(std::size_t{at} * s, item);
            }
            // Asserts rather than expects, because each step builds on the result of the one
            // before and a first mismatch would make all later ones meaningless.
            ASSERT_EQ(GetLastMemoryError(), kErrNone) << "step " << step;
            ASSERT_EQ(Content(h), model) << "step " << step << ", index " << index;
        }
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
    }
}

TEST_F(HandleItemsTest, InsertionIntoAnEmptyHandleGivesItItsFirstBlock)
{
    Handle h = MxNewHandle(0);
    InsertHandItem(-1, h, 4, kX);
    EXPECT_EQ(Content(h), "XXXX");
    // The record has left the global zone, where a handle without a block is kept, for a zone that
    // has a heap.
    EXPECT_NE(RecordOf(h)->zone->heap, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

// INT32_MAX checks that the index is limited to the last item before it is turned into an offset:
// 2147483647 times 4 does not fit in 32 bits.
TEST_F(HandleItemsTest, DeletionTakesTheItemOutOrTheLastOnePastTheEnd)
{
    struct Case {
        int32_t index;
        std::string expected;
    } cases[] = {
        {0, "QQQQRRRR"}, {1, "PPPPRRRR"}, {2, "PPPPQQQQ"}, {9, "PPPPQQQQ"}, {INT32_MAX, "PPPPQQQQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Handle h = MakeArray(kPQR);
        SetLastMemoryError(kStaleCode);
        EXPECT_EQ(DeleteHandItem(c.index, h, 4), 0);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        EXPECT_EQ(Content(h), c.expected);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
    }
    // The array shrinks to nothing one item at a time.
    Handle h = MakeArray(kPQR);
    // The index is past the end each time, so the last item goes: 12 bytes become 8, then 4, then
    // 0.
    for (const char* expected : {"PPPPQQQQ", "PPPP", ""}) {
        EXPECT_EQ(DeleteHandItem(0x7FFF, h, 4), 0);
        EXPECT_EQ(Content(h), expected);
    }
    // A deletion that reaches size 0 gives up the block as well, and the record goes back to
    // GlobalMemoryZone, so the handle is like a newly made empty one.
    EXPECT_EQ(*h, nullptr);
    EXPECT_EQ(RecordOf(h)->zone, &GlobalMemoryZone);
    EXPECT_STORAGE_CONSISTENT();
}

// One insertion (of the item at `item`) or deletion of an item of `itemSize` bytes, and the
// handle's bytes it must leave.
struct ItemChange {
    const char* name;
    bool insert;
    int32_t index;
    std::string expected;
};

void ApplyItemChange(Handle h, const ItemChange& change, int16_t itemSize, const void* item)
{
    if (change.insert) {
        InsertHandItem(change.index, h, itemSize, item);
    } else {
        EXPECT_EQ(DeleteHandItem(change.index, h, itemSize), 0);
    }
}

TEST_F(HandleItemsTest, SpareBytesPastTheLastWholeItemDoNotSurvive)
{
    const std::string tenBytes = "AAAABBBBss";
    const ItemChange cases[] = {
        {"insert at 0", true, 0, "XXXXAAAABBBB"},
        {"append", true, -1, "AAAABBBBXXXX"},
        {"delete at 0", false, 0, "BBBB"},
        {"delete the last", false, 1, "AAAA"},
    };
    for (const ItemChange& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = MakeArray(tenBytes);
        ApplyItemChange(h, c, 4, kX);
        EXPECT_EQ(Content(h), c.expected);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
    }
}

// The items are those of the size MxGetHandleSize reports, also where that is less than the record's
// size: here 10 bytes less (the size bias, which only a test sets), so the 20 bytes of the block
// hold two items of 5 and the call leaves the record the size of the new count of them.
TEST_F(HandleItemsTest, TheItemCountIsTakenFromTheReportedSize)
{
    const std::string twentyBytes = "AAAAABBBBBsssssttttt";
    const ItemChange cases[] = {
        {"insert at 0", true, 0, "XXXXXAAAAABBBBB"},
        {"append", true, -1, "AAAAABBBBBXXXXX"},
        {"delete at 0", false, 0, "BBBBB"},
        {"delete past the end", false, 3, "AAAAA"},
    };
    for (const ItemChange& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = MakeArray(twentyBytes);
        StoreFlags(RecordOf(h), kHandleSizeBias);
        ASSERT_EQ(MxGetHandleSize(h), 10u);
        ApplyItemChange(h, c, 5, "XXXXX");
        ASSERT_NE(*h, nullptr);
        EXPECT_EQ(std::string(*h, RecordOf(h)->size), c.expected);
        StoreFlags(RecordOf(h), 0);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
    }
}

// With no whole item, taking one away from the size would wrap: 0 - 4 is 4294967292 in 32 bits.
// The missing item has to be noticed before the size is computed.
TEST_F(HandleItemsTest, DeletionFromAHandleWithoutAWholeItemFailsWithoutTryingAHugeSize)
{
    struct Case {
        const char* name;
        std::string bytes;
        // Set for a null handle, as distinct from a valid handle without bytes; the two fail with
        // different codes.
        bool null;
        int32_t code;
    } cases[] = {
        {"empty handle", "", false, kErrMemFull},
        {"3 bytes, item size 4", "abc", false, kErrMemFull},
        {"null handle", "", true, kErrBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = c.null ? nullptr : MakeArray(c.bytes);
        const char* data = h == nullptr ? nullptr : *h;
        const Testing::StorageCounts before = Testing::CountStorage();
        // Read after MakeArray, so the comparison below covers the deletion alone.
        const uint64_t calls = PlatformCallsSoFar();
        SetLastMemoryError(kStaleCode);
        // DeleteHandItem returns 1 on failure and 0 on success; the reason is in the last memory
        // error.
        EXPECT_EQ(DeleteHandItem(0, h, 4), 1);
        EXPECT_EQ(GetLastMemoryError(), c.code);
        EXPECT_EQ(PlatformCallsSoFar(), calls) << "no block of nearly 4 GiB is asked for";
        EXPECT_EQ(Testing::CountStorage().heapZones, before.heapZones);
        EXPECT_EQ(GlobalMemoryZone.blockCount, before.globalBlocks);
        if (h != nullptr) {
            EXPECT_EQ(*h, data);
            EXPECT_EQ(Content(h), c.bytes);
        }
        EXPECT_STORAGE_CONSISTENT();
    }
}

TEST_F(HandleItemsTest, InsertionWithANullHandleLeavesABlockError)
{
    const uint64_t calls = PlatformCallsSoFar();
    SetLastMemoryError(kStaleCode);
    InsertHandItem(0, nullptr, 4, kX);
    EXPECT_EQ(GetLastMemoryError(), kErrBlock);
    EXPECT_EQ(PlatformCallsSoFar(), calls);
    EXPECT_EQ(Testing::CountStorage().liveHandles, 0u);
}

// Items 4 bytes wide; the global array holds 2500 of them (10,000 bytes).
TEST_F(HandleItemsTest, OutOfMemoryLeavesTheArrayAsItWasOrWithTheLastItemTwice)
{
    // Neighbouring items have different letters, so a shift by one item would be visible at either
    // end of the array.
    std::string global;
    for (int i = 0; i < 2500; ++i) {
        global += std::string(4, static_cast<char>('a' + i % 26));
    }
    // Two refusals stop the in-place resize, and the HeapAllocate refusals stop the move to a new
    // block. 100 is a generous limit, not a count of attempts; what is left over is cleared after
    // the call.
    const std::vector<std::pair<PlatformCall, uint32_t>> noHeapBlock = {{PlatformCall::HeapReAllocate, 2},
                                                                        {PlatformCall::HeapAllocate, 100}};
    const std::vector<std::pair<PlatformCall, uint32_t>> noGlobalBlock = {{PlatformCall::MovableReAllocate, 2},
                                                                          {PlatformCall::MovableAllocate, 2}};
    struct Case {
        const char* name;
        const std::string* array;
        bool insert;
        int32_t index;
        const std::vector<std::pair<PlatformCall, uint32_t>>* faults;
        // Insertion grows the block before it shifts, so a failure leaves the bytes alone.
        // Deletion shifts first and shrinks afterwards: from PPPPQQQQRRRR, deleting item 0 moves 8
        // bytes down, the refused shrink keeps the size at 12, and RRRR stands twice. Deleting the
        // last item shifts nothing, so the array looks untouched.
        std::string expected; // empty: the array as it was
    } cases[] = {
        {"insert at 0 into a HeapZone array", &kPQR, true, 0, &noHeapBlock, ""},
        {"append to a HeapZone array", &kPQR, true, -1, &noHeapBlock, ""},
        {"insert at 0 into a global array", &global, true, 0, &noGlobalBlock, ""},
        {"delete at 0 from a HeapZone array", &kPQR, false, 0, &noHeapBlock, "QQQQRRRRRRRR"},
        {"delete the last from a HeapZone array", &kPQR, false, 2, &noHeapBlock, ""},
        {"delete past the end from a HeapZone array", &kPQR, false, 9, &noHeapBlock, ""},
        {"delete the last from a global array", &global, false, 2499, &noGlobalBlock, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = MakeArray(*c.array);
        const char* data = *h;
        // The array must exist before the refusals are set, or its own creation would use them up.
        for (const auto& [call, failures] : *c.faults) {
            FailPlatformCall(call, 0, failures);
        }
        SetLastMemoryError(kStaleCode);
        if (c.insert) {
            InsertHandItem(c.index, h, 4, kX);
        } else {
            EXPECT_EQ(DeleteHandItem(c.index, h, 4), 1);
        }
        // Refusals not yet used would otherwise hit the creation of the next case's array.
        Platform::ClearPlatformFaults();
        EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
        EXPECT_EQ(*h, data);
        EXPECT_EQ(MxGetHandleSize(h), c.array->size());
        EXPECT_EQ(Content(h), c.expected.empty() ? *c.array : c.expected);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
    }
}

// Item sizes must be 1 to 32767, insertion indexes at least -1 and deletion indexes at least 0.
// Outside those ranges the call changes nothing: no byte, no size, no resize, no error code.
TEST_F(HandleItemsTest, ItemSizesAndIndexesOutOfRangeChangeNothing)
{
    struct Case {
        const char* name;
        bool insert;
        int32_t index;
        int16_t itemSize;
    } cases[] = {
        {"insert, item size 0", true, 0, 0},
        {"insert, item size -1", true, 0, -1},
        {"insert, item size -32768", true, -1, INT16_MIN},
        {"insert, index -2", true, -2, 4},
        {"insert, index INT32_MIN", true, INT32_MIN, 4},
        {"delete, item size 0", false, 0, 0},
        {"delete, item size -4", false, 0, -4},
        {"delete, item size -32768", false, 0, INT16_MIN},
        {"delete, index -1", false, -1, 4},
        {"delete, index INT32_MIN", false, INT32_MIN, 4},
    };
    // The empty handle shows the order of the checks: a deletion from it with valid arguments
    // reports kErrMemFull, but with arguments out of range the old code must stay, so the ranges
    // are checked first.
    for (const std::string& bytes : {kPQR, std::string()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " on " << bytes.size() << " bytes");
            Handle h = MakeArray(bytes);
            const char* data = *h;
            const uint64_t calls = PlatformCallsSoFar();
            SetLastMemoryError(kStaleCode);
            if (c.insert) {
                InsertHandItem(c.index, h, c.itemSize, kX);
            } else {
                // The return value is the only sign of this failure, as the error code is left
                // alone.
                EXPECT_EQ(DeleteHandItem(c.index, h, c.itemSize), 1);
            }
            EXPECT_EQ(GetLastMemoryError(), kStaleCode);
            EXPECT_EQ(PlatformCallsSoFar(), calls);
            EXPECT_EQ(*h, data);
            EXPECT_EQ(Content(h), bytes);
            MxDisposeHandle(h);
        }
    }
    EXPECT_STORAGE_CONSISTENT();
}

// A handle so large that one more item would not fit a 32-bit size: the insertion fails as out of
// memory instead of wrapping to a small size. The record is a genuine one whose size is set for the
// case and whose block is a small real buffer that must not be touched; it is put back afterwards.
TEST_F(HandleItemsTest, InsertionWhoseSizeWouldOverflowFailsCleanly)
{
    // Each new size would wrap. In the last row 131076 whole items take 4294967292 bytes, and
    // 32767 more would come out as 32763; in the other rows the sum is exactly 2^32 and would come
    // out as 0.
    struct Case {
        uint32_t size;
        int16_t itemSize;
    } cases[] = {
        {0xFFFFFFFFu, 1},
        {0xFFFFFFFEu, 2},
        {0xFFFFFFFCu, 4},
        {0xFFFFFFFFu, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, item size " << c.itemSize);
        std::array<char, 64> buffer;
        buffer.fill('b');
        // An empty handle has no block of its own, so none is lost while the record points at the
        // buffer.
        Handle real = MxNewHandle(0);
        HandleRecord& fake = *RecordOf(real);
        const HandleRecord saved = fake;
        fake.block = buffer.data();
        fake.size = c.size;
        // Taken after the block and size are set, so the comparison below finds any change the
        // insertions make to the record.
        const HandleRecord fakeBefore = fake;
        const uint64_t calls = PlatformCallsSoFar();
        // Appending shifts nothing and inserting at 0 shifts everything; both must fail before a
        // byte moves.
        for (int32_t index : {-1, 0}) {
            SetLastMemoryError(kStaleCode);
            InsertHandItem(index, reinterpret_cast<Handle>(&fake), c.itemSize, kX);
            EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
        }
        EXPECT_EQ(std::memcmp(&fake, &fakeBefore, sizeof fake), 0);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), 'b'));
        EXPECT_EQ(PlatformCallsSoFar(), calls);
        // The record has to be restored before the disposal, which would otherwise be given a
        // stack buffer as the handle's block.
        fake = saved;
        MxDisposeHandle(real);
    }
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleItemsTest, StreamIsWrittenAndReadThroughTheCursor)
{
    // The cleared block makes the 9 bytes after the 7 written ones known zeros, so a write that
    // runs too far is seen.
    Handle h = MxNewHandleClear(16);
    int16_t cursor = 0;
    PackHandle(h, &cursor, 3, "abc");
    EXPECT_EQ(cursor, 3);
    PackHandle(h, &cursor, 4, "defg");
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(Content(h), std::string("abcdefg") + std::string(9, '\0'));

    char first[3] = {};
    char second[4] = {};
    // Reading starts again from the front, since both directions advance the same kind of cursor.
    cursor = 0;
    UnpackHandle(h, &cursor, 3, first);
    EXPECT_EQ(cursor, 3);
    UnpackHandle(h, &cursor, 4, second);
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(std::string(first, 3), "abc");
    EXPECT_EQ(std::string(second, 4), "defg");

    char untouched[2] = {'u', 'u'};
    // A count of 0 is accepted but copies nothing and leaves the cursor at 7.
    PackHandle(h, &cursor, 0, "zz");
    UnpackHandle(h, &cursor, 0, untouched);
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(Content(h), std::string("abcdefg") + std::string(9, '\0'));
    EXPECT_EQ(std::string(untouched, 2), "uu");
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleItemsTest, CursorAdvancesModulo65536)
{
    // Larger than a signed 16-bit cursor can express, so a copy can start at a valid cursor and
    // end beyond 32767 while still inside the block.
    constexpr uint32_t kSize = 40000;
    Handle h = MxNewHandleClear(kSize);
    const std::vector<char> source(5000, 's');
    int16_t cursor = 30000;
    PackHandle(h, &cursor, 5000, source.data());
    // 30000 + 5000 is 35000, stored as -30536. The copy itself is complete; a further call with
    // this negative cursor would copy nothing.
    EXPECT_EQ(cursor, static_cast<int16_t>(35000 - 65536));
    EXPECT_EQ(std::string(*h + 30000, 5000), std::string(5000, 's'));
    // The bytes on either side of the range 30000 to 34999 are still zero.
    EXPECT_EQ((*h)[29999], 0);
    EXPECT_EQ((*h)[35000], 0);
    EXPECT_STORAGE_CONSISTENT();
}

// Cursors and counts are 0 to 32767 and the bytes must lie inside the block; otherwise nothing is
// copied either way and the cursor stays where it was.
TEST_F(HandleItemsTest, StreamCopiesOutsideTheBlockCopyNothing)
{
    const std::string tenBytes = "0123456789";
    Handle ten = MakeArray(tenBytes);
    Handle empty = MxNewHandle(0);
    struct Case {
        const char* name;
        Handle h;
        int16_t cursor;
        int16_t count;
        bool copies;
    } cases[] = {
        {"null handle", nullptr, 0, 4, false},
        {"handle without a block", empty, 0, 4, false},
        {"negative cursor", ten, -1, 4, false},
        {"most negative cursor", ten, INT16_MIN, 4, false},
        {"negative count", ten, 0, -1, false},
        {"negative count from inside the block", ten, 5, -1, false},
        {"most negative count", ten, 2, INT16_MIN, false},
        {"range past the end", ten, 8, 3, false},
        {"cursor at the end", ten, 10, 1, false},
        {"range beyond a 16-bit cursor", ten, 32767, 32767, false},
        {"range ending at the end", ten, 6, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 8> outside;
        outside.fill('o');
        int16_t cursor = c.cursor;
        SetLastMemoryError(kStaleCode);
        PackHandle(c.h, &cursor, c.count, "abcdefgh");
        EXPECT_EQ(cursor, c.copies ? c.cursor + c.count : c.cursor);
        EXPECT_EQ(Content(ten), c.copies ? std::string("012345abcd") : tenBytes);
        cursor = c.cursor;
        UnpackHandle(c.h, &cursor, c.count, outside.data());
        EXPECT_EQ(cursor, c.copies ? c.cursor + c.count : c.cursor);
        EXPECT_EQ(std::string(outside.data(), 4), c.copies ? "abcd" : "oooo");
        EXPECT_EQ(std::string(outside.data() + 4, 4), "oooo");
        EXPECT_EQ(GetLastMemoryError(), kStaleCode);
        EXPECT_EQ(*empty, nullptr);
        std::memcpy(*ten, tenBytes.data(), tenBytes.size());
    }
    EXPECT_STORAGE_CONSISTENT();
}

TEST(ByteUtilitiesTest, BlockMoveHandlesOverlapInBothDirections)
{
    std::array<uint8_t, 10> up{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The destination is one byte above the source. Copying byte by byte from the front would
    // overwrite each byte before it was read and fill the array with 0.
    MxBlockMove(up.data(), up.data() + 1, 9);
    EXPECT_EQ(up, (std::array<uint8_t, 10>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    std::array<uint8_t, 10> down{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The opposite overlap, where copying from the back would spread the 9 downwards instead.
    MxBlockMove(down.data() + 1, down.data(), 9);
    EXPECT_EQ(down, (std::array<uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}));

    std::array<uint8_t, 4> apart{};
    MxBlockMove(up.data(), apart.data(), 4);
    EXPECT_EQ(apart, (std::array<uint8_t, 4>{0, 0, 1, 2}));
    MxBlockMove(down.data(), apart.data(), 0);
    MxBlockMove(nullptr, nullptr, 0); // a count of 0 reads and writes nothing
    EXPECT_EQ(apart, (std::array<uint8_t, 4>{0, 0, 1, 2}));
}

TEST(ByteUtilitiesTest, FillMemSetsExactlyCountBytes)
{
    std::array<uint8_t, 8> bytes;
    bytes.fill(0x11);
    // The count comes before the value. Five bytes from offset 1 are set, and the 0x11 bytes at
    // offsets 0, 6 and 7 show that neither edge is crossed.
    FillMem(bytes.data() + 1, 5, 0xFF);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11}));
    FillMem(bytes.data(), 0, 0x22);
    // A count of 0 makes even a null pointer acceptable.
    FillMem(nullptr, 0, 0x22);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11}));
}

} // namespace
} // namespace Memory
