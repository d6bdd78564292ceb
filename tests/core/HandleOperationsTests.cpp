// Tests of the exported handle operations other than resizing: creation (plain and cleared), the
// 8192/8193 split, disposal of genuine, foreign and unreadable values, record reuse, emptying, the
// lock mark, the size query, duplication, and every failure row with injected platform failures.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <Plinth/testing/FoundationTestHooks.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Memory {
namespace {

using namespace Testing;

// Budget left in a HeapZone that has just been created, before a block is charged to it. The
// expectations below subtract from this figure, so a change to either constant moves them
// together.
constexpr uint32_t kFreshBudget = kZoneBudget - kZoneCreationCharge; // 261,080

// Follows `next` from the head and compares addresses, not contents. An empty list gives false. It
// works for a zone's handle list as well as the record pool because both are chained through the
// same field, and it relies on the chain ending in null.
bool IsOnList(const HandleRecord* head, const HandleRecord* record)
{
    for (const HandleRecord* r = head; r != nullptr; r = r->next) {
        if (r == record) {
            return true;
        }
    }
    return false;
}

// Leaves a freed block of `size` bytes full of 0xEE in memory the next allocation of that size is
// likely to reuse, so a missing zero fill shows. For sizes up to 8192 the block stays in a HeapZone
// kept alive by the returned keeper handle (null for global sizes, which need none).
Handle LeaveDirtyBlock(uint32_t size)
{
    // The keeper has to exist before the dirty block is disposed of: a zone goes away with its
    // last block, and the 0xEE bytes would go with it. The caller owns the keeper and disposes of
    // it where the live count matters.
    Handle keeper = size <= kSmallHandleLimit ? MxNewHandle(16) : nullptr;
    Handle dirty = MxNewHandle(size);
    std::memset(*dirty, 0xEE, size);
    MxDisposeHandle(dirty);
    return keeper;
}

class HandleOperationsTest : public Testing::StorageTest {};

// Follows one record through creation, growth in place, disposal and reuse, checking the zone's
// accounts at each stage. The expectations build on each other, so the order of the steps matters.
TEST_F(HandleOperationsTest, RoadOfOneHandleFromCreationToReuse)
{
    // Planting a stale code first means that kErrNone afterwards can only come from the call under
    // test, not from an earlier success.
    SetLastMemoryError(kStaleCode);
    Handle h = MxNewHandle(100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    ASSERT_NE(ZoneList, nullptr);
    Zone* zone = ZoneList;
    EXPECT_EQ(zone->next, nullptr) << "exactly one zone, created for this request";
    // 100 bytes plus the 16 of overhead make 116, so 261,080 falls to 260,964.
    EXPECT_EQ(zone->available, kFreshBudget - 116) << "charged the size plus 16";
    EXPECT_EQ(zone->largest, kFreshBudget - 116);
    EXPECT_EQ(zone->blockCount, 1);

    HandleRecord* r = RecordOf(h);
    EXPECT_EQ(RecordPageCount, 1u);
    // The pool is one list through the records of a page. Taking the first leaves its neighbour as
    // head, which shows that a new page is chained in address order.
    EXPECT_EQ(FreeRecordList, r + 1) << "the first record of the first page is handed out";
    EXPECT_EQ(r->zone, zone);
    EXPECT_EQ(zone->handles, r);
    EXPECT_EQ(r->size, 100u);
    EXPECT_EQ(r->signature, kHandleSignature);
    EXPECT_EQ(r->flags & kHandleLowFlags, 0);
    ASSERT_NE(*h, nullptr);
    EXPECT_EQ(NonZeroBytes(*h, 0, 100), 0u);
    EXPECT_STORAGE_CONSISTENT();

    WritePattern(*h, 100);
    // The handle addresses its record rather than the block, so `h` and `r` stay valid through a
    // resize. The budget goes from 260,964 to 260,764: the 16 bytes of overhead were paid at
    // creation and are not charged again.
    EXPECT_EQ(MxSetHandleSize(h, 300), 0);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(r->zone, zone) << "a growth of 200 is taken in place";
    EXPECT_EQ(zone->available, kFreshBudget - 116 - 200) << "in place charges only the growth";
    EXPECT_EQ(MxGetHandleSize(h), 300u);
    // Only the first 100 bytes were written before the growth, so only those have contents to
    // preserve.
    EXPECT_EQ(PatternMismatches(*h, 100), 0u);
    EXPECT_STORAGE_CONSISTENT();

    MxDisposeHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(ZoneList, nullptr) << "the zone goes with its last block";
    EXPECT_EQ(FreeRecordList, r);
    // The record can still be read after disposal because it went back to the pool with its page
    // in place. A null zone distinguishes a pooled record from an empty handle, whose zone is
    // GlobalMemoryZone.
    EXPECT_EQ(r->zone, nullptr);
    EXPECT_STORAGE_CONSISTENT();

    // The new handle has the same address as the old one, so a leftover copy of the old value now
    // names the new block.
    EXPECT_EQ(MxNewHandle(100), h) << "the record just disposed of is handed out again";
    EXPECT_STORAGE_CONSISTENT();
}

// An empty handle has a record but no block. It is linked into GlobalMemoryZone's handle list
// while blockCount stays 0, so the length of that list and the block count may differ.
TEST_F(HandleOperationsTest, SizeZeroGivesAnEmptyHandleParkedOnTheGlobalMemoryZone)
{
    SetLastMemoryError(kStaleCode);
    Handle h = MxNewHandle(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(*h, nullptr);
    EXPECT_EQ(MxGetHandleSize(h), 0u);
    EXPECT_EQ(RecordOf(h)->zone, &GlobalMemoryZone);
    EXPECT_EQ(GlobalMemoryZone.handles, RecordOf(h));
    EXPECT_EQ(GlobalMemoryZone.blockCount, 0) << "an empty handle is not counted as a block";
    EXPECT_EQ(ZoneList, nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleOperationsTest, UpTo8192BytesComeZeroFilledFromAHeapZoneAndLargerFromGlobalMemory)
{
    // Dirty memory in a zone that is still alive is what gives the zero-fill check below its
    // force; a fresh heap might hand out zeros by chance.
    Handle keeper = LeaveDirtyBlock(kSmallHandleLimit);
    Handle small = MxNewHandle(kSmallHandleLimit);
    ASSERT_NE(small, nullptr);
    // A non-null heap marks a HeapZone here.
    EXPECT_NE(RecordOf(small)->zone->heap, nullptr);
    EXPECT_EQ(RecordOf(small)->zone, RecordOf(keeper)->zone) << "first fit reuses the live zone";
    EXPECT_EQ(NonZeroBytes(*small, 0, kSmallHandleLimit), 0u) << "HeapZone blocks are zero-filled";

    // 8193 is the first size past the limit, so this request and the one above pin the boundary
    // from both sides. No zero contents are expected of the larger block, because a plain request
    // for global memory does not promise them.
    Handle large = MxNewHandle(kSmallHandleLimit + 1);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(RecordOf(large)->zone, &GlobalMemoryZone);
    EXPECT_EQ(GlobalMemoryZone.blockCount, 1);
    std::memset(*large, 0x5A, kSmallHandleLimit + 1); // every byte asked for is writable
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleOperationsTest, NewHandleClearGivesZerosAlsoWhereGlobalMemoryDoesNot)
{
    // The sizes cover the empty handle, both sides of the 8192 limit and a clearly global block,
    // so clearing is exercised on each allocation path.
    struct Case {
        uint32_t size;
    } cases[] = {{0}, {1}, {100}, {kSmallHandleLimit}, {kSmallHandleLimit + 1}, {20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Size 0 is left out because an empty handle has a null block pointer, and filling it
        // would write through null.
        Handle keeper = c.size == 0 ? nullptr : LeaveDirtyBlock(c.size);
        SetLastMemoryError(kStaleCode);
        Handle h = MxNewHandleClear(c.size);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        EXPECT_EQ(MxGetHandleSize(h), c.size);
        if (c.size == 0) {
            EXPECT_EQ(*h, nullptr);
        } else {
            EXPECT_EQ(NonZeroBytes(*h, 0, c.size), 0u);
        }
        EXPECT_STORAGE_CONSISTENT();
        // Both handles go at the end of each round, so the next size starts without a zone left
        // from this one and the final live count can be 0.
        MxDisposeHandle(h);
        if (keeper != nullptr) {
            MxDisposeHandle(keeper);
        }
    }
    EXPECT_EQ(Testing::CountStorage().liveHandles, 0u);
}

// After the two disposals the pool reads b, a, then the unused records. The next two creations
// therefore return b and a although the sizes differ from before: a record is not tied to the kind
// of memory it last described.
TEST_F(HandleOperationsTest, DisposedRecordsAreHandedOutAgainLastInFirstOut)
{
    Handle a = MxNewHandle(10);
    Handle b = MxNewHandle(20000);
    Handle c = MxNewHandle(0);
    MxDisposeHandle(a);
    MxDisposeHandle(b);
    EXPECT_STORAGE_CONSISTENT();
    EXPECT_EQ(MxNewHandle(0), b);
    EXPECT_EQ(MxNewHandle(30), a);
    EXPECT_NE(c, a);
    EXPECT_STORAGE_CONSISTENT();
}

// Memory that the process cannot read: a page without access, a page given back to the system,
// and a value whose first bytes are readable but whose signature lies on a page without access.
class UnreadablePages {
public:
    // Lays out four pages: page 0 readable, page 1 without access, page 2 readable, page 3 given
    // back. Page 0 has to stay readable because SignatureBeyondReadable starts in its last 8
    // bytes.
    UnreadablePages()
    {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        pageSize_ = info.dwPageSize;
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 4 * pageSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        // VirtualProtect fails without a place to store the previous protection, so `old` is
        // needed although its value is not used.
        VirtualProtect(base_ + pageSize_, pageSize_, PAGE_NOACCESS, &old);
        // Decommitting takes away the memory but keeps the addresses reserved, so nothing else can
        // be placed there until the destructor releases the whole range.
        VirtualFree(base_ + 3 * pageSize_, pageSize_, MEM_DECOMMIT);
#else
        pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* base = mmap(nullptr, 4 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null. Turning it into null lets Ready
        // and the destructor test for one value.
        base_ = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
        if (base_ != nullptr) {
            mprotect(base_ + pageSize_, pageSize_, PROT_NONE);
            munmap(base_ + 3 * pageSize_, pageSize_);
        }
#endif
    }
    ~UnreadablePages()
    {
#if defined(_WIN32)
        // MEM_RELEASE takes the original base address and a size of 0, and frees the whole
        // reservation, including the decommitted page.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        if (base_ != nullptr) {
            // Three pages, not four: the last was unmapped in the constructor, and its addresses
            // may belong to another mapping by now.
            munmap(base_, 3 * pageSize_);
        }
#endif
    }
    // A copy would hold the same base address and release the same pages a second time.
    UnreadablePages(const UnreadablePages&) = delete;
    UnreadablePages& operator=(const UnreadablePages&) = delete;

    // Must be true before the three address methods are used, since they compute offsets from the
    // base and would otherwise yield small numbers near null.
    bool Ready() const { return base_ != nullptr; }
    // This and the two methods below only form an address; they do not read through it. The value
    // is meant to be passed to the operation under test, not dereferenced by the test.
    Handle NoAccessPage() const { return reinterpret_cast<Handle>(base_ + pageSize_); }
    Handle ReleasedPage() const { return reinterpret_cast<Handle>(base_ + 3 * pageSize_); }
    // The record's first 8 bytes end the readable page; its signature lies on the next one.
    Handle SignatureBeyondReadable() const { return reinterpret_cast<Handle>(base_ + pageSize_ - 8); }

private:
    char* base_ = nullptr;
    std::size_t pageSize_ = 0;
};

// Each refused value must produce the same error code and leave the zones, the pool and the value
// itself as they were. The real handles give the storage contents that a mistaken disposal could
// damage.
TEST_F(HandleOperationsTest, DisposalOfNullForeignOrUnreadableValuesChangesNothing)
{
    UnreadablePages pages;
    ASSERT_TRUE(pages.Ready());
    // An addressable value laid out as a record but without the signature; its fields must stay.
    HandleRecord fake{};
    char data[4] = {1, 2, 3, 4};
    // Block, zone and size are filled in plausibly so that the signature is the one field that
    // gives the value away. If it were accepted, the disposal would act on a stack array and on
    // the real GlobalMemoryZone.
    fake.block = data;
    fake.zone = &GlobalMemoryZone;
    fake.size = sizeof data;
    fake.signature = 0x34333231u; // the right bytes in the wrong order
    fake.flags = kHandleLocked;
    // The copy is taken once the last field is set, so the memcmp at the end detects a write to
    // any of them.
    const HandleRecord fakeBefore = fake;

    Handle live = MxNewHandle(100);
    Handle empty = MxNewHandle(0);
    // Counted after both creations, so any difference in the loop comes from the disposals alone.
    const Testing::StorageCounts before = Testing::CountStorage();

    struct Case {
        const char* name;
        Handle value;
    } cases[] = {
        {"null", nullptr},
        {"stack value without the signature", reinterpret_cast<Handle>(&fake)},
        {"page without access", pages.NoAccessPage()},
        {"page given back to the system", pages.ReleasedPage()},
        {"signature on a page without access", pages.SignatureBeyondReadable()},
        {"first page of the address space", reinterpret_cast<Handle>(uintptr_t{64})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastMemoryError(kStaleCode);
        MxDisposeHandle(c.value);
        EXPECT_EQ(GetLastMemoryError(), kErrNilHandle);
        const Testing::StorageCounts after = Testing::CountStorage();
        EXPECT_EQ(after.liveHandles, before.liveHandles);
        // A foreign record pushed onto the pool would raise this count, and a later creation could
        // then hand out stack memory.
        EXPECT_EQ(after.freeRecords, before.freeRecords);
        EXPECT_EQ(after.heapZones, before.heapZones);
        EXPECT_STORAGE_CONSISTENT();
    }
    EXPECT_EQ(std::memcmp(&fake, &fakeBefore, sizeof fake), 0) << "the foreign value was written";
    EXPECT_EQ(RecordOf(live)->size, 100u);
    EXPECT_EQ(RecordOf(empty)->zone, &GlobalMemoryZone);
}

// Counts address queries to show which values need one. Records in the library's own pages, live,
// empty or already disposed of, are settled without it; a value from elsewhere is checked before
// it is refused.
TEST_F(HandleOperationsTest, OnlyForeignValuesAreCheckedWithTheAddressQuery)
{
    Handle live = MxNewHandle(100);
    Handle empty = MxNewHandle(0);
    Handle disposed = MxNewHandle(20000);
    MxDisposeHandle(disposed);
    // This record lives on the stack, outside the record pages.
    HandleRecord foreign{};

    // The counter is read after the setup, so only the disposals that follow are measured.
    std::uint64_t queries = Plinth::testing::AddressQueryCount();
    MxDisposeHandle(disposed);
    EXPECT_EQ(GetLastMemoryError(), kErrNilHandle) << "a disposed handle is not a live one";
    MxDisposeHandle(live);
    MxDisposeHandle(empty);
    EXPECT_EQ(Plinth::testing::AddressQueryCount(), queries) << "the library's own records need no query";
    // The code is that of the last call, the disposal of the empty handle; the earlier refusal has
    // been overwritten.
    EXPECT_EQ(GetLastMemoryError(), kErrNone);

    MxDisposeHandle(reinterpret_cast<Handle>(&foreign));
    EXPECT_GT(Plinth::testing::AddressQueryCount(), queries);
    EXPECT_EQ(GetLastMemoryError(), kErrNilHandle);
}

// The condition in the name matters: after a creation the same record may be in use again, and a
// second disposal would then free the new owner's block. The sizes give an empty, a HeapZone and a
// global handle.
TEST_F(HandleOperationsTest, SecondDisposalWithoutCreationInBetweenHasNoEffect)
{
    struct Case {
        uint32_t size;
    } cases[] = {{0}, {64}, {20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Handle other = MxNewHandle(8);
        Handle h = MxNewHandle(c.size);
        MxDisposeHandle(h);
        const Testing::StorageCounts afterFirst = Testing::CountStorage();
        HandleRecord* head = FreeRecordList;
        SetLastMemoryError(kStaleCode);
        MxDisposeHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrNilHandle) << "refused: a disposed handle is not a live one";
        // An unchanged head is not enough by itself. Pushing the record twice would make it its
        // own successor with the head still the same, so the count and the consistency check are
        // needed as well.
        EXPECT_EQ(FreeRecordList, head);
        EXPECT_EQ(Testing::CountStorage().freeRecords, afterFirst.freeRecords);
        EXPECT_EQ(RecordOf(other)->size, 8u);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(other);
    }
}

// The lock mark does not hold back disposal. It is cleared on the way to the pool, so the next
// owner of the record does not start out locked.
TEST_F(HandleOperationsTest, LockedHandleIsDisposedOfLikeAnyOther)
{
    Handle h = MxNewHandle(100);
    MxHLock(h);
    ASSERT_NE(RecordOf(h)->flags & kHandleLocked, 0);
    MxDisposeHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(RecordOf(h)->flags & kHandleLowFlags, 0);
    EXPECT_EQ(FreeRecordList, RecordOf(h));
    EXPECT_EQ(ZoneList, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

// Emptying gives up the block but keeps the record, so the caller's handle value stays valid. The
// result matches a handle created with size 0, and a later resize goes through the ordinary
// placement by size.
TEST_F(HandleOperationsTest, EmptyingReleasesTheBlockAndTheHandleTakesANewOneLater)
{
    struct Case {
        const char* name;
        uint32_t size;
        bool zoneHasAnotherBlock;
        std::size_t zonesAfter;
    } cases[] = {
        {"only block of its zone", 100, false, 0},
        {"zone keeps another block", 100, true, 1},
        {"global block", 20000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle keeper = c.zoneHasAnotherBlock ? MxNewHandle(16) : nullptr;
        Handle h = MxNewHandle(c.size);
        // The bits above the library's four hold whatever the record page held: set them all.
        StoreFlags(RecordOf(h), static_cast<uint16_t>(kHandlePurgeable | 0x0100));
        // The lock comes after StoreFlags because that call replaces the whole flag word and would
        // wipe a mark set earlier.
        MxHLock(h);
        SetLastMemoryError(kStaleCode);
        MxEmptyHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        EXPECT_EQ(*h, nullptr);
        EXPECT_EQ(MxGetHandleSize(h), 0u);
        EXPECT_EQ(RecordOf(h)->flags, 0x0100) << "the four low bits are cleared, the others kept";
        EXPECT_EQ(RecordOf(h)->zone, &GlobalMemoryZone);
        EXPECT_EQ(GlobalMemoryZone.handles, RecordOf(h));
        EXPECT_EQ(GlobalMemoryZone.blockCount, 0);
        EXPECT_EQ(Testing::CountStorage().heapZones, c.zonesAfter);
        EXPECT_STORAGE_CONSISTENT();

        // 20 bytes are below the small limit, so even the handle that began as a global block of
        // 20000 now lands in a HeapZone, zero-filled like a new one.
        EXPECT_EQ(MxSetHandleSize(h, 20), 0);
        ASSERT_NE(*h, nullptr);
        EXPECT_EQ(NonZeroBytes(*h, 0, 20), 0u);
        EXPECT_NE(RecordOf(h)->zone->heap, nullptr);
        EXPECT_STORAGE_CONSISTENT();
        MxDisposeHandle(h);
        EXPECT_EQ(FreeRecordList, RecordOf(h));
        if (keeper != nullptr) {
            MxDisposeHandle(keeper);
        }
        EXPECT_EQ(Testing::CountStorage().liveHandles, 0u);
    }
}

// With no block to release, only the lock bit changes. The purgeable bit survives here, whereas
// emptying a handle that has a block clears all four low bits.
TEST_F(HandleOperationsTest, EmptyingAnEmptyHandleOnlyClearsTheLockMark)
{
    Handle h = MxNewHandle(0);
    StoreFlags(RecordOf(h), static_cast<uint16_t>(kHandleLocked | kHandlePurgeable | 0x0100));
    HandleRecord* headBefore = GlobalMemoryZone.handles;
    SetLastMemoryError(kStaleCode);
    MxEmptyHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(RecordOf(h)->flags, kHandlePurgeable | 0x0100);
    // The record is already on this list. The unchanged head shows that it is not linked in a
    // second time.
    EXPECT_EQ(GlobalMemoryZone.handles, headBefore);
    EXPECT_EQ(*h, nullptr);

    SetLastMemoryError(kStaleCode);
    MxEmptyHandle(nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrNilHandle);
    EXPECT_STORAGE_CONSISTENT();
}

// Locking sets a bit and does not count: 0x0105 becomes 0x0107, a second lock leaves 0x0107, and a
// single unlock returns to 0x0105. The neighbouring bits are untouched throughout.
TEST_F(HandleOperationsTest, LockMarkIsOneBitAndNullIsABlockError)
{
    Handle h = MxNewHandle(10);
    StoreFlags(RecordOf(h), 0x0105); // purgeable, size bias and a bit of nobody's
    SetLastMemoryError(kStaleCode);
    MxHLock(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(RecordOf(h)->flags, 0x0107);
    MxHLock(h);
    EXPECT_EQ(RecordOf(h)->flags, 0x0107);
    SetLastMemoryError(kStaleCode);
    MxHUnlock(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(RecordOf(h)->flags, 0x0105);

    // Both operations have the same signature, so one loop covers null for each. They report a
    // different code for null than disposal and emptying do.
    for (void (*operation)(Handle) : {&MxHLock, &MxHUnlock}) {
        SetLastMemoryError(kStaleCode);
        operation(nullptr);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock) << "not kErrNilHandle";
    }

    // MxHLockHi changes neither the flags nor the error code, for a real handle or for null, so
    // the planted code is still there after both calls.
    SetLastMemoryError(kStaleCode);
    MxHLockHi(h);
    MxHLockHi(nullptr);
    EXPECT_EQ(RecordOf(h)->flags, 0x0105);
    EXPECT_EQ(GetLastMemoryError(), kStaleCode);
    StoreFlags(RecordOf(h), 0);
}

// The query does not touch the error code, even for null, so callers can ask for a size between an
// operation and the reading of its result.
TEST_F(HandleOperationsTest, SizeQueryLeavesTheCodeAndHonoursTheSizeBias)
{
    Handle h = MxNewHandle(100);
    Handle empty = MxNewHandle(0);
    SetLastMemoryError(kStaleCode);
    EXPECT_EQ(MxGetHandleSize(nullptr), 0u);
    EXPECT_EQ(MxGetHandleSize(h), 100u);
    StoreFlags(RecordOf(h), kHandleSizeBias);
    StoreFlags(RecordOf(empty), kHandleSizeBias);
    // The bias takes 10 off the stored size: 100 reads as 90. An empty handle still reads 0, where
    // an unsigned subtraction would wrap round to a huge value.
    EXPECT_EQ(MxGetHandleSize(h), 90u);
    EXPECT_EQ(MxGetHandleSize(empty), 0u) << "the bias applies only to a non-zero size";
    EXPECT_EQ(GetLastMemoryError(), kStaleCode);

    // Duplication takes the biased size as the byte count.
    WritePattern(*h, 100);
    Handle copy = h;
    ASSERT_EQ(MxHandToHand(&copy), 0);
    EXPECT_EQ(MxGetHandleSize(copy), 90u);
    // The copy does not inherit the bias, so its 90 is the stored size. Had the flag been carried
    // over, the query above would have given 80.
    EXPECT_EQ(RecordOf(copy)->flags & kHandleLowFlags, 0);
    EXPECT_EQ(PatternMismatches(*copy, 90), 0u);
    StoreFlags(RecordOf(h), 0);
    StoreFlags(RecordOf(empty), 0);
    EXPECT_STORAGE_CONSISTENT();
}

TEST_F(HandleOperationsTest, DuplicationMakesAnIndependentCopy)
{
    Handle source = MxNewHandle(7);
    // The zero in the middle shows that the copy goes by byte count and does not stop as a string
    // copy would.
    const char bytes[7] = {'a', 'b', 'c', 0, 'e', 'f', 'g'};
    std::memcpy(*source, bytes, sizeof bytes);
    MxHLock(source);
    char* sourceData = *source;

    SetLastMemoryError(kStaleCode);
    // MxHandToHand takes the address of a variable, reads the source handle from it and stores the
    // new handle there. The caller must keep the source elsewhere, as `source` does here, or lose
    // track of it.
    Handle variable = source;
    ASSERT_EQ(MxHandToHand(&variable), 0);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    ASSERT_NE(variable, source);
    EXPECT_NE(*variable, *source);
    EXPECT_EQ(MxGetHandleSize(variable), 7u);
    EXPECT_EQ(std::memcmp(*variable, bytes, sizeof bytes), 0);
    EXPECT_EQ(RecordOf(variable)->flags & kHandleLowFlags, 0) << "flags are not carried over";
    EXPECT_EQ(*source, sourceData) << "the source is left as it was";
    EXPECT_EQ(MxGetHandleSize(source), 7u);
    EXPECT_NE(RecordOf(source)->flags & kHandleLocked, 0);
    EXPECT_EQ(std::memcmp(*source, bytes, sizeof bytes), 0);
    (*variable)[0] = 'z';
    EXPECT_EQ((*source)[0], 'a');
    EXPECT_STORAGE_CONSISTENT();

    // Null and an empty handle are both accepted as sources and both give a new empty handle. The
    // list is evaluated once, so one extra source is created for the whole loop.
    for (Handle start : {Handle{nullptr}, MxNewHandle(0)}) {
        Handle v = start;
        ASSERT_EQ(MxHandToHand(&v), 0);
        ASSERT_NE(v, nullptr);
        EXPECT_NE(v, start);
        EXPECT_EQ(*v, nullptr);
        EXPECT_EQ(RecordOf(v)->zone, &GlobalMemoryZone);
    }
    // The five are the source, its copy, the empty source, and the two handles made in the loop.
    EXPECT_EQ(Testing::CountStorage().liveHandles, 5u) << "both copies and both sources are live";
    EXPECT_STORAGE_CONSISTENT();
}

// Null is passed over without touching the error code, unlike MxDisposeHandle, which reports
// kErrNilHandle for it. Returning null lets the caller clear its variable in the same statement.
TEST_F(HandleOperationsTest, NilHandleDisposesOfANonNullHandleAndAlwaysGivesNull)
{
    SetLastMemoryError(kStaleCode);
    EXPECT_EQ(NilHandle(nullptr), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kStaleCode);

    Handle h = MxNewHandle(100);
    SetLastMemoryError(kStaleCode);
    EXPECT_EQ(NilHandle(h), nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(FreeRecordList, RecordOf(h));
    EXPECT_EQ(ZoneList, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

// Each way that MxNewHandle can fail, counted from storage as at load: the calls of one request of
// `size` bytes are the zone heap, its header, the block, then the record heap and its first page.
TEST_F(HandleOperationsTest, CreationFailuresLeaveMemFullAndGiveBackWhatTheyTook)
{
    // A row lets `successes` calls of one kind through and then fails the next `failures`. For 100
    // bytes with HeapAllocate and 2, 1, the zone header and the block succeed and the first record
    // page fails; the block is then given back and its zone goes too, hence zonesAfter 0. A zone
    // that refused its block twice stays behind empty, hence 1.
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t emptyHandlesFirst; // 585 uses up the first record page
        PlatformCall call;
        uint32_t successes;
        uint32_t failures;
        bool fails;
        std::size_t zonesAfter;
    } cases[] = {
        {"zone heap cannot be created", 100, 0, PlatformCall::HeapCreate, 0, 1, true, 0},
        {"zone header cannot be had", 100, 0, PlatformCall::HeapAllocate, 0, 1, true, 0},
        {"new zone refuses the block twice", 100, 0, PlatformCall::HeapAllocate, 1, 2, true, 1},
        {"new zone refuses the block once", 100, 0, PlatformCall::HeapAllocate, 1, 1, false, 1},
        {"global memory refuses twice", 20000, 0, PlatformCall::MovableAllocate, 0, 2, true, 0},
        {"global memory refuses once", 20000, 0, PlatformCall::MovableAllocate, 0, 1, false, 0},
        {"global object cannot be locked", 20000, 0, PlatformCall::MovableLock, 0, 1, true, 0},
        {"record heap cannot be created", 100, 0, PlatformCall::HeapCreate, 1, 1, true, 0},
        {"first record page cannot be had", 100, 0, PlatformCall::HeapAllocate, 2, 1, true, 0},
        {"record page for an empty handle", 0, 0, PlatformCall::HeapAllocate, 0, 1, true, 0},
        {"record page for a global handle", 20000, 0, PlatformCall::HeapAllocate, 0, 1, true, 0},
        {"second record page cannot be had", 100, kRecordsPerPage, PlatformCall::HeapAllocate, 2, 1, true, 0},
    };
    for (bool clear : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (clear ? " (cleared)" : ""));
            // The call counts in the table hold only from untouched storage; a zone or record page
            // left by the previous row would shift which call fails.
            Testing::ResetStorage();
            // Empty handles use up records without creating a zone, so the next request still
            // makes its own zone but needs a second record page.
            for (uint32_t i = 0; i < c.emptyHandlesFirst; ++i) {
                ASSERT_NE(MxNewHandle(0), nullptr);
            }
            const Testing::StorageCounts before = Testing::CountStorage();
            // Armed after the setup, so the handles created above do not use up the counted calls.
            FailPlatformCall(c.call, c.successes, c.failures);
            SetLastMemoryError(kStaleCode);
            Handle h = clear ? MxNewHandleClear(c.size) : MxNewHandle(c.size);
            const Testing::StorageCounts after = Testing::CountStorage();
            if (c.fails) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
                EXPECT_EQ(after.liveHandles, before.liveHandles) << "no record taken";
                EXPECT_EQ(GlobalMemoryZone.blockCount, 0) << "no global block kept";
            } else {
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(GetLastMemoryError(), kErrNone);
                EXPECT_EQ(MxGetHandleSize(h), c.size);
                // A plain request above the limit gets global memory with no promise of zeros, so
                // its contents are checked only for the clearing variant.
                if (clear || c.size <= kSmallHandleLimit) {
                    EXPECT_EQ(NonZeroBytes(*h, 0, c.size), 0u);
                }
            }
            EXPECT_EQ(after.heapZones, c.zonesAfter);
            for (const Zone* zone = ZoneList; zone != nullptr; zone = zone->next) {
                // A zone that outlives a failed request must hold no block, while after a success
                // it holds exactly the new one. Where no zone remains the loop has nothing to
                // check.
                EXPECT_EQ(zone->blockCount, c.fails ? 0 : 1);
            }
            EXPECT_STORAGE_CONSISTENT();

            // Nothing is left half-done: the same request succeeds once the platform recovers.
            Handle retry = MxNewHandle(c.size);
            ASSERT_NE(retry, nullptr);
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_EQ(MxGetHandleSize(retry), c.size);
            EXPECT_STORAGE_CONSISTENT();
        }
    }
}

// A failed copy must not overwrite the variable, since it may be the caller's only reference to
// the source. The error is both returned and left as the last code.
TEST_F(HandleOperationsTest, FailedDuplicationLeavesTheVariableAlone)
{
    Handle source = MxNewHandle(7);
    std::memcpy(*source, "abcdefg", 7);
    Handle variable = source;
    // Three refusals are enough to end the request; the larger count makes sure that no further
    // attempt succeeds.
    FailPlatformCall(PlatformCall::HeapAllocate, 0, 10); // the live zone twice, then a new zone's header
    SetLastMemoryError(kStaleCode);
    EXPECT_EQ(MxHandToHand(&variable), kErrMemFull);
    EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
    EXPECT_EQ(variable, source);
    EXPECT_EQ(std::memcmp(*source, "abcdefg", 7), 0);
    EXPECT_EQ(Testing::CountStorage().liveHandles, 1u);
    EXPECT_STORAGE_CONSISTENT();
}

// When the heap refuses to release the block, the zone has let the block go all the same, so the
// handle is kept live but empty, parked on the GlobalMemoryZone, out of the pool; a later disposal
// finishes the job.
TEST_F(HandleOperationsTest, DisposalWhoseReleaseFailsLeavesALiveEmptyHandle)
{
    struct Case {
        const char* name;
        bool zoneHasAnotherBlock;
        bool locked;
        std::size_t zonesAfter;
    } cases[] = {
        {"only block of its zone", false, false, 0},
        {"only block of its zone, locked", false, true, 0},
        {"zone keeps another block", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ResetStorage();
        Handle keeper = c.zoneHasAnotherBlock ? MxNewHandle(16) : nullptr;
        Handle h = MxNewHandle(100);
        // The locked row shows that the mark is dropped even when the release fails, so the handle
        // that stays behind is an ordinary empty one.
        if (c.locked) {
            MxHLock(h);
        }
        FailPlatformCall(PlatformCall::HeapRelease);
        SetLastMemoryError(kStaleCode);
        MxDisposeHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        // After this failure the caller still owns the handle, unlike after a successful disposal.
        // Putting the record back in the pool as well would let a creation hand it out while it is
        // live.
        EXPECT_EQ(RecordOf(h)->zone, &GlobalMemoryZone);
        EXPECT_EQ(*h, nullptr);
        EXPECT_EQ(RecordOf(h)->size, 0u);
        EXPECT_EQ(RecordOf(h)->flags & kHandleLocked, 0);
        EXPECT_TRUE(IsOnList(GlobalMemoryZone.handles, RecordOf(h)));
        EXPECT_FALSE(IsOnList(FreeRecordList, RecordOf(h))) << "not returned to the pool";
        EXPECT_EQ(Testing::CountStorage().heapZones, c.zonesAfter);
        if (keeper != nullptr) {
            // The count falls from 2 to 1 despite the refusal, so the zone does not wait for a
            // block it can no longer reach through a handle.
            EXPECT_EQ(RecordOf(keeper)->zone->blockCount, 1);
        }
        EXPECT_STORAGE_CONSISTENT();

        SetLastMemoryError(kStaleCode);
        // No block is left to release, so this disposal only moves the record from
        // GlobalMemoryZone's list to the head of the pool.
        MxDisposeHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
        EXPECT_EQ(FreeRecordList, RecordOf(h));
        EXPECT_STORAGE_CONSISTENT();
    }
}

// The handle ends in the same state as after a successful emptying; only the kErrBlock code tells
// the two apart. It can therefore be treated as empty whichever code is reported.
TEST_F(HandleOperationsTest, EmptyingWhoseReleaseFailsStillEmptiesTheHandle)
{
    struct Case {
        const char* name;
        bool zoneHasAnotherBlock;
        std::size_t zonesAfter;
    } cases[] = {
        {"only block of its zone", false, 0},
        {"zone keeps another block", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ResetStorage();
        Handle keeper = c.zoneHasAnotherBlock ? MxNewHandle(16) : nullptr;
        Handle h = MxNewHandle(100);
        MxHLock(h);
        FailPlatformCall(PlatformCall::HeapRelease);
        SetLastMemoryError(kStaleCode);
        MxEmptyHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        EXPECT_EQ(*h, nullptr);
        EXPECT_EQ(MxGetHandleSize(h), 0u);
        // The handle was locked beforehand, so this shows that the low bits are cleared on the
        // failing path too.
        EXPECT_EQ(RecordOf(h)->flags & kHandleLowFlags, 0);
        EXPECT_EQ(RecordOf(h)->zone, &GlobalMemoryZone);
        EXPECT_EQ(Testing::CountStorage().heapZones, c.zonesAfter);
        if (keeper != nullptr) {
            EXPECT_EQ(RecordOf(keeper)->zone->blockCount, 1);
        }
        EXPECT_STORAGE_CONSISTENT();
    }
}

} // namespace
} // namespace Memory
