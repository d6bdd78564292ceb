// What a careless or hostile caller can do to the library through its exports, and what it must
// not be able to break: items taken from the handle's own data, and retries whose purge meets the
// very handle being resized.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;
using Platform::ClearPlatformFaults;

constexpr PlatformCall kNoCall = PlatformCall::Count;

class CallerMistakesTest : public Testing::StorageTest {};

std::vector<char> Bytes(Handle h) { return std::vector<char>(*h, *h + MxGetHandleSize(h)); }

// An item read from the handle's own data is the item as it stood at the call, whatever the
// insertion does to the array: the resize may move the block (freeing the old one) and the shift
// moves the bytes the item was read from.
TEST_F(CallerMistakesTest, ItemTakenFromTheHandleItselfIsInsertedAsItWasAtTheCall)
{
    struct Case {
        const char* name;
        int16_t itemSize;
        uint32_t oldSize;    // a whole number of items, perhaps with spare bytes after them
        int32_t index;
        uint32_t itemOffset; // where the item starts in the handle's data
        PlatformCall failing; // refused twice, so the block moves instead of growing in place
    };
    const Case cases[] = {
        // clang-format off
        {"the last item to the front",             4, 12, 0, 8, kNoCall},
        {"an item into its own place",             4, 12, 1, 4, kNoCall},
        {"an item straddling two items",           4, 12, 0, 2, kNoCall},
        {"an item reaching into the spare bytes",  4, 10, 0, 6, kNoCall},
        {"an item ending in the spare bytes",      4, 10, -1, 6, kNoCall},
        {"an appended copy of the first item",     4, 12, -1, 0, kNoCall},
        {"a large item to the front",            300, 1500, 0, 1200, kNoCall},
        {"a large item into the middle",         300, 1500, 2, 300, kNoCall},
        {"the largest item, in global memory", 32767, 65534, 0, 32767, kNoCall},
        {"from a HeapZone block that moves",     100, 2000, 5, 1900, PlatformCall::HeapReAllocate},
        {"appended from a HeapZone block that moves", 100, 2000, -1, 50, PlatformCall::HeapReAllocate},
        {"from a global block that moves",      1000, 9000, 0, 8000, PlatformCall::MovableReAllocate},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetStorage();
        Handle h = MxNewHandle(c.oldSize);
        ASSERT_NE(h, nullptr);
        WritePattern(*h, c.oldSize);
        const std::vector<char> before = Bytes(h);
        const auto s = static_cast<uint32_t>(c.itemSize);
        const uint32_t n = c.oldSize / s;
        const uint32_t at = c.index == -1 ? n : static_cast<uint32_t>(c.index);
        const char* old = before.data();
        std::vector<char> expected(old, old + at * s);
        expected.insert(expected.end(), old + c.itemOffset, old + c.itemOffset + s);
        expected.insert(expected.end(), old + at * s, old + n * s);

        const char* oldBlock = *h;
        if (c.failing != kNoCall) {
            FailPlatformCall(c.failing, 0, 2);
        }
        SetLastMemoryError(kStaleCode);
        InsertHandItem(c.index, h, c.itemSize, *h + c.itemOffset);
        ClearPlatformFaults();
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        if (c.failing != kNoCall) {
            EXPECT_NE(*h, oldBlock) << "the block was meant to move";
        }
        EXPECT_EQ(Bytes(h), expected);
        MxDisposeHandle(h);
        EXPECT_STORAGE_CONSISTENT();
    }
}

// A resize that is refused (or whose global object cannot be locked) purges the zone and tries
// again. The handle being resized may itself be purgeable; the purge must pass over it, both before
// the retry (its block is the one being resized) and after a global object moved (the record still
// names the freed storage). Each case leaves the handle resized with its bytes, or, when the lock
// fails twice, empty, and storage consistent.
TEST_F(CallerMistakesTest, PurgeBetweenTwoAttemptsPassesOverTheHandleBeingResized)
{
    struct Fault {
        PlatformCall call;
        uint32_t failures;
    };
    struct Case {
        const char* name;
        uint32_t oldSize;
        uint32_t newSize;
        Fault first;
        Fault second;
        int16_t result;
        bool inGlobalAfter;
    };
    const Case cases[] = {
        // clang-format off
        {"global object moved, lock refused once",  10000, 1u << 20, {PlatformCall::MovableLock, 1}, {kNoCall, 0}, 0, true},
        {"global object moved, lock refused twice", 10000, 1u << 20, {PlatformCall::MovableLock, 2}, {kNoCall, 0}, 1, true},
        {"global resize refused once",              10000, 20000, {PlatformCall::MovableReAllocate, 1}, {kNoCall, 0}, 0, true},
        {"global resize refused twice, then the new global block once", 10000, 20000,
         {PlatformCall::MovableReAllocate, 2}, {PlatformCall::MovableAllocate, 1}, 0, true},
        {"heap growth refused once",                  100, 300, {PlatformCall::HeapReAllocate, 1}, {kNoCall, 0}, 0, false},
        {"heap shrink: the own zone refuses the new block once", 100, 50,
         {PlatformCall::HeapAllocate, 1}, {kNoCall, 0}, 0, false},
        {"heap growth refused twice, then the own zone once", 100, 300,
         {PlatformCall::HeapReAllocate, 2}, {PlatformCall::HeapAllocate, 1}, 0, false},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetStorage();
        Handle h = MxNewHandle(c.oldSize);
        ASSERT_NE(h, nullptr);
        // A neighbour in the same zone keeps the zone alive and the old storage from merging unseen.
        Handle neighbour = MxNewHandle(c.oldSize);
        WritePattern(*h, c.oldSize);
        const auto flags = static_cast<uint16_t>(kHandlePurgeable | 0x0100);
        StoreFlags(RecordOf(h), flags);
        for (const Fault& f : {c.first, c.second}) {
            if (f.call != kNoCall) {
                FailPlatformCall(f.call, 0, f.failures);
            }
        }
        SetLastMemoryError(kStaleCode);
        EXPECT_EQ(MxSetHandleSize(h, c.newSize), c.result);
        ClearPlatformFaults();
        EXPECT_EQ(GetLastMemoryError(), c.result == 0 ? kErrNone : kErrMemFull);
        ASSERT_STORAGE_CONSISTENT();
        EXPECT_EQ(LoadFlags(RecordOf(h)), flags) << "the flags are as they were";
        if (c.result == 0) {
            ASSERT_NE(*h, nullptr);
            EXPECT_EQ(MxGetHandleSize(h), c.newSize);
            EXPECT_EQ(PatternMismatches(*h, std::min(c.oldSize, c.newSize)), 0u);
            EXPECT_EQ(RecordOf(h)->zone == &GlobalMemoryZone, c.inGlobalAfter);
        } else {
            EXPECT_EQ(*h, nullptr);
            EXPECT_EQ(MxGetHandleSize(h), 0u);
        }
        // The neighbour's global block, and the handle's own unless it was lost.
        const int globalBlocks = !c.inGlobalAfter ? 0 : c.result == 0 ? 2 : 1;
        EXPECT_EQ(GlobalMemoryZone.blockCount, globalBlocks);
        MxDisposeHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        MxDisposeHandle(neighbour);
        EXPECT_STORAGE_CONSISTENT();
    }
}

} // namespace
} // namespace Memory
