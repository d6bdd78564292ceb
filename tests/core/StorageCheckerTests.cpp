// The storage checker must see what it is there to see: each test breaks one invariant on purpose,
// expects a report naming it, and restores the state. Where the build checks storage inside the
// library, a broken invariant ends the process at the next operation that changes storage; where
// it asserts, storage code reached without ModuleLock ends it too.
#include "StorageFixture.h"

#include "HandleInterface.h"
#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace Memory {
namespace {

class StorageCheckerTest : public Testing::StorageTest {};

TEST_F(StorageCheckerTest, ReportsEachDeliberatelyBrokenInvariantAndNothingOnceRestored)
{
    Handle small1 = MxNewHandle(100);
    Handle small2 = MxNewHandle(200);
    Handle large = MxNewHandle(10000);
    Handle empty = MxNewHandle(0);
    Handle disposed = MxNewHandle(50);
    MxDisposeHandle(disposed);
    ASSERT_STORAGE_CONSISTENT();

    auto* a = reinterpret_cast<HandleRecord*>(small1);
    auto* b = reinterpret_cast<HandleRecord*>(small2);
    auto* g = reinterpret_cast<HandleRecord*>(large);
    auto* e = reinterpret_cast<HandleRecord*>(empty);
    auto* f = reinterpret_cast<HandleRecord*>(disposed);
    Zone* zone = a->zone;

    struct Breakage {
        const char* what;
        std::function<void()> breakIt;
        std::function<void()> restore;
    };
    uint16_t savedCount = 0;
    HandleRecord* savedLink = nullptr;
    uint32_t savedWord = 0;
    Zone* savedZone = nullptr;
    // clang-format off
    const Breakage breakages[] = {
        {"blockCount", [&] { savedCount = zone->blockCount++; }, [&] { zone->blockCount = savedCount; }},
        {"prev link", [&] { savedLink = a->prev; a->prev = e; }, [&] { a->prev = savedLink; }},
        {"signature", [&] { savedWord = b->signature; b->signature = 0; }, [&] { b->signature = savedWord; }},
        {"size of an empty handle", [&] { e->size = 4; }, [&] { e->size = 0; }},
        {"record's zone", [&] { savedZone = g->zone; g->zone = zone; }, [&] { g->zone = savedZone; }},
        {"budget", [&] { savedWord = zone->available; zone->available -= 16; }, [&] { zone->available = savedWord; }},
        {"heap-reported size", [&] { savedWord = b->size; b->size = 199; }, [&] { b->size = savedWord; }},
        {"a released record not cleared", [&] { f->size = 8; }, [&] { f->size = 0; }},
        {"a never-used free record naming a zone", [&] { StoreZone(FreeRecordList->next, zone); },
         [&] { StoreZone(FreeRecordList->next, nullptr); }},
        {"global blockCount", [&] { savedCount = GlobalMemoryZone.blockCount--; },
         [&] { GlobalMemoryZone.blockCount = savedCount; }},
        {"a cycle", [&] { savedLink = a->next; a->next = a; }, [&] { a->next = savedLink; }},
        {"a cycle on ZoneList", [&] { savedZone = zone->next; zone->next = zone; }, [&] { zone->next = savedZone; }},
        {"largest behind the zone index's back", [&] { savedWord = zone->largest; zone->largest = 0; },
         [&] { zone->largest = savedWord; }},
        {"a purgeable mark the zone did not count",
         [&] { savedCount = a->flags; a->flags = static_cast<uint16_t>(a->flags | kHandlePurgeable); },
         [&] { a->flags = savedCount; }},
        {"a lost record", [&] { savedLink = FreeRecordList; FreeRecordList = FreeRecordList->next; FreeRecordList->prev = nullptr; },
         [&] { FreeRecordList->prev = savedLink; FreeRecordList = savedLink; }},
    };
    // clang-format on
    for (const Breakage& breakage : breakages) {
        breakage.breakIt();
        EXPECT_FALSE(Testing::CheckStorage().empty()) << "the checker missed a broken " << breakage.what;
        breakage.restore();
        EXPECT_STORAGE_CONSISTENT() << "after restoring " << breakage.what;
    }
}

#if defined(MEMORY_EXPENSIVE_CHECKS)

// Every operation that changes storage, by whichever export it is entered, runs the checker before
// it lets go of the lock, failing or not: with one zone's budget off by 16 bytes, each of them
// ends the process with the report, naming the operation that holds the lock. (Storage this small
// is checked in full after every operation under any budget of at least a page of records.)
TEST_F(StorageCheckerTest, EveryOperationThatChangesStorageAbortsOnABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Entry {
        const char* name;
        const char* reportedAs;
        std::function<void(Handle)> call; // given a live 100-byte handle in the broken zone
    };
    const Entry entries[] = {
        {"MxNewHandle", "MxNewHandle", [](Handle) { MxNewHandle(10); }},
        {"MxNewHandle(0)", "MxNewHandle", [](Handle) { MxNewHandle(0); }},
        {"MxNewHandleClear", "MxNewHandle", [](Handle) { MxNewHandleClear(20000); }},
        {"MxHandToHand", "MxNewHandle", [](Handle h) { MxHandToHand(&h); }},
        {"MxDisposeHandle", "MxDisposeHandle", [](Handle h) { MxDisposeHandle(h); }},
        {"MxDisposeHandle of a bad handle", "MxDisposeHandle", [](Handle) { MxDisposeHandle(nullptr); }},
        {"NilHandle", "MxDisposeHandle", [](Handle h) { NilHandle(h); }},
        {"MxEmptyHandle", "MxEmptyHandle", [](Handle h) { MxEmptyHandle(h); }},
        {"MxSetHandleSize in place", "MxSetHandleSize", [](Handle h) { MxSetHandleSize(h, 200); }},
        {"MxSetHandleSize moving", "MxSetHandleSize", [](Handle h) { MxSetHandleSize(h, 50); }},
        {"MxSetHandleSize of null", "MxSetHandleSize", [](Handle) { MxSetHandleSize(nullptr, 8); }},
        {"MxReallocateHandle", "MxSetHandleSize", [](Handle h) { MxReallocateHandle(h, 0); }},
        {"InsertHandItem", "MxSetHandleSize", [](Handle h) { InsertHandItem(-1, h, 4, "item"); }},
        {"DeleteHandItem", "MxSetHandleSize", [](Handle h) { DeleteHandItem(0, h, 4); }},
        {"MemoryTerminate", "MemoryTerminate", [](Handle) { MemoryTerminate(); }},
    };
    for (const Entry& entry : entries) {
        EXPECT_DEATH(
            {
                Handle keeper = MxNewHandle(100);
                Handle h = MxNewHandle(100);
                RecordOf(keeper)->zone->available -= 16;
                entry.call(h);
            },
            std::string("storage invariants broken after ") + entry.reportedAs + ":.*HeapZone #0: available")
            << entry.name;
    }
}

// Beyond the budget the full check is spread over operations, never dropped: in storage that takes
// many operations' budgets to check, a broken invariant is still reported within the operations
// that pay for one full check.
TEST_F(StorageCheckerTest, InLargeStorageABrokenInvariantIsFoundWithinOneFullCheckOfOperations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            {
                SoleThreadScope alone; // 40 pages of records, made without the per-operation check
                for (uint32_t i = 0; i < 40 * kRecordsPerPage; ++i) {
                    TakeRecord(nullptr, &GlobalMemoryZone, 0);
                }
            }
            Handle keeper = MxNewHandle(100);
            RecordOf(keeper)->zone->available -= 16;
            const uint64_t operations = FullCheckUnits() / kCheckBudgetPerOperation + 2;
            for (uint64_t i = 0; i < operations; ++i) {
                MxNewHandle(10);
            }
        },
        "storage invariants broken after MxNewHandle:.*HeapZone #0: available");
}

#endif

#if MEMORY_ASSERTIONS

// The lock guard records its owner: storage code is open to the thread inside a guard (or alone in
// the library), and to no other thread at the same time.
TEST_F(StorageCheckerTest, OnlyTheThreadHoldingModuleLockOrAloneMayTouchStorage)
{
    auto askedElsewhere = [] {
        bool answer = true;
        std::thread other([&answer] { answer = CallerMayTouchStorage(); });
        other.join();
        return answer;
    };
    EXPECT_FALSE(CallerMayTouchStorage());
    {
        ModuleLockGuard guard("test");
        EXPECT_TRUE(CallerMayTouchStorage());
        {
            ModuleLockGuard nested("test");
            EXPECT_TRUE(CallerMayTouchStorage());
        }
        EXPECT_TRUE(CallerMayTouchStorage()) << "the inner guard's end leaves the outer one holding";
        EXPECT_FALSE(askedElsewhere());
    }
    EXPECT_FALSE(CallerMayTouchStorage());
    {
        SoleThreadScope alone;
        EXPECT_TRUE(CallerMayTouchStorage());
        EXPECT_FALSE(askedElsewhere());
    }
    EXPECT_FALSE(CallerMayTouchStorage());
}

// Storage steps reached without ModuleLock end the process at their first assertion; so does a
// thread that declares itself alone while another holds the lock.
TEST_F(StorageCheckerTest, StorageCodeReachedWithoutTheLockIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void()> call;
    } steps[] = {
        {"TakeRecord", [] { TakeRecord(nullptr, &GlobalMemoryZone, 0); }},
        {"GrowRecordPool", [] { GrowRecordPool(); }},
        {"AllocateHandleBlock",
         [] {
             Zone* zone = nullptr;
             AllocateHandleBlock(&zone, 100);
         }},
        {"PurgeAllZones", [] { PurgeAllZones(); }},
    };
    for (const auto& step : steps) {
        EXPECT_DEATH(step.call(), "assertion failed: .*CallerMayTouchStorage") << step.name;
    }
    EXPECT_DEATH(
        {
            std::atomic<bool> locked{false};
            std::thread holder([&locked] {
                ModuleLockGuard guard("holder");
                locked = true;
                for (;;) {
                    std::this_thread::yield();
                }
            });
            while (!locked) {
                std::this_thread::yield();
            }
            SoleThreadScope alone;
        },
        "assertion failed: owner == nullptr \\|\\| owner == self");
}

#endif

} // namespace
} // namespace Memory
