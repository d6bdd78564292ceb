// Tests of the zero fill of new HeapZone blocks, which the handle operations do after ModuleLock is
// released: a block carved from a region that an earlier zone left full of old bytes is zero when
// the call returns, for creation, for a first block and for a move; a purgeable record has its
// block zeroed under the lock; and the allocation is still counted and failed as before.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <halyard/testing/CoreTestHooks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;

constexpr unsigned char kOldByte = 0xEE;

// Calls `onUnlocking` on the test thread just before each release of ModuleLock.
class UnlockProbe : public halyard::testing::LockEvents {
public:
    UnlockProbe() { halyard::testing::SetLockEvents(this); }
    ~UnlockProbe() override { halyard::testing::SetLockEvents(nullptr); }
    UnlockProbe(const UnlockProbe&) = delete;
    UnlockProbe& operator=(const UnlockProbe&) = delete;

    void OnLocked(const halyard::threads::RecursiveMutex&, const char*) override {}
    void OnUnlocking(const halyard::threads::RecursiveMutex& mutex) override
    {
        if (&mutex == &ModuleLock && onUnlocking) {
            onUnlocking();
        }
    }

    std::function<void()> onUnlocking;
};

class FreshBlockTest : public StorageTest {
protected:
    // Fills `zones` whole HeapZones with old bytes and disposes of everything, so that their
    // heaps' regions go back to the region cache dirty; the next zones are made from them.
    void LeaveDirtyRegions(uint32_t zones)
    {
        dirtyHeaps_.clear();
        std::vector<Handle> handles;
        while (true) {
            Handle h = MxNewHandle(kSmallHandleLimit);
            ASSERT_NE(h, nullptr);
            std::memset(*h, kOldByte, kSmallHandleLimit);
            handles.push_back(h);
            if (std::find(dirtyHeaps_.begin(), dirtyHeaps_.end(), RecordOf(h)->zone->heap) == dirtyHeaps_.end()) {
                if (dirtyHeaps_.size() == zones) {
                    break; // the first block of one zone too many: that zone is not dirty enough
                }
                dirtyHeaps_.push_back(RecordOf(h)->zone->heap);
            }
        }
        // Newest first, so that the first zone's region, the dirtiest, is cached last and taken
        // first by the next zone.
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
            MxDisposeHandle(*it);
        }
        ASSERT_EQ(ZoneList, nullptr);
    }

    bool IsDirtyRegion(Platform::HeapHandle heap) const
    {
        return std::find(dirtyHeaps_.begin(), dirtyHeaps_.end(), heap) != dirtyHeaps_.end();
    }

private:
    std::vector<Platform::HeapHandle> dirtyHeaps_;
};

enum class Make {
    New,        // MxNewHandle(size)
    NewClear,   // MxNewHandleClear(size)
    FirstBlock, // MxNewHandle(0), then MxSetHandleSize(h, size)
    Moved,      // a 1-byte handle whose in-place resize to `size` is refused twice: it moves
};

struct Case {
    const char* name;
    Make make;
    bool purgeable; // the record carries kHandlePurgeable when it gets its block
};

constexpr Case kCases[] = {
    {"MxNewHandle", Make::New, false},
    {"MxNewHandleClear", Make::NewClear, false},
    {"first block of an empty handle", Make::FirstBlock, false},
    {"first block of an empty purgeable handle", Make::FirstBlock, true},
    {"move to a new block", Make::Moved, false},
    {"move of a purgeable handle to a new block", Make::Moved, true},
};

constexpr uint32_t kSizes[] = {1, 16, kSmallHandleLimit};

// The handle the case makes, with its first byte 0x77 when it was kept through a move. Counts the
// HeapAllocate calls of the step that places the block in `allocations`.
Handle MakeCase(const Case& c, uint32_t size, uint64_t& allocations)
{
    const uint64_t before = PlatformCallCount(PlatformCall::HeapAllocate);
    Handle h = nullptr;
    switch (c.make) {
    case Make::New:
        h = MxNewHandle(size);
        break;
    case Make::NewClear:
        h = MxNewHandleClear(size);
        break;
    case Make::FirstBlock:
        h = MxNewHandle(0);
        StoreFlags(RecordOf(h), c.purgeable ? kHandlePurgeable : 0);
        allocations = PlatformCallCount(PlatformCall::HeapAllocate);
        EXPECT_EQ(MxSetHandleSize(h, size), 0);
        allocations = PlatformCallCount(PlatformCall::HeapAllocate) - allocations;
        return h;
    case Make::Moved: {
        h = MxNewHandle(1);
        **h = 0x77;
        StoreFlags(RecordOf(h), c.purgeable ? kHandlePurgeable : 0);
        char* const old = *h;
        allocations = PlatformCallCount(PlatformCall::HeapAllocate);
        FailPlatformCall(PlatformCall::HeapReAllocate, 0, 2);
        EXPECT_EQ(MxSetHandleSize(h, size), 0);
        allocations = PlatformCallCount(PlatformCall::HeapAllocate) - allocations;
        EXPECT_NE(*h, old) << "the block moved";
        return h;
    }
    }
    allocations = PlatformCallCount(PlatformCall::HeapAllocate) - before;
    return h;
}

TEST_F(FreshBlockTest, ABlockFromADirtyRegionIsZeroWhenTheCallReturns)
{
    for (const Case& c : kCases) {
        for (const uint32_t size : kSizes) {
            SCOPED_TRACE(testing::Message() << c.name << ", size " << size);
            ResetStorage();
            LeaveDirtyRegions(1);
            uint64_t allocations = 0;
            Handle h = MakeCase(c, size, allocations);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(MxGetHandleSize(h), size);
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            ASSERT_TRUE(IsDirtyRegion(RecordOf(h)->zone->heap)) << "the zone reuses a dirty region";
            const uint32_t kept = c.make == Make::Moved ? 1u : 0u;
            if (kept != 0) {
                EXPECT_EQ(static_cast<unsigned char>(**h), 0x77u) << "the kept byte moved with the block";
            }
            EXPECT_EQ(NonZeroBytes(*h, kept, size - kept), 0u);
            // One HeapAllocate for the block, and for the block that makes the first zone the zone
            // header's before it: the call that leaves the fill to its caller is counted as the one
            // it replaces.
            const uint64_t expectedAllocations = c.make == Make::Moved ? 1u : 2u;
            EXPECT_EQ(allocations, expectedAllocations);
            EXPECT_EQ((LoadFlags(RecordOf(h)) & kHandlePurgeable) != 0, c.purgeable);
            EXPECT_STORAGE_CONSISTENT();
        }
    }
}

TEST_F(FreshBlockTest, AnInsertionThatMovesIntoADirtyBlockLeavesExactlyTheItems)
{
    // The insertion leaves the new block's added bytes unfilled, since the shift and the item cover
    // them all; no old byte may show through, whatever the index. Two items of 4 bytes and 2 spare
    // bytes, whose resize to 12 is refused in place and so moves into a dirty block.
    struct Row {
        int32_t index;
        const char* expected;
    } rows[] = {{0, "XXXXPPPPQQQQ"}, {1, "PPPPXXXXQQQQ"}, {-1, "PPPPQQQQXXXX"}, {7, "PPPPQQQQXXXX"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "index " << row.index);
        ResetStorage();
        LeaveDirtyRegions(1);
        Handle array = MxNewHandle(10);
        ASSERT_NE(array, nullptr);
        std::memcpy(*array, "PPPPQQQQss", 10);
        char* const old = *array;
        FailPlatformCall(PlatformCall::HeapReAllocate, 0, 2);
        InsertHandItem(row.index, array, 4, "XXXX");
        ASSERT_EQ(MxGetHandleSize(array), 12u);
        EXPECT_NE(*array, old) << "the block moved";
        EXPECT_TRUE(IsDirtyRegion(RecordOf(array)->zone->heap));
        EXPECT_EQ(std::string(*array, 12), row.expected);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
    }
}

TEST_F(FreshBlockTest, MxNewHandleZeroesItsBlockOnlyAfterTheLockIsReleased)
{
    // The record handed out next is the one disposed of last, so the probe finds the new block
    // while the lock is still held: its old bytes are still there, and gone when the call returns.
#if defined(_WIN32)
    GTEST_SKIP() << "the system heap zero-fills inside its allocation call, under the lock";
#endif
    LeaveDirtyRegions(1);
    Handle next = MxNewHandle(0);
    MxDisposeHandle(next);
    uint32_t oldBytesAtUnlock = 0;
    {
        UnlockProbe probe;
        probe.onUnlocking = [&] {
            if (*next != nullptr) {
                oldBytesAtUnlock = NonZeroBytes(*next, 0, RecordOf(next)->size);
            }
        };
        ASSERT_EQ(MxNewHandle(kSmallHandleLimit), next);
    }
    EXPECT_GT(oldBytesAtUnlock, 0u) << "the zero fill ran under the lock";
    EXPECT_EQ(NonZeroBytes(*next, 0, kSmallHandleLimit), 0u);
}

TEST_F(FreshBlockTest, MxSetHandleSizeZeroesANewBlockAfterTheLockUnlessItsRecordIsPurgeable)
{
    // A first block or a moved one keeps its old bytes until the lock is released, and is zero
    // when the call returns; a purgeable record's block, which a purge on another thread could
    // take once the lock is released, is zeroed under the lock.
#if defined(_WIN32)
    GTEST_SKIP() << "the system heap zero-fills inside its allocation call, under the lock";
#endif
    struct Row {
        const char* name;
        bool moved; // a 1-byte block refused twice in place, else the first block of an empty handle
        bool purgeable;
    } rows[] = {
        {"first block", false, false},
        {"first block of a purgeable handle", false, true},
        {"move", true, false},
        {"move of a purgeable handle", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetStorage();
        LeaveDirtyRegions(1);
        Handle h = MxNewHandle(row.moved ? 1 : 0);
        ASSERT_NE(h, nullptr);
        const uint32_t kept = row.moved ? 1u : 0u;
        if (row.moved) {
            **h = 0x77;
            FailPlatformCall(PlatformCall::HeapReAllocate, 0, 2);
        }
        StoreFlags(RecordOf(h), row.purgeable ? kHandlePurgeable : 0);
        char* const old = *h;
        uint32_t oldBytesAtUnlock = 0;
        {
            UnlockProbe probe;
            probe.onUnlocking = [&] {
                if (*h != nullptr && *h != old) {
                    oldBytesAtUnlock = NonZeroBytes(*h, kept, RecordOf(h)->size);
                }
            };
            ASSERT_EQ(MxSetHandleSize(h, kSmallHandleLimit), 0);
        }
        ASSERT_NE(*h, old);
        ASSERT_TRUE(IsDirtyRegion(RecordOf(h)->zone->heap)) << "the block lies in a dirty region";
        if (row.purgeable) {
            EXPECT_EQ(oldBytesAtUnlock, 0u) << "the zero fill ran under the lock";
        } else {
            EXPECT_GT(oldBytesAtUnlock, 0u) << "the zero fill ran after the lock";
        }
        EXPECT_EQ(NonZeroBytes(*h, kept, kSmallHandleLimit), 0u);
        if (row.moved) {
            EXPECT_EQ(static_cast<unsigned char>(**h), 0x77u);
        }
        StoreFlags(RecordOf(h), 0);
        EXPECT_STORAGE_CONSISTENT();
    }
}

TEST_F(FreshBlockTest, AFailedAllocationInADirtyRegionFailsAsBefore)
{
    // A refusal of the first attempt in a live zone is followed by the purge and a second attempt,
    // which succeeds; a refusal of both makes a new zone. Either way the block is zero.
    struct Row {
        const char* name;
        uint32_t failures;
        bool newZone;
        uint64_t allocations; // HeapAllocate calls of the creation
    } rows[] = {
        {"first attempt refused", 1, false, 2},
        {"both attempts refused", 2, true, 4}, // the two refused, the new zone's header and block
    };
    for (const Row& row : rows) {
        for (const uint32_t size : kSizes) {
            SCOPED_TRACE(testing::Message() << row.name << ", size " << size);
            ResetStorage();
            LeaveDirtyRegions(2);
            Handle keeper = MxNewHandle(16);
            Zone* const first = RecordOf(keeper)->zone;
            const uint64_t before = PlatformCallCount(PlatformCall::HeapAllocate);
            FailPlatformCall(PlatformCall::HeapAllocate, 0, row.failures);
            Handle h = MxNewHandle(size);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(PlatformCallCount(PlatformCall::HeapAllocate) - before, row.allocations);
            EXPECT_EQ(RecordOf(h)->zone != first, row.newZone);
            EXPECT_TRUE(IsDirtyRegion(RecordOf(h)->zone->heap));
            EXPECT_EQ(NonZeroBytes(*h, 0, size), 0u);
            EXPECT_STORAGE_CONSISTENT();
        }
    }
    // With the header of a new zone refused too, the creation fails as before and clears nothing.
    ResetStorage();
    LeaveDirtyRegions(1);
    Handle keeper = MxNewHandle(16);
    ASSERT_NE(keeper, nullptr);
    FailPlatformCall(PlatformCall::HeapAllocate, 0, 3);
    SetLastMemoryError(kErrNone);
    EXPECT_EQ(MxNewHandle(kSmallHandleLimit), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
}

} // namespace
} // namespace Memory
