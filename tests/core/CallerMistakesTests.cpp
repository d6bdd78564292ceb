// What a careless or hostile caller can do to the library through its exports, and what it must
// not be able to break: values that are not live handles given to every handle-taking export, items
// taken from the handle's own data, and retries whose purge meets the very handle being resized.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <Plinth/testing/FoundationTestHooks.h>
#include <halyard/testing/CoreTestHooks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;
using Platform::ClearPlatformFaults;

constexpr PlatformCall kNoCall = PlatformCall::Count;

class CallerMistakesTest : public Testing::StorageTest {};

uint64_t PlatformCallsSoFar()
{
    uint64_t calls = 0;
    for (unsigned kind = 0; kind < static_cast<unsigned>(PlatformCall::Count); ++kind) {
        calls += PlatformCallCount(static_cast<PlatformCall>(kind));
    }
    return calls;
}

Handle AsHandle(void* address) { return reinterpret_cast<Handle>(address); }

// What one export gave for one value: its result (0 for those without one), the code it left, and
// what it did to the caller's cursor or variable.
struct Outcome {
    int64_t result = 0;
    int32_t code = 0;
    int16_t cursor = 0;
    bool variableIsNewEmptyHandle = false;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << "{result " << o.result << ", code " << o.code << ", cursor " << o.cursor << ", new empty handle "
               << o.variableIsNewEmptyHandle << "}";
}

// Every export that takes a Handle, called as a caller would, with a stale code before the call.
struct HandleCall {
    const char* name;
    Outcome (*call)(Handle value);
    Outcome null; // what it gives for null, which every value that is not a live handle must give
};

constexpr char kItem[4] = {'i', 't', 'e', 'm'};

Outcome Called(int64_t result = 0, int16_t cursor = 0) { return Outcome{result, GetLastMemoryError(), cursor, false}; }

// clang-format off
const HandleCall kHandleCalls[] = {
    {"MxDisposeHandle", [](Handle v) { MxDisposeHandle(v); return Called(); }, {0, kErrNilHandle}},
    {"NilHandle", [](Handle v) { return Called(reinterpret_cast<intptr_t>(NilHandle(v))); }, {0, kStaleCode}},
    {"MxEmptyHandle", [](Handle v) { MxEmptyHandle(v); return Called(); }, {0, kErrNilHandle}},
    {"MxHLock", [](Handle v) { MxHLock(v); return Called(); }, {0, kErrBlock}},
    {"MxHUnlock", [](Handle v) { MxHUnlock(v); return Called(); }, {0, kErrBlock}},
    {"MxGetHandleSize", [](Handle v) { return Called(MxGetHandleSize(v)); }, {0, kStaleCode}},
    {"MxSetHandleSize", [](Handle v) { return Called(MxSetHandleSize(v, 200)); }, {1, kErrBlock}},
    {"MxSetHandleSize to 0", [](Handle v) { return Called(MxSetHandleSize(v, 0)); }, {1, kErrBlock}},
    {"MxReallocateHandle", [](Handle v) { return Called(MxReallocateHandle(v, 9000)); }, {1, kErrBlock}},
    {"InsertHandItem appending", [](Handle v) { InsertHandItem(-1, v, 4, kItem); return Called(); }, {0, kErrBlock}},
    {"InsertHandItem at 0", [](Handle v) { InsertHandItem(0, v, 4, kItem); return Called(); }, {0, kErrBlock}},
    {"InsertHandItem of its own bytes", [](Handle v) { InsertHandItem(0, v, 4, v); return Called(); }, {0, kErrBlock}},
    {"DeleteHandItem", [](Handle v) { return Called(DeleteHandItem(0, v, 4)); }, {1, kErrBlock}},
    {"PackHandle",
     [](Handle v) {
         int16_t cursor = 0;
         PackHandle(v, &cursor, 4, kItem);
         return Called(0, cursor);
     },
     {0, kStaleCode}},
    {"UnpackHandle",
     [](Handle v) {
         int16_t cursor = 0;
         char out[4] = {};
         UnpackHandle(v, &cursor, 4, out);
         return Called(std::memcmp(out, "\0\0\0\0", 4) == 0 ? 0 : 1, cursor);
     },
     {0, kStaleCode}},
    {"MxHandToHand",
     [](Handle v) {
         Handle variable = v;
         const int32_t result = MxHandToHand(&variable);
         Outcome o = Called(result);
         // v is never live here, so a live handle in the variable is a new one (perhaps on v's
         // own record, when v was the disposed handle the pool hands out next).
         o.variableIsNewEmptyHandle = IsLiveRecord(variable) && *variable == nullptr && MxGetHandleSize(variable) == 0;
         if (IsLiveRecord(variable)) {
             MxDisposeHandle(variable);
         }
         return o;
     },
     {0, kErrNone, 0, true}},
};
// clang-format on

// Memory the test owns and hands to the library disguised as a handle: it must come back unchanged.
struct OwnedBytes {
    const void* address;
    std::size_t size;
    std::vector<unsigned char> before;
};

class HostileValuesTest : public CallerMistakesTest {
protected:
    void SetUp() override
    {
        CallerMistakesTest::SetUp();
        live_ = MxNewHandle(100);
        WritePattern(*live_, 100);
        empty_ = MxNewHandle(0);
        global_ = MxNewHandle(20000);
        WritePattern(*global_, 20000);
        disposed_ = MxNewHandle(64);
        Handle disposedGlobal = MxNewHandle(9000);
        MxDisposeHandle(disposedGlobal);
        disposedGlobal_ = disposedGlobal;
        MxDisposeHandle(disposed_);
        // Foreign buffers laid out as records and carrying the signature: one with a block and a
        // stray zone, one with a null block (which a disposal would once have pushed on the pool).
        foreignWithBlock_.block = foreignData_;
        foreignWithBlock_.zone = &GlobalMemoryZone;
        foreignWithBlock_.signature = kHandleSignature;
        foreignWithBlock_.size = sizeof foreignData_;
        foreignWithoutBlock_.zone = ZoneList;
        foreignWithoutBlock_.signature = kHandleSignature;
        std::memcpy(misalignedBuffer_ + 1, &foreignWithBlock_, sizeof foreignWithBlock_);
        shortBuffer_ = std::make_unique<char[]>(8);
        std::memset(shortBuffer_.get(), 0x34, 8);
    }

    void TearDown() override
    {
        MxDisposeHandle(live_);
        MxDisposeHandle(empty_);
        MxDisposeHandle(global_);
        CallerMistakesTest::TearDown();
    }

    struct Value {
        const char* name;
        Handle value;
    };

    std::vector<Value> Values()
    {
        HandleRecord* liveRecord = RecordOf(live_);
        char* liveBytes = reinterpret_cast<char*>(liveRecord);
        // The last record of the first page has never been handed out: its fields are whatever the
        // page held, except that it is free.
        HandleRecord* neverUsed = RecordOf(live_) + (kRecordsPerPage - 1);
        return {
            {"a disposed HeapZone handle", disposed_},
            {"a disposed global handle", disposedGlobal_},
            {"a record never handed out", AsHandle(neverUsed)},
            {"just past a page's last record", AsHandle(neverUsed + 1)},
            {"a live record plus one byte", AsHandle(liveBytes + 1)},
            {"a live record's signature field", AsHandle(liveBytes + offsetof(HandleRecord, signature))},
            {"a live record's flags field", AsHandle(liveBytes + offsetof(HandleRecord, flags))},
            {"halfway between two records", AsHandle(liveBytes + sizeof(HandleRecord) / 2)},
            {"a handle's data", AsHandle(*live_)},
            {"a global handle's data", AsHandle(*global_)},
            {"a record-shaped buffer with a block", AsHandle(&foreignWithBlock_)},
            {"a record-shaped buffer without a block", AsHandle(&foreignWithoutBlock_)},
            {"a misaligned record-shaped buffer", AsHandle(misalignedBuffer_ + 1)},
            {"an 8-byte heap buffer of signature bytes", AsHandle(shortBuffer_.get())},
            {"the first page of the address space", reinterpret_cast<Handle>(uintptr_t{64})},
            {"the top of the address space", reinterpret_cast<Handle>(~uintptr_t{0} - 15)},
        };
    }

    std::vector<OwnedBytes> Owned()
    {
        std::vector<OwnedBytes> owned;
        auto add = [&owned](const void* address, std::size_t size) {
            const auto* bytes = static_cast<const unsigned char*>(address);
            owned.push_back({address, size, std::vector<unsigned char>(bytes, bytes + size)});
        };
        add(RecordOf(live_), sizeof(HandleRecord));
        add(RecordOf(empty_), sizeof(HandleRecord));
        add(RecordOf(global_), sizeof(HandleRecord));
        add(RecordOf(disposed_), sizeof(HandleRecord));
        add(*live_, 100);
        add(*global_, 20000);
        add(&foreignWithBlock_, sizeof foreignWithBlock_);
        add(&foreignWithoutBlock_, sizeof foreignWithoutBlock_);
        add(foreignData_, sizeof foreignData_);
        add(misalignedBuffer_, sizeof misalignedBuffer_);
        add(shortBuffer_.get(), 8);
        return owned;
    }

    Handle live_ = nullptr;
    Handle empty_ = nullptr;
    Handle global_ = nullptr;
    Handle disposed_ = nullptr;
    Handle disposedGlobal_ = nullptr;
    char foreignData_[16] = "foreign bytes";
    HandleRecord foreignWithBlock_{};
    HandleRecord foreignWithoutBlock_{};
    alignas(16) char misalignedBuffer_[sizeof(HandleRecord) + 1] = {};
    std::unique_ptr<char[]> shortBuffer_;
};

// Each value that is not a live handle, given to each export that takes one, gives exactly what
// null gives and changes nothing: no byte of the library's records or of the caller's memory, no
// storage list, no platform call, and, but for a disposal, no address query.
TEST_F(HostileValuesTest, EveryHandleTakingExportTreatsAValueThatIsNotALiveHandleAsNull)
{
    const std::vector<Value> values = Values();
    for (const HandleCall& call : kHandleCalls) {
        SCOPED_TRACE(call.name);
        SetLastMemoryError(kStaleCode);
        ASSERT_EQ(call.call(nullptr), call.null) << "null itself";
        for (const Value& v : values) {
            SCOPED_TRACE(v.name);
            const std::vector<OwnedBytes> owned = Owned();
            const StorageCounts before = CountStorage();
            const HandleRecord* freeHead = FreeRecordList;
            const uint64_t platformCalls = PlatformCallsSoFar();
            const uint64_t queries = Plinth::testing::AddressQueryCount();
            Outcome expected = call.null;
            if (std::string(call.name) == "NilHandle" || std::string(call.name) == "MxDisposeHandle") {
                expected.code = kErrNilHandle; // a disposal refuses every such value as it refuses null
            }
            SetLastMemoryError(kStaleCode);
            EXPECT_EQ(call.call(v.value), expected);
            for (const OwnedBytes& o : owned) {
                EXPECT_EQ(std::memcmp(o.address, o.before.data(), o.size), 0) << "bytes at " << o.address << " changed";
            }
            const StorageCounts after = CountStorage();
            EXPECT_EQ(after.liveHandles, before.liveHandles);
            EXPECT_EQ(after.freeRecords, before.freeRecords);
            EXPECT_EQ(after.heapZones, before.heapZones);
            EXPECT_EQ(after.globalBlocks, before.globalBlocks);
            EXPECT_EQ(FreeRecordList, freeHead);
            // MxHandToHand makes a new empty handle, as for null, and its record comes from the pool.
            if (!call.null.variableIsNewEmptyHandle) {
                EXPECT_EQ(PlatformCallsSoFar(), platformCalls) << "no system call";
            }
            const bool disposal = std::string(call.name) == "MxDisposeHandle" || std::string(call.name) == "NilHandle";
            if (!disposal) {
                EXPECT_EQ(Plinth::testing::AddressQueryCount(), queries) << "no address query";
            } else if (IsRecordAddress(v.value)) {
                EXPECT_EQ(Plinth::testing::AddressQueryCount(), queries) << "a record of our own needs no query";
            }
            ASSERT_STORAGE_CONSISTENT();
        }
    }
    // Nothing of the caller's went into the pool: the next handles are distinct records of our own.
    Handle a = MxNewHandle(10);
    Handle b = MxNewHandle(0);
    EXPECT_TRUE(IsRecordAddress(a));
    EXPECT_TRUE(IsRecordAddress(b));
    EXPECT_NE(a, b);
    MxDisposeHandle(a);
    MxDisposeHandle(b);
}

// A disposed handle whose record waits in the pool: a resize or an insertion once linked the free
// record into a zone's list (and crashed on its null zone), so that the pool later gave one record
// to two handles. Now both are refused as for null, and the next two creations get two records.
TEST_F(CallerMistakesTest, ADisposedHandleCannotBeResizedIntoTwoHandles)
{
    for (uint32_t size : {0u, 64u, 20000u}) {
        SCOPED_TRACE(size);
        ResetStorage();
        Handle keeper = MxNewHandle(16);
        Handle h = MxNewHandle(size);
        MxDisposeHandle(h);
        SetLastMemoryError(kStaleCode);
        EXPECT_EQ(MxSetHandleSize(h, 200), 1);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        InsertHandItem(-1, h, 4, kItem);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        EXPECT_EQ(DeleteHandItem(0, h, 4), 1);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        ASSERT_STORAGE_CONSISTENT();
        Handle first = MxNewHandle(8);
        Handle second = MxNewHandle(8);
        EXPECT_EQ(first, h) << "the disposed record is the first handed out again";
        EXPECT_NE(second, first);
        std::memset(*first, 1, 8);
        std::memset(*second, 2, 8);
        EXPECT_EQ(NonZeroBytes(*first, 0, 8), 8u);
        EXPECT_EQ((*first)[0], 1);
        MxDisposeHandle(first);
        MxDisposeHandle(second);
        MxDisposeHandle(keeper);
        EXPECT_STORAGE_CONSISTENT();
    }
}

// A handle disposed of on another thread between an item call's own check and its resize: the
// resize takes ModuleLock after the check, so the disposal is made to happen right there, from a
// hook on the lock (the same thread, as the recursive lock allows). The call must then fail as for
// any disposed handle, not resize a released record.
class DisposeWhenResizing : public halyard::testing::LockEvents {
public:
    explicit DisposeWhenResizing(Handle h) : h_(h) { halyard::testing::SetLockEvents(this); }
    ~DisposeWhenResizing() override { halyard::testing::SetLockEvents(nullptr); }
    DisposeWhenResizing(const DisposeWhenResizing&) = delete;
    DisposeWhenResizing& operator=(const DisposeWhenResizing&) = delete;

    void OnLocked(const halyard::threads::RecursiveMutex& mutex, const char* tag) override
    {
        if (&mutex == &ModuleLock && h_ != nullptr && std::strcmp(tag, "MxSetHandleSize") == 0) {
            Handle h = h_;
            h_ = nullptr;
            MxDisposeHandle(h);
        }
    }
    void OnUnlocking(const halyard::threads::RecursiveMutex&) override {}
    bool Disposed() const { return h_ == nullptr; }

private:
    Handle h_;
};

TEST_F(CallerMistakesTest, ItemCallsOnAHandleDisposedBeforeTheirResizeFailCleanly)
{
    struct Case {
        const char* name;
        uint32_t size; // of the handle: empty, in a zone, in global memory
        bool insert;
    };
    // clang-format off
    const Case cases[] = {
        {"insert, empty handle", 0, true},   {"insert, zone block", 64, true},
        {"insert, global block", 20000, true}, {"delete, zone block", 64, false},
        {"delete, global block", 20000, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetStorage();
        Handle keeper = MxNewHandle(16);
        std::memset(*keeper, 7, 16);
        Handle h = MxNewHandle(c.size);
        ASSERT_NE(h, nullptr);
        {
            DisposeWhenResizing disposer(h);
            if (c.insert) {
                InsertHandItem(-1, h, 4, kItem);
            } else {
                EXPECT_EQ(DeleteHandItem(0, h, 4), 1);
            }
            EXPECT_TRUE(disposer.Disposed()) << "the resize took ModuleLock";
        }
        EXPECT_EQ(GetLastMemoryError(), kErrBlock);
        EXPECT_EQ(MxGetHandleSize(h), 0u);
        ASSERT_STORAGE_CONSISTENT();
        EXPECT_EQ(NonZeroBytes(*keeper, 0, 16), 16u) << "the other handle is untouched";
        Handle next = MxNewHandle(8);
        EXPECT_EQ(next, h) << "the record went back to the pool once, and only once";
        EXPECT_NE(MxNewHandle(8), h);
        EXPECT_STORAGE_CONSISTENT();
    }
}

// A value pointing inside a live record, given on one thread while the record's owner locks and
// unlocks it on another: the value is refused without reading the record, so nothing races (the
// tsan preset runs this) and the owner's flags end as the owner left them.
TEST_F(CallerMistakesTest, AnInteriorValueDoesNotTouchTheLiveRecordItPointsInto)
{
    Handle h = MxNewHandle(100);
    char* inside = reinterpret_cast<char*>(RecordOf(h));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ownerRounds{0};
    std::thread owner([&] {
        while (!stop.load()) {
            MxHLock(h);
            MxHUnlock(h);
            ownerRounds.fetch_add(1);
        }
    });
    while (ownerRounds.load() == 0) {
        std::this_thread::yield(); // the owner is at work before the values are given
    }
    constexpr uint32_t kRounds = 5000;
    const std::size_t offsets[] = {1, offsetof(HandleRecord, signature), offsetof(HandleRecord, flags)};
    uint64_t refused = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        for (std::size_t offset : offsets) {
            Handle value = AsHandle(inside + offset);
            MxHLock(value);
            MxHUnlock(value);
            refused += MxGetHandleSize(value) == 0 ? 1u : 0u;
            MxDisposeHandle(value);
        }
    }
    stop.store(true);
    owner.join();
    EXPECT_EQ(refused, uint64_t{kRounds} * std::size(offsets));
    EXPECT_EQ(LoadFlags(RecordOf(h)) & kHandleLowFlags, 0);
    EXPECT_EQ(MxGetHandleSize(h), 100u);
    MxDisposeHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
}

// Counts the calls that reach the small-block allocator, granting every allocation.
class AllocatorCalls : public halyard::testing::AllocatorEvents {
public:
    AllocatorCalls() { halyard::testing::SetAllocatorEvents(this); }
    ~AllocatorCalls() override { halyard::testing::SetAllocatorEvents(nullptr); }
    AllocatorCalls(const AllocatorCalls&) = delete;
    AllocatorCalls& operator=(const AllocatorCalls&) = delete;

    bool OnAllocate(unsigned) override
    {
        ++calls;
        return true;
    }
    void OnDispose(void*, unsigned) override { ++calls; }
    uint32_t calls = 0;
};

// A Handle, or a pointer into a record, given where an export expects a pointer block, the address
// of a pointer variable or a buffer to write (a void* parameter takes a Handle without a word from
// the compiler). Read as a pointer block, the 4 bytes before it (a neighbour record's) were taken
// for a size, and the record went to the allocator, to be handed out again as a pointer block while
// its handle lived on; taken for a variable or a buffer, the record's fields were overwritten. Each
// such call now reads and writes nothing there and calls no allocator: every record, every handle
// and the code are as they were.
TEST_F(CallerMistakesTest, AHandleGivenForAPointerBlockOrABufferLeavesEveryRecordAlone)
{
    Handle first = MxNewHandle(100); // the first record of the page
    Handle second = MxNewHandle(200);
    Handle empty = MxNewHandle(0);
    Handle disposed = MxNewHandle(8);
    MxDisposeHandle(disposed);
    WritePattern(*first, 100);
    WritePattern(*second, 200);
    char* const page = reinterpret_cast<char*>(RecordOf(first));
    const std::vector<char> records(page, page + kRecordsPerPage * sizeof(HandleRecord));
    struct Value {
        const char* name;
        void* value;
    };
    const Value values[] = {
        {"the first record's handle", first},
        {"a live handle", second},
        {"an empty handle", empty},
        {"a disposed handle", disposed},
        {"a live record's zone field", reinterpret_cast<char*>(second) + offsetof(HandleRecord, zone)},
        {"the page's last record, never handed out", RecordOf(first) + (kRecordsPerPage - 1)},
    };
    static const char kSource[16] = "source bytes";
    struct Call {
        const char* name;
        void (*call)(void* value);
    };
    // clang-format off
    const Call calls[] = {
        {"MxGetPtrSize", [](void* v) { EXPECT_EQ(MxGetPtrSize(v), 0u); }},
        {"MxSetPtrSize with it as the variable", [](void* v) { MxSetPtrSize(static_cast<void**>(v), 16); }},
        {"MxHandToHand with it as the variable",
         [](void* v) { EXPECT_EQ(MxHandToHand(static_cast<Handle*>(v)), kErrMemFull); }},
        {"MxBlockMove to it", [](void* v) { MxBlockMove(kSource, v, sizeof kSource); }},
        {"FillMem over it", [](void* v) { FillMem(v, 16, 0xEE); }},
        {"MxDisposePtr", [](void* v) { MxDisposePtr(v); }},
        {"MxSetPtrSize of a variable holding it",
         [](void* v) {
             void* variable = v;
             MxSetPtrSize(&variable, 16);
             EXPECT_EQ(variable, v);
         }},
    };
    // clang-format on
    AllocatorCalls allocator;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        for (const Value& v : values) {
            SCOPED_TRACE(v.name);
            SetLastMemoryError(kStaleCode);
            call.call(v.value);
            EXPECT_EQ(GetLastMemoryError(), kStaleCode);
            EXPECT_EQ(allocator.calls, 0u);
            ASSERT_EQ(std::memcmp(page, records.data(), records.size()), 0) << "a record changed";
        }
    }
    // UnpackHandle writes to its destination from a handle's own bytes.
    for (const Value& v : values) {
        SCOPED_TRACE(v.name);
        int16_t cursor = 0;
        UnpackHandle(second, &cursor, 16, v.value);
        EXPECT_EQ(cursor, 0);
        ASSERT_EQ(std::memcmp(page, records.data(), records.size()), 0) << "a record changed";
    }
    // A buffer that starts before the page and runs into its first record is refused too: the
    // whole range counts, not only its first byte.
    char* const intoFirst = page - 8;
    MxBlockMove(kSource, intoFirst, sizeof kSource);
    ASSERT_EQ(std::memcmp(page, records.data(), records.size()), 0) << "MxBlockMove changed a record";
    FillMem(intoFirst, 16, 0xEE);
    ASSERT_EQ(std::memcmp(page, records.data(), records.size()), 0) << "FillMem changed a record";
    int16_t cursor = 0;
    UnpackHandle(second, &cursor, 16, intoFirst);
    EXPECT_EQ(cursor, 0);
    ASSERT_EQ(std::memcmp(page, records.data(), records.size()), 0) << "UnpackHandle changed a record";
    EXPECT_EQ(allocator.calls, 0u);
    EXPECT_EQ(MxGetHandleSize(first), 100u);
    EXPECT_EQ(PatternMismatches(*first, 100), 0u);
    EXPECT_EQ(PatternMismatches(*second, 200), 0u);
    for (Handle h : {first, second, empty}) {
        MxDisposeHandle(h);
        EXPECT_EQ(GetLastMemoryError(), kErrNone);
    }
    // Real pointer blocks and buffers are served as before.
    void* p = MxNewPtr(16);
    ASSERT_NE(p, nullptr);
    MxBlockMove(kSource, p, sizeof kSource);
    MxSetPtrSize(&p, 32);
    EXPECT_EQ(MxGetPtrSize(p), 32u);
    EXPECT_EQ(std::memcmp(p, kSource, sizeof kSource), 0);
    MxDisposePtr(p);
    EXPECT_EQ(allocator.calls, 4u) << "two allocations and two releases";
}

// A Handle, or a pointer into a record, given for the cursor of PackHandle or UnpackHandle, which
// the call reads as an offset and advances: read from an empty handle's master pointer (null) or a
// record's size field, the offset was in range, the bytes were copied and the record's field was
// overwritten with the advanced cursor (an empty handle then named a block at address 4). Now
// nothing is copied there and every record stays as it was.
TEST_F(CallerMistakesTest, AHandleGivenForACursorLeavesEveryRecordAlone)
{
    Handle data = MxNewHandle(40000); // every offset a cursor can hold lies inside it
    Handle empty = MxNewHandle(0);
    Handle sized = MxNewHandle(200);
    WritePattern(*data, 40000);
    const auto recordBytes = [&] {
        std::vector<char> all;
        for (Handle h : {data, empty, sized}) {
            const char* record = reinterpret_cast<const char*>(RecordOf(h));
            all.insert(all.end(), record, record + sizeof(HandleRecord));
        }
        return all;
    };
    const std::vector<char> records = recordBytes();
    const std::vector<char> bytes(*data, *data + 40000);
    int16_t* const cursors[] = {
        reinterpret_cast<int16_t*>(empty),
        reinterpret_cast<int16_t*>(reinterpret_cast<char*>(sized) + offsetof(HandleRecord, size)),
    };
    static const char kSource[4] = {'p', 'a', 'c', 'k'};
    for (int16_t* cursor : cursors) {
        char out[4] = {'o', 'u', 't', '!'};
        PackHandle(data, cursor, 4, kSource);
        UnpackHandle(data, cursor, 4, out);
        EXPECT_EQ(*empty, nullptr);
        EXPECT_EQ(MxGetHandleSize(sized), 200u);
        ASSERT_TRUE(recordBytes() == records) << "a record changed";
        EXPECT_EQ(std::memcmp(out, "out!", 4), 0) << "nothing is copied out";
    }
    EXPECT_EQ(std::memcmp(*data, bytes.data(), bytes.size()), 0) << "nothing is copied in";
    // A cursor of the caller's own is served as before.
    int16_t cursor = 0;
    PackHandle(data, &cursor, 4, kSource);
    EXPECT_EQ(cursor, 4);
    EXPECT_EQ(std::memcmp(*data, kSource, 4), 0);
    for (Handle h : {data, empty, sized}) {
        MxDisposeHandle(h);
    }
}

// MxHandToHand without a variable to read the source from and store the copy in: once a read
// through null, now a copy that cannot be made, with no handle made and the code untouched.
TEST_F(CallerMistakesTest, MxHandToHandWithoutAVariableMakesNothing)
{
    const StorageCounts before = CountStorage();
    SetLastMemoryError(kStaleCode);
    EXPECT_EQ(MxHandToHand(nullptr), kErrMemFull);
    EXPECT_EQ(GetLastMemoryError(), kStaleCode);
    EXPECT_EQ(CountStorage().liveHandles, before.liveHandles);
}

// A null buffer given with a count above 0 to the item, cursor and byte operations: once a fault on
// its first byte (for an insertion, after the handle had been grown), now a call that reads and
// writes nothing, leaving the handle's size and bytes, the cursor and the code as they were.
TEST_F(CallerMistakesTest, ANullBufferWithACountCopiesAndFillsNothing)
{
    Handle h = MxNewHandle(16);
    WritePattern(*h, 16);
    struct Call {
        const char* name;
        void (*call)(Handle h, int16_t* cursor);
    };
    // clang-format off
    const Call calls[] = {
        {"InsertHandItem at 0", [](Handle v, int16_t*) { InsertHandItem(0, v, 4, nullptr); }},
        {"InsertHandItem appending", [](Handle v, int16_t*) { InsertHandItem(-1, v, 4, nullptr); }},
        {"PackHandle from null", [](Handle v, int16_t* c) { PackHandle(v, c, 4, nullptr); }},
        {"UnpackHandle to null", [](Handle v, int16_t* c) { UnpackHandle(v, c, 4, nullptr); }},
        {"MxBlockMove from null", [](Handle v, int16_t*) { MxBlockMove(nullptr, *v, 4); }},
        {"MxBlockMove to null", [](Handle v, int16_t*) { MxBlockMove(*v, nullptr, 4); }},
        {"FillMem of null", [](Handle, int16_t*) { FillMem(nullptr, 4, 0xEE); }},
    };
    // clang-format on
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const char* block = *h;
        int16_t cursor = 2;
        SetLastMemoryError(kStaleCode);
        call.call(h, &cursor);
        EXPECT_EQ(GetLastMemoryError(), kStaleCode);
        EXPECT_EQ(cursor, 2);
        EXPECT_EQ(*h, block);
        EXPECT_EQ(MxGetHandleSize(h), 16u);
        EXPECT_EQ(PatternMismatches(*h, 16), 0u);
    }
    MxDisposeHandle(h);
}

#if !defined(MEMORY_EXPENSIVE_CHECKS)
// MemoryTerminate called while other threads are still inside the library (which the host must
// not do) once walked ZoneList and the zone index, which those threads free as their zones go.
// With no record purgeable anywhere, as always outside tests, it now reads no zone at all: here
// ZoneList names an address no read may follow while it runs. (The expensive checks walk storage
// after every MemoryTerminate, so they stay out of this test.)
TEST_F(CallerMistakesTest, MemoryTerminateWithNothingPurgeableReadsNoZone)
{
    Handle h = MxNewHandle(100);
    Handle large = MxNewHandle(20000);
    ASSERT_NE(ZoneList, nullptr);
    Zone* const zones = ZoneList;
    ZoneList = reinterpret_cast<Zone*>(uintptr_t{alignof(Zone)});
    MemoryTerminate();
    ZoneList = zones;
    EXPECT_EQ(MxGetHandleSize(h), 100u);
    EXPECT_EQ(MxGetHandleSize(large), 20000u);
    // With a purgeable record it purges as before.
    StoreFlags(RecordOf(h), kHandlePurgeable);
    MemoryTerminate();
    EXPECT_EQ(*h, nullptr) << "the purgeable block was released";
    EXPECT_NE(*large, nullptr);
    ClearFlags(RecordOf(h), kHandlePurgeable);
    MemoryTerminate();
    MxDisposeHandle(h);
    MxDisposeHandle(large);
}
#endif

std::vector<char> Bytes(Handle h) { return std::vector<char>(*h, *h + MxGetHandleSize(h)); }

// The live check against a plain model over many pages: an address is a record exactly when some
// page holds it at a whole number of records from its start, and a live one while that record is in
// use. Every address around and inside each page is asked, so the granules where one page ends and
// the next begins are all met.
TEST_F(CallerMistakesTest, LiveCheckKnowsExactlyTheRecordsInUse)
{
    constexpr uint32_t kPages = 24;
    std::vector<Handle> handles;
    for (uint32_t i = 0; i < kPages * kRecordsPerPage; ++i) {
        handles.push_back(MxNewHandle(0));
        ASSERT_NE(handles.back(), nullptr);
    }
    // Every third handle is disposed of, so free and used records alternate.
    for (std::size_t i = 0; i < handles.size(); i += 3) {
        MxDisposeHandle(handles[i]);
    }
    // Storage starts as at load, so the pages are handed out one after the other, records in order.
    std::vector<uintptr_t> pages; // first record of each page, ascending
    for (std::size_t i = 0; i < handles.size(); i += kRecordsPerPage) {
        pages.push_back(reinterpret_cast<uintptr_t>(handles[i]));
    }
    std::sort(pages.begin(), pages.end());
    constexpr uintptr_t kRecordBytes = kRecordsPerPage * sizeof(HandleRecord);
    auto expectedRecord = [&pages](uintptr_t address) {
        auto after = std::upper_bound(pages.begin(), pages.end(), address);
        if (after == pages.begin()) {
            return false;
        }
        const uintptr_t offset = address - *(after - 1);
        return offset < kRecordBytes && offset % sizeof(HandleRecord) == 0;
    };
    uint64_t asked = 0;
    uint64_t records = 0;
    for (uintptr_t page : pages) {
        for (uintptr_t address = page - 2 * sizeof(HandleRecord);
             address < page + kRecordBytes + 2 * sizeof(HandleRecord); address += alignof(HandleRecord)) {
            const bool expected = expectedRecord(address);
            ++asked;
            records += expected && address >= page && address < page + kRecordBytes ? 1 : 0;
            ASSERT_EQ(IsRecordAddress(reinterpret_cast<const void*>(address)), expected) << std::hex << address;
        }
    }
    EXPECT_EQ(records, uint64_t{kPages} * kRecordsPerPage) << "every record met once";
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ASSERT_EQ(IsLiveRecord(handles[i]), i % 3 != 0) << i;
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (i % 3 != 0) {
            MxDisposeHandle(handles[i]);
        }
    }
    EXPECT_GT(asked, records);
}

// An item read from the handle's own data is the item as it stood at the call, whatever the
// insertion does to the array: the resize may move the block (freeing the old one) and the shift
// moves the bytes the item was read from.
TEST_F(CallerMistakesTest, ItemTakenFromTheHandleItselfIsInsertedAsItWasAtTheCall)
{
    struct Case {
        const char* name;
        int16_t itemSize;
        uint32_t oldSize; // a whole number of items, perhaps with spare bytes after them
        int32_t index;
        uint32_t itemOffset;  // where the item starts in the handle's data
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
        {"the first item, from a HeapZone block that moves", 100, 2000, 5, 0, PlatformCall::HeapReAllocate},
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
