// Tests of MxSetHandleSize and MxReallocateHandle: every outcome of a resize (stays empty, first
// block, emptied, resized within its zone, moved to a HeapZone or to global memory) with the zone it
// ends in, the bytes it keeps and the zeros it promises, then every failure row.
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

// Allocation calls made so far: a new block for a handle costs at least one of them, a resize
// within the block's own zone none.
uint64_t AllocationCalls()
{
    return PlatformCallCount(PlatformCall::HeapAllocate) + PlatformCallCount(PlatformCall::MovableAllocate);
}

bool IsOnList(const HandleRecord* head, const HandleRecord* record)
{
    for (const HandleRecord* r = head; r != nullptr; r = r->next) {
        if (r == record) {
            return true;
        }
    }
    return false;
}

enum class Before {
    None,      // a null handle
    Empty,     // MxNewHandle(0)
    Heap,      // a block of oldSize bytes in a HeapZone
    HeapTight, // the same, in a zone filled until only kTightAvailable bytes of budget are left
    HeapGrown, // a HeapZone block of 8000 bytes grown in place to oldSize (above 8192)
    Global,    // a block of oldSize bytes in global memory
};

enum class Ends {
    Empty,         // no block, parked on the GlobalMemoryZone
    SameHeapZone,  // a block in the reference zone (the handle's zone before, else the keeper's)
    OtherHeapZone, // a block in a HeapZone other than the reference zone
    Global,        // a block in global memory
};

enum class Path {
    Nothing,  // nothing allocated or released
    InZone,   // resized within the block's own zone: no allocation
    NewBlock, // a new block was taken (first block, or a move)
    Released, // the block was released
};

constexpr uint32_t kTightAvailable = 150;

struct Subject {
    Handle h = nullptr;
    Zone* reference = nullptr; // the zone a same-zone outcome refers to
};

class HandleResizingTest : public Testing::StorageTest {
protected:
    // Adds filler handles to `zone` until its budget left is exactly `available` bytes. The big
    // fillers are multiples of 16, which the heap stores in exactly what the zone charges for them,
    // so the heap keeps room for everything the budget admits.
    void FillZoneTo(Zone* zone, uint32_t available)
    {
        while (zone->available > available + 2 * (kSmallHandleLimit + kBlockOverhead)) {
            Handle filler = MxNewHandle(kSmallHandleLimit);
            ASSERT_NE(filler, nullptr);
            ASSERT_EQ(RecordOf(filler)->zone, zone);
        }
        while (zone->available > available + kSmallHandleLimit + kBlockOverhead) {
            Handle filler = MxNewHandle(4096);
            ASSERT_NE(filler, nullptr);
            ASSERT_EQ(RecordOf(filler)->zone, zone);
        }
        const uint32_t last = zone->available - available - kBlockOverhead;
        Handle filler = MxNewHandle(last);
        ASSERT_NE(filler, nullptr);
        ASSERT_EQ(RecordOf(filler)->zone, zone);
        ASSERT_EQ(zone->available, available);
    }

    // Builds the handle of a case, filled with the pattern. With `keeper`, the handle's zone (or,
    // for an empty or global handle, a zone of its own) also holds another handle, and a freed block
    // of `dirtySize` bytes full of 0xEE is left in it for a new block to reuse.
    Subject Make(Before before, uint32_t oldSize, bool keeper, uint32_t dirtySize)
    {
        Subject s;
        switch (before) {
        case Before::None:
            return s;
        case Before::Empty:
            s.h = MxNewHandle(0);
            break;
        case Before::Heap:
        case Before::HeapTight:
        case Before::Global:
            s.h = MxNewHandle(oldSize);
            break;
        case Before::HeapGrown:
            s.h = MxNewHandle(8000);
            EXPECT_EQ(MxSetHandleSize(s.h, oldSize), 0);
            EXPECT_NE(RecordOf(s.h)->zone->heap, nullptr) << "grown in place past 8192";
            break;
        }
        EXPECT_NE(s.h, nullptr);
        if (oldSize != 0 && before != Before::Empty) {
            for (uint32_t i = 0; i < oldSize; ++i) {
                (*s.h)[i] = static_cast<char>(PatternByte(i));
            }
        }
        const bool inHeapZone = *s.h != nullptr && RecordOf(s.h)->zone->heap != nullptr;
        if (inHeapZone) {
            s.reference = RecordOf(s.h)->zone;
        }
        if (keeper) {
            Handle k = MxNewHandle(16);
            if (s.reference == nullptr) {
                s.reference = RecordOf(k)->zone;
            }
            EXPECT_EQ(RecordOf(k)->zone, s.reference);
            if (dirtySize != 0 && dirtySize <= kSmallHandleLimit) {
                Handle dirty = MxNewHandle(dirtySize);
                EXPECT_EQ(RecordOf(dirty)->zone, s.reference);
                std::memset(*dirty, 0xEE, dirtySize);
                MxDisposeHandle(dirty);
            }
        }
        if (before == Before::HeapTight) {
            FillZoneTo(s.reference, kTightAvailable);
        }
        return s;
    }
};

using ResizeFunction = int16_t (*)(Handle, uint32_t);

struct ResizeCase {
    const char* name;
    Before before;
    uint32_t oldSize;
    bool keeper; // another block in the reference zone, so it outlives the handle's block
    bool locked;
    uint32_t newSize;
    PlatformCall failingCall; // planned to fail `failures` times before the resize
    uint32_t failures;
    Ends ends;
    Path path;
    std::size_t zonesAfter;
    bool zerosPastOldSize; // bytes beyond the old size are promised zero
};

constexpr PlatformCall kNoCall = PlatformCall::Count;

// Where a resize leaves a handle, by the state before the call and the new size.
const ResizeCase kResizeCases[] = {
    // clang-format off
    {"empty to 0 stays empty",                    Before::Empty, 0, false, false, 0, kNoCall, 0, Ends::Empty, Path::Nothing, 0, false},
    {"empty to 100 takes a zeroed HeapZone block", Before::Empty, 0, true, false, 100, kNoCall, 0, Ends::SameHeapZone, Path::NewBlock, 1, true},
    {"empty to 8192 creates a HeapZone",          Before::Empty, 0, false, false, 8192, kNoCall, 0, Ends::OtherHeapZone, Path::NewBlock, 1, true},
    {"empty to 8193 goes to global memory",       Before::Empty, 0, false, false, 8193, kNoCall, 0, Ends::Global, Path::NewBlock, 0, false},
    {"empty, locked, to 100 stays locked",        Before::Empty, 0, false, true, 100, kNoCall, 0, Ends::OtherHeapZone, Path::NewBlock, 1, true},

    {"heap to 0, last block, destroys the zone",  Before::Heap, 100, false, false, 0, kNoCall, 0, Ends::Empty, Path::Released, 0, false},
    {"heap to 0 keeps a zone with other blocks",  Before::Heap, 100, true, false, 0, kNoCall, 0, Ends::Empty, Path::Released, 1, false},
    {"heap, locked, to 0 stays locked",           Before::Heap, 100, false, true, 0, kNoCall, 0, Ends::Empty, Path::Released, 0, false},
    {"heap to its own size, in the zone",         Before::Heap, 100, false, false, 100, kNoCall, 0, Ends::SameHeapZone, Path::InZone, 1, false},
    {"heap grows by 200 in the zone",             Before::Heap, 100, false, false, 300, kNoCall, 0, Ends::SameHeapZone, Path::InZone, 1, false},
    {"heap grows by exactly 8192 in the zone",    Before::Heap, 100, false, false, 8292, kNoCall, 0, Ends::SameHeapZone, Path::InZone, 1, false},
    {"heap grows past 8192 bytes in the zone",    Before::Heap, 8000, false, false, 9000, kNoCall, 0, Ends::SameHeapZone, Path::InZone, 1, false},
    {"heap growth of 8193 moves to global",       Before::Heap, 100, false, false, 8293, kNoCall, 0, Ends::Global, Path::NewBlock, 0, false},
    {"heap, locked, growth of 8900 moves",        Before::Heap, 100, false, true, 9000, kNoCall, 0, Ends::Global, Path::NewBlock, 0, false},
    {"heap growth above the budget left moves",   Before::HeapTight, 100, false, false, 300, kNoCall, 0, Ends::OtherHeapZone, Path::NewBlock, 2, true},
    {"heap shrink moves within the zone",         Before::Heap, 100, true, false, 50, kNoCall, 0, Ends::SameHeapZone, Path::NewBlock, 1, false},
    {"heap shrink of the only block moves too",   Before::Heap, 100, false, false, 1, kNoCall, 0, Ends::SameHeapZone, Path::NewBlock, 1, false},
    {"grown heap shrink above 8192 goes global",  Before::HeapGrown, 9000, false, false, 8500, kNoCall, 0, Ends::Global, Path::NewBlock, 0, false},
    {"grown heap shrink to 8192 stays heap",      Before::HeapGrown, 9000, false, false, 8192, kNoCall, 0, Ends::SameHeapZone, Path::NewBlock, 1, false},
    {"grown heap grows again in the zone",        Before::HeapGrown, 9000, false, false, 9500, kNoCall, 0, Ends::SameHeapZone, Path::InZone, 1, false},
    {"heap refused twice by its heap moves",      Before::Heap, 100, true, false, 300, PlatformCall::HeapReAllocate, 2, Ends::SameHeapZone, Path::NewBlock, 1, true},
    {"heap refused once by its heap retries",     Before::Heap, 100, false, false, 300, PlatformCall::HeapReAllocate, 1, Ends::SameHeapZone, Path::InZone, 1, false},

    {"global to 0 empties",                       Before::Global, 10000, false, false, 0, kNoCall, 0, Ends::Empty, Path::Released, 0, false},
    {"global to its own size",                    Before::Global, 10000, false, false, 10000, kNoCall, 0, Ends::Global, Path::InZone, 0, false},
    {"global grows in global memory",             Before::Global, 10000, false, false, 20000, kNoCall, 0, Ends::Global, Path::InZone, 0, false},
    {"global shrinks to 8192 and stays",          Before::Global, 10000, false, false, 8192, kNoCall, 0, Ends::Global, Path::InZone, 0, false},
    {"global shrinks to 100 and stays",           Before::Global, 10000, false, false, 100, kNoCall, 0, Ends::Global, Path::InZone, 0, false},
    {"global, locked, grows and stays locked",    Before::Global, 10000, false, true, 20000, kNoCall, 0, Ends::Global, Path::InZone, 0, false},
    {"global refused once retries",               Before::Global, 10000, false, false, 20000, PlatformCall::MovableReAllocate, 1, Ends::Global, Path::InZone, 0, false},
    {"global refused twice moves to global",      Before::Global, 10000, false, false, 20000, PlatformCall::MovableReAllocate, 2, Ends::Global, Path::NewBlock, 0, false},
    {"global refused twice moves to a HeapZone",  Before::Global, 10000, true, false, 100, PlatformCall::MovableReAllocate, 2, Ends::SameHeapZone, Path::NewBlock, 1, false},
    // clang-format on
};

TEST_F(HandleResizingTest, EveryOutcomeOfAResize)
{
    const struct {
        const char* name;
        ResizeFunction resize;
    } functions[] = {{"MxSetHandleSize", &MxSetHandleSize}, {"MxReallocateHandle", &MxReallocateHandle}};
    for (const auto& function : functions) {
        for (const ResizeCase& c : kResizeCases) {
            SCOPED_TRACE(std::string(function.name) + ": " + c.name);
            Testing::ResetStorage();
            Subject s = Make(c.before, c.oldSize, c.keeper, c.newSize);
            ASSERT_NE(s.h, nullptr);
            if (c.locked) {
                MxHLock(s.h);
            }
            HandleRecord* r = RecordOf(s.h);
            const char* oldData = *s.h;
            const uint16_t flagsBefore = LoadFlags(r);
            const uint64_t allocationsBefore = AllocationCalls();
            if (c.failures != 0) {
                FailPlatformCall(c.failingCall, 0, c.failures);
            }

            SetLastMemoryError(kStaleCode);
            ASSERT_EQ(function.resize(s.h, c.newSize), 0);
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_EQ(MxGetHandleSize(s.h), c.newSize);
            EXPECT_EQ(LoadFlags(r), flagsBefore) << "a resize neither reads nor changes the flags";

            switch (c.ends) {
            case Ends::Empty:
                EXPECT_EQ(*s.h, nullptr);
                EXPECT_EQ(r->zone, &GlobalMemoryZone);
                EXPECT_TRUE(IsOnList(GlobalMemoryZone.handles, r));
                break;
            case Ends::SameHeapZone:
                ASSERT_NE(s.reference, nullptr);
                EXPECT_EQ(r->zone, s.reference);
                break;
            case Ends::OtherHeapZone:
                EXPECT_NE(r->zone->heap, nullptr);
                EXPECT_NE(r->zone, s.reference);
                break;
            case Ends::Global:
                EXPECT_EQ(r->zone, &GlobalMemoryZone);
                EXPECT_NE(*s.h, nullptr);
                break;
            }
            if (c.ends != Ends::Empty) {
                ASSERT_NE(*s.h, nullptr);
                EXPECT_TRUE(IsOnList(r->zone->handles, r));
            }

            const uint64_t allocations = AllocationCalls() - allocationsBefore;
            switch (c.path) {
            case Path::Nothing:
            case Path::Released:
            case Path::InZone:
                EXPECT_EQ(allocations, 0u) << "no new block is taken";
                break;
            case Path::NewBlock:
                EXPECT_GT(allocations, 0u);
                if (oldData != nullptr) {
                    EXPECT_NE(*s.h, oldData) << "a moved handle has a new block";
                }
                break;
            }

            if (*s.h != nullptr) {
                const uint32_t kept = std::min(c.oldSize, c.newSize);
                EXPECT_EQ(PatternMismatches(*s.h, kept), 0u) << "the first " << kept << " bytes are kept";
                if (c.zerosPastOldSize) {
                    EXPECT_EQ(NonZeroBytes(*s.h, c.oldSize, c.newSize), 0u);
                }
                std::memset(*s.h, 0x77, c.newSize); // every byte of the new size is writable
            }
            EXPECT_EQ(Testing::CountStorage().heapZones, c.zonesAfter);
            EXPECT_STORAGE_CONSISTENT();

            MxDisposeHandle(s.h);
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_EQ(FreeRecordList, r);
            EXPECT_STORAGE_CONSISTENT();
        }
    }
}

struct Fault {
    PlatformCall call;
    uint32_t failures;
};

enum class After {
    Unchanged, // result 1: same *h, size, zone and contents
    Resized,   // result 0 with the new size and the kept bytes
    Emptied,   // result 0 and no block
};

struct ResizeFailureCase {
    const char* name;
    Before before;
    uint32_t oldSize;
    bool keeper;
    uint32_t newSize;
    std::vector<Fault> faults;
    int16_t result;
    int32_t code;
    After after;
};

TEST_F(HandleResizingTest, EveryFailureOfAResize)
{
    // clang-format off
    const ResizeFailureCase cases[] = {
        {"null handle", Before::None, 0, false, 100, {}, 1, kErrBlock, After::Unchanged},
        {"null handle to 0", Before::None, 0, false, 0, {}, 1, kErrBlock, After::Unchanged},
        {"empty, no HeapZone can be made", Before::Empty, 0, false, 100, {{PlatformCall::HeapCreate, 1}},
         1, kErrMemFull, After::Unchanged},
        {"empty, global memory refuses", Before::Empty, 0, false, 20000, {{PlatformCall::MovableAllocate, 2}},
         1, kErrMemFull, After::Unchanged},
        {"empty, global object cannot be locked", Before::Empty, 0, false, 20000,
         {{PlatformCall::MovableLock, 1}}, 1, kErrMemFull, After::Unchanged},
        {"heap shrink finds no block", Before::Heap, 100, false, 50, {{PlatformCall::HeapAllocate, 100}}, 1,
         kErrMemFull, After::Unchanged},
        {"heap growth refused in place, no block", Before::Heap, 100, true, 300,
         {{PlatformCall::HeapReAllocate, 2}, {PlatformCall::HeapAllocate, 100}}, 1, kErrMemFull,
         After::Unchanged},
        {"heap growth past 8192, no global block", Before::Heap, 100, false, 9000,
         {{PlatformCall::MovableAllocate, 2}}, 1, kErrMemFull, After::Unchanged},
        {"global resize refused, no global block", Before::Global, 10000, false, 20000,
         {{PlatformCall::MovableReAllocate, 2}, {PlatformCall::MovableAllocate, 2}}, 1, kErrMemFull,
         After::Unchanged},
        {"global resize refused, no HeapZone", Before::Global, 10000, false, 100,
         {{PlatformCall::MovableReAllocate, 2}, {PlatformCall::HeapCreate, 1}}, 1, kErrMemFull,
         After::Unchanged},
        {"old block not released after a move", Before::Heap, 100, true, 50, {{PlatformCall::HeapRelease, 1}},
         0, kErrNone, After::Resized},
        {"old block of a lone handle not released", Before::Heap, 100, false, 50,
         {{PlatformCall::HeapRelease, 1}}, 0, kErrNone, After::Resized},
        {"block not released on size 0", Before::Heap, 100, true, 0, {{PlatformCall::HeapRelease, 1}}, 0,
         kErrNone, After::Emptied},
        {"last block not released on size 0", Before::Heap, 100, false, 0, {{PlatformCall::HeapRelease, 1}}, 0,
         kErrNone, After::Emptied},
    };
    // clang-format on
    for (const ResizeFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ResetStorage();
        Subject s = Make(c.before, c.oldSize, c.keeper, 0);
        HandleRecord* r = RecordOf(s.h);
        const char* oldData = s.h == nullptr ? nullptr : *s.h;
        const Zone* oldZone = s.h == nullptr ? nullptr : r->zone;
        const Testing::StorageCounts before = Testing::CountStorage();
        for (const Fault& fault : c.faults) {
            FailPlatformCall(fault.call, 0, fault.failures);
        }

        SetLastMemoryError(kStaleCode);
        EXPECT_EQ(MxSetHandleSize(s.h, c.newSize), c.result);
        EXPECT_EQ(GetLastMemoryError(), c.code);
        Platform::ClearPlatformFaults();
        EXPECT_STORAGE_CONSISTENT();
        if (s.h == nullptr) {
            EXPECT_EQ(Testing::CountStorage().liveHandles, before.liveHandles);
            continue;
        }
        switch (c.after) {
        case After::Unchanged:
            EXPECT_EQ(*s.h, oldData);
            EXPECT_EQ(r->zone, oldZone);
            EXPECT_EQ(MxGetHandleSize(s.h), c.oldSize);
            EXPECT_TRUE(IsOnList(r->zone->handles, r));
            if (oldData != nullptr) {
                EXPECT_EQ(PatternMismatches(*s.h, c.oldSize), 0u);
            }
            break;
        case After::Resized:
            EXPECT_EQ(MxGetHandleSize(s.h), c.newSize);
            EXPECT_EQ(PatternMismatches(*s.h, std::min(c.oldSize, c.newSize)), 0u);
            break;
        case After::Emptied:
            EXPECT_EQ(*s.h, nullptr);
            EXPECT_EQ(r->zone, &GlobalMemoryZone);
            break;
        }
        // The handle is sound after the failure: it can still be resized and disposed of.
        EXPECT_EQ(MxSetHandleSize(s.h, 64), 0);
        MxDisposeHandle(s.h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        EXPECT_STORAGE_CONSISTENT();
    }
}

// A global block resized by its movable object may move even though the lock that follows fails,
// so the handle must never go on naming the storage it had before. One refused lock is retried;
// after two the object is given back and the handle is left empty, the call failing.
TEST_F(HandleResizingTest, GlobalResizeWhoseLockFailsNeverNamesTheOldStorage)
{
    constexpr uint32_t kOld = 10000;
    constexpr uint32_t kNew = 1u << 20; // far beyond the old storage, so the object moves
    struct Case {
        uint32_t lockFailures;
        int16_t result;
        int32_t code;
    } cases[] = {{1, 0, kErrNone}, {2, 1, kErrMemFull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lockFailures);
        Testing::ResetStorage();
        Subject s = Make(Before::Global, kOld, false, 0);
        // A neighbour keeps the old storage from merging into free memory unseen when it is given up.
        Handle neighbour = MxNewHandle(kOld);
        FailPlatformCall(PlatformCall::MovableLock, 0, c.lockFailures);
        SetLastMemoryError(kStaleCode);
        EXPECT_EQ(MxSetHandleSize(s.h, kNew), c.result);
        EXPECT_EQ(GetLastMemoryError(), c.code);
        ASSERT_STORAGE_CONSISTENT();
        if (c.result == 0) {
            ASSERT_NE(*s.h, nullptr);
            EXPECT_NE(Platform::PlatformMovableFromAddress(*s.h), nullptr) << "the block is a live global object";
            EXPECT_EQ(MxGetHandleSize(s.h), kNew);
            EXPECT_EQ(PatternMismatches(*s.h, kOld), 0u);
        } else {
            EXPECT_EQ(*s.h, nullptr);
            EXPECT_EQ(MxGetHandleSize(s.h), 0u);
            EXPECT_EQ(RecordOf(s.h)->zone, &GlobalMemoryZone);
            EXPECT_TRUE(IsOnList(GlobalMemoryZone.handles, RecordOf(s.h)));
            EXPECT_EQ(GlobalMemoryZone.blockCount, 1) << "only the neighbour's block is left";
        }
        MxDisposeHandle(s.h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        MxDisposeHandle(neighbour);
        EXPECT_STORAGE_CONSISTENT();
    }
}

} // namespace
} // namespace Memory
