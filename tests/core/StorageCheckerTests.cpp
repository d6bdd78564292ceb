// The storage checker must see what it is there to see: each test breaks one invariant on purpose,
// expects a report naming it, and restores the state.
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <functional>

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
    const Breakage breakages[] = {
        {"blockCount", [&] { savedCount = zone->blockCount++; }, [&] { zone->blockCount = savedCount; }},
        {"prev link", [&] { savedLink = a->prev; a->prev = e; }, [&] { a->prev = savedLink; }},
        {"signature", [&] { savedWord = b->signature; b->signature = 0; }, [&] { b->signature = savedWord; }},
        {"size of an empty handle", [&] { e->size = 4; }, [&] { e->size = 0; }},
        {"record's zone", [&] { savedZone = g->zone; g->zone = zone; }, [&] { g->zone = savedZone; }},
        {"budget", [&] { savedWord = zone->available; zone->available -= 16; }, [&] { zone->available = savedWord; }},
        {"heap-reported size", [&] { savedWord = b->size; b->size = 199; }, [&] { b->size = savedWord; }},
        {"a released record not cleared", [&] { f->size = 8; }, [&] { f->size = 0; }},
        {"global blockCount", [&] { savedCount = GlobalMemoryZone.blockCount--; },
         [&] { GlobalMemoryZone.blockCount = savedCount; }},
        {"a cycle", [&] { savedLink = a->next; a->next = a; }, [&] { a->next = savedLink; }},
        {"a cycle on ZoneList", [&] { savedZone = zone->next; zone->next = zone; }, [&] { zone->next = savedZone; }},
        {"a lost record", [&] { savedLink = FreeRecordList; FreeRecordList = FreeRecordList->next; FreeRecordList->prev = nullptr; },
         [&] { FreeRecordList->prev = savedLink; FreeRecordList = savedLink; }},
    };
    for (const Breakage& breakage : breakages) {
        breakage.breakIt();
        EXPECT_FALSE(Testing::CheckStorage().empty()) << "the checker missed a broken " << breakage.what;
        breakage.restore();
        EXPECT_STORAGE_CONSISTENT() << "after restoring " << breakage.what;
    }
}

} // namespace
} // namespace Memory
