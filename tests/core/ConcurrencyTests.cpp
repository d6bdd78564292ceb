// Tests of ModuleLock as the operations use it (tags, balance, what runs outside it, release on
// failure) and of many threads working on their own handles and pointer blocks at once, with lock
// marks changing while purges on other threads read them. Run under TSan as well.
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
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;

// Records every Lock and Unlock of ModuleLock, in order, with the depth of the locking thread, and
// runs optional probes at those moments (on the locking thread, with the lock held).
class LockRecorder : public halyard::testing::LockEvents {
public:
    // An unlock has an empty tag, because OnUnlocking is not given one; only its place in the
    // order and its depth say which lock it ends.
    struct Event {
        bool locked; // false: unlocking
        std::string tag;
        int depth; // the thread's depth after the lock, or before the unlock
    };

    LockRecorder() { halyard::testing::SetLockEvents(this); }
    ~LockRecorder() override { halyard::testing::SetLockEvents(nullptr); }
    // The hook holds the address of this object, so a copy would not be the one that is called.
    LockRecorder(const LockRecorder&) = delete;
    LockRecorder& operator=(const LockRecorder&) = delete;

    void OnLocked(const halyard::threads::RecursiveMutex& mutex, const char* tag) override
    {
        // The hook is told of other recursive mutexes too; counting those would upset both the
        // depth and the alternation that BalancedTags checks.
        if (&mutex != &ModuleLock) {
            return;
        }
        // The depth is raised before a lock is recorded and lowered after an unlock is, so both
        // ends of one pair carry the same number: a plain pair gives 1, 1, and a nested one would
        // give 1, 2, 2, 1.
        ++depth_;
        Add(Event{true, tag, depth_});
        // The probe runs after Add has let go of mutex_ but while ModuleLock is held. It must not
        // take ModuleLock unconditionally, since that would come back here and run the probe again
        // without end.
        if (onLocked) {
            onLocked();
        }
    }
    void OnUnlocking(const halyard::threads::RecursiveMutex& mutex) override
    {
        if (&mutex != &ModuleLock) {
            return;
        }
        Add(Event{false, {}, depth_});
        --depth_;
        if (onUnlocking) {
            onUnlocking();
        }
    }

    // The tags in order, after checking that every lock was unlocked before the next one was taken.
    std::vector<std::string> BalancedTags() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> tags;
        // With strict alternation the locks sit at even indexes: lock, unlock, lock, unlock yields
        // the tags of events 0 and 2. The checks are EXPECTs because an ASSERT cannot be used in a
        // function that returns a value.
        for (std::size_t i = 0; i < events_.size(); ++i) {
            const Event& e = events_[i];
            EXPECT_EQ(e.depth, 1) << "the lock is never taken twice by one thread";
            EXPECT_EQ(e.locked, i % 2 == 0) << "event " << i << ": locks and unlocks alternate";
            if (e.locked) {
                tags.push_back(e.tag);
            }
        }
        EXPECT_EQ(events_.size() % 2, 0u) << "every lock is unlocked";
        return tags;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }

    // Both probes are read without mutex_, so set or clear them only while no other thread can be
    // taking ModuleLock. An empty one is skipped.
    std::function<void()> onLocked;
    std::function<void()> onUnlocking;

private:
    void Add(Event e)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(e));
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    // Per thread, so that two threads taking the lock in turn do not look like one thread nesting
    // it. Being static it also outlives each recorder, which must therefore be created and
    // destroyed while the thread does not hold the lock, or the count starts off wrong for the
    // next one.
    static thread_local int depth_;
};

thread_local int LockRecorder::depth_ = 0;

class ModuleLockTest : public Testing::StorageTest {};

using Strings = std::vector<std::string>;

TEST_F(ModuleLockTest, EachOperationTakesTheLockOnceUnderItsOwnNameOrNotAtAll)
{
    struct Case {
        const char* name;
        std::function<void(Handle small, Handle large)> call;
        // The expected tags in order; an empty list means that the call must not touch ModuleLock.
        Strings tags;
    };
    const Strings none;
    // A tag names the operation that does the locking, not always the one called: MxNewHandleClear
    // and MxHandToHand are expected to lock as MxNewHandle, and the item calls as MxSetHandleSize.
    const Strings newHandle{"MxNewHandle"};
    const Strings dispose{"MxDisposeHandle"};
    const Strings resize{"MxSetHandleSize"};
    const Case cases[] = {
        {"MxNewHandle", [](Handle, Handle) { MxNewHandle(10); }, newHandle},
        {"MxNewHandle(0)", [](Handle, Handle) { MxNewHandle(0); }, newHandle},
        {"MxNewHandle failing",
         [](Handle, Handle) {
             // Two refusals, so that a second attempt after a purge is refused as well. The whole
             // failing call must still show one lock and one unlock.
             FailPlatformCall(PlatformCall::MovableAllocate, 0, 2);
             MxNewHandle(20000);
         },
         newHandle},
        {"MxNewHandleClear", [](Handle, Handle) { MxNewHandleClear(20000); }, newHandle},
        {"MxDisposeHandle", [](Handle s, Handle) { MxDisposeHandle(s); }, dispose},
        {"MxDisposeHandle(null)", [](Handle, Handle) { MxDisposeHandle(nullptr); }, dispose},
        {"MxDisposeHandle failing",
         [](Handle s, Handle) {
             // The 12-byte handle lives in a HeapZone, so its disposal meets this refusal; the
             // lock has to be let go on that path too.
             FailPlatformCall(PlatformCall::HeapRelease);
             MxDisposeHandle(s);
         },
         dispose},
        {"NilHandle", [](Handle s, Handle) { NilHandle(s); }, dispose},
        {"NilHandle(null)", [](Handle, Handle) { NilHandle(nullptr); }, none},
        {"MxEmptyHandle", [](Handle s, Handle) { MxEmptyHandle(s); }, Strings{"MxEmptyHandle"}},
        {"MxEmptyHandle(null)", [](Handle, Handle) { MxEmptyHandle(nullptr); }, Strings{"MxEmptyHandle"}},
        {"MxSetHandleSize", [](Handle s, Handle) { MxSetHandleSize(s, 50); }, resize},
        {"MxSetHandleSize(null)", [](Handle, Handle) { MxSetHandleSize(nullptr, 50); }, resize},
        {"MxSetHandleSize failing",
         [](Handle, Handle l) {
             // Growing the global block and allocating a new one in its place are each refused
             // twice, which leaves the resize no way to succeed, and all the attempts belong to
             // one locked stretch.
             FailPlatformCall(PlatformCall::MovableReAllocate, 0, 2);
             FailPlatformCall(PlatformCall::MovableAllocate, 0, 2);
             MxSetHandleSize(l, 30000);
         },
         resize},
        {"MxReallocateHandle", [](Handle, Handle l) { MxReallocateHandle(l, 100); }, resize},
        {"MxHandToHand",
         [](Handle s, Handle) {
             // MxHandToHand replaces the variable it is given with the duplicate, so it works on a
             // local one. The duplicate is left behind for ResetStorage to clear away.
             Handle v = s;
             MxHandToHand(&v);
         },
         newHandle},
        {"InsertHandItem", [](Handle s, Handle) { InsertHandItem(0, s, 4, "item"); }, resize},
        {"DeleteHandItem", [](Handle s, Handle) { DeleteHandItem(0, s, 4); }, resize},
        {"MxHLock and MxHUnlock",
         [](Handle s, Handle) {
             MxHLock(s);
             MxHUnlock(s);
             MxHLock(nullptr);
             MxHUnlock(nullptr);
             MxHLockHi(s);
         },
         none},
        {"MxGetHandleSize", [](Handle s, Handle) { MxGetHandleSize(s); }, none},
        {"stream and byte utilities",
         [](Handle s, Handle l) {
             int16_t cursor = 0;
             PackHandle(s, &cursor, 4, "abcd");
             cursor = 0;
             char out[4];
             UnpackHandle(s, &cursor, 4, out);
             MxBlockMove(*s, *l, 12);
             FillMem(*l, 12, 0);
         },
         none},
        {"pointer blocks",
         [](Handle, Handle) {
             void* p = MxNewPtr(10);
             MxSetPtrSize(&p, 100);
             MxGetPtrSize(p);
             MxDisposePtr(p);
             MxDisposePtr(MxNewPtrClear(10));
         },
         none},
        {"start and stop",
         [](Handle, Handle) {
             InitMemoryMgr();
             MemoryTerminate();
         },
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases dispose of a handle and others leave new ones behind; starting from fresh
        // storage means that none of them has to clean up.
        Testing::ResetStorage();
        Handle small = MxNewHandle(12);
        Handle large = MxNewHandle(20000);
        std::memcpy(*small, "PPPPQQQQRRRR", 12);
        // Created only after the two handles, so that their own MxNewHandle locks are not
        // recorded, and destroyed at the end of the round, before the next reset and set-up.
        LockRecorder recorder;
        c.call(small, large);
        EXPECT_EQ(recorder.BalancedTags(), c.tags);
        // A planned refusal that the call did not use up would otherwise hit the set-up of the
        // next case.
        Platform::ClearPlatformFaults();
    }
}

TEST_F(ModuleLockTest, FillsCopiesAndItemMovesRunOutsideTheLock)
{
    // The record handed out next is the one disposed of last, so the probes know the new handle
    // before the call returns it. A probe that writes into the new block just before the unlock is
    // overwritten only by a fill or copy that comes after the unlock.
    struct Case {
        const char* name;
        uint32_t size;
        bool duplicate;
    } cases[] = {
        {"MxNewHandleClear, HeapZone", 100, false},
        {"MxNewHandleClear, global memory", 20000, false},
        {"MxHandToHand, HeapZone", 100, true},
        {"MxHandToHand, global memory", 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ResetStorage();
        Handle source = MxNewHandle(c.size);
        std::memset(*source, 0x11, c.size);
        // The order matters: source is made first, so that the record released here is the last
        // one disposed of and therefore the next to be handed out.
        Handle next = MxNewHandle(0);
        MxDisposeHandle(next);
        LockRecorder recorder;
        // The size is read from the record at that moment, because the block exists only once the
        // creation under the lock has set it up. The value 0x5A differs from both expected
        // contents, 0x11 and 0, so a fill or copy done before the unlock would leave it showing.
        recorder.onUnlocking = [next] {
            if (*next != nullptr) {
                std::memset(*next, 0x5A, RecordOf(next)->size);
            }
        };
        Handle made = source;
        if (c.duplicate) {
            ASSERT_EQ(MxHandToHand(&made), 0);
        } else {
            made = MxNewHandleClear(c.size);
        }
        recorder.onUnlocking = nullptr;
        // If another record had been handed out, the probe would have written nothing to the new
        // block and the contents check below would prove nothing.
        ASSERT_EQ(made, next);
        const std::string expected(c.size, c.duplicate ? '\x11' : '\0');
        EXPECT_EQ(std::string(*made, c.size), expected);
        EXPECT_EQ(recorder.BalancedTags(), Strings{"MxNewHandle"});
    }

    // An insertion moves its items after the resize has unlocked; a deletion before it locks.
    Testing::ResetStorage();
    Handle array = MxNewHandle(12);
    std::memcpy(*array, "PPPPQQQQRRRR", 12);
    std::string atLock;
    std::string atUnlock;
    LockRecorder recorder;
    // Both probes run in both calls, so each string holds what the latest call saw: atUnlock is
    // compared before the deletion overwrites it, and atLock after the deletion has replaced what
    // the insertion stored.
    recorder.onLocked = [&] { atLock.assign(*array, MxGetHandleSize(array)); };
    // Only the 12 old bytes are taken, since the 4 that the insertion's resize adds have not been
    // given a value yet.
    recorder.onUnlocking = [&] { atUnlock.assign(*array, 12); };
    InsertHandItem(0, array, 4, "XXXX");
    EXPECT_EQ(atUnlock, "PPPPQQQQRRRR") << "resized, nothing moved yet";
    EXPECT_EQ(std::string(*array, 16), "XXXXPPPPQQQQRRRR");
    EXPECT_EQ(DeleteHandItem(1, array, 4), 0);
    // Deleting item 1 from XXXXPPPPQQQQRRRR moves bytes 8 to 15 down to 4 to 11. The size is still
    // 16 when the lock is taken, so the last RRRR appears twice until the resize cuts it off.
    EXPECT_EQ(atLock, "XXXXQQQQRRRRRRRR") << "moved before the resize";
    EXPECT_EQ(std::string(*array, 12), "XXXXQQQQRRRR");
    recorder.onLocked = nullptr;
    recorder.onUnlocking = nullptr;
}

TEST_F(ModuleLockTest, AFailedOperationReleasesTheLockForOtherThreads)
{
    // ModuleLock is recursive, so this thread could take it again even if the failed call had kept
    // it. Only a call from another thread shows that it was released.
    EXPECT_EQ(MxSetHandleSize(nullptr, 10), 1);
    EXPECT_EQ(GetLastMemoryError(), kErrBlock);
    Handle made = nullptr;
    std::thread other([&made] { made = MxNewHandle(10); }); // would wait forever on a held lock
    other.join();
    EXPECT_NE(made, nullptr);

    // An exception from the address query passes out of the disposal, which lets go of the lock.
    struct ThrowingQuery : Plinth::testing::AddressEvents {
        int OnQuery(const void*) override { throw std::runtime_error("query failed"); }
    } throwing;
    Plinth::testing::SetAddressEvents(&throwing);
    // A record on the stack does not belong to the library's own pages, so its disposal goes on to
    // the address query, which throws while ModuleLock is held.
    HandleRecord foreign{};
    EXPECT_THROW(MxDisposeHandle(reinterpret_cast<Handle>(&foreign)), std::runtime_error);
    Plinth::testing::SetAddressEvents(nullptr);
    Handle afterThrow = nullptr;
    std::thread again([&afterThrow] { afterThrow = MxNewHandle(20); });
    again.join();
    EXPECT_NE(afterThrow, nullptr);
    EXPECT_STORAGE_CONSISTENT();
}

// --- Many threads at once ----------------------------------------------------------------------

uint8_t ByteOf(uint32_t owner, uint32_t serial, uint32_t i)
{
    // The sum wraps to a byte. Owner 1 with serial 1 gives 38, 39, 40 and so on, while owner 2
    // with the same serial starts at 69, so bytes that strayed from another worker's handle or
    // from an earlier write are likely to differ.
    return static_cast<uint8_t>(owner * 31u + serial * 7u + i);
}

// One handle of a worker and what its bytes must be. Every byte of the handle is defined: new
// bytes are written as soon as they appear.
struct OwnedHandle {
    // A null handle marks a free slot, and its bytes are then empty. Otherwise bytes is the model
    // that the real contents are compared with, and each operation must be applied to both.
    Handle h = nullptr;
    std::vector<uint8_t> bytes;
};

class ConcurrencyTest : public Testing::StorageTest {};

// A worker's life: many rounds over its own handles, with every kind of operation, checking each
// handle's bytes after each step. Failures are reported by returning a description.
std::string RunWorker(uint32_t owner, uint32_t rounds)
{
    // The seed depends only on the owner, so a worker draws the same random numbers on each run;
    // what varies is how the threads interleave.
    std::mt19937 random(owner * 7919u + 1u);
    auto pick = [&random](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    auto pickSize = [&] {
        // The ranges are 0 to 63, 0 to 2047, 8100 to 8299 and 8193 to 20192, which gives empty
        // handles, blocks in zones and blocks in global memory, and lets resizes move a handle
        // between them.
        switch (pick(4)) {
        case 0:
            return pick(64);
        case 1:
            return pick(2048);
        case 2:
            return 8100 + pick(200);
        default:
            return 8193 + pick(12000);
        }
    };
    std::vector<OwnedHandle> handles(12);
    std::vector<std::pair<void*, uint32_t>> pointers(4, {nullptr, 0});
    uint32_t serial = 0;

    // Returns an empty string when all is well. The contents are compared only if there are some,
    // because an empty handle has no block to point at.
    auto check = [&](const OwnedHandle& o, const char* step) -> std::string {
        if (MxGetHandleSize(o.h) != o.bytes.size()) {
            return std::string(step) + ": size " + std::to_string(MxGetHandleSize(o.h)) + ", expected " +
                   std::to_string(o.bytes.size());
        }
        if (!o.bytes.empty() && std::memcmp(*o.h, o.bytes.data(), o.bytes.size()) != 0) {
            return std::string(step) + ": contents differ";
        }
        return {};
    };
    // Gives new values to the bytes from the given offset to the end, first in the model and then
    // in the handle. After a shrink from 100 to 40 the offset is 100: the loop does nothing, and
    // the test before the copy keeps 40 - 100 from wrapping to a huge length.
    auto writeFrom = [&](OwnedHandle& o, std::size_t from) {
        ++serial;
        for (std::size_t i = from; i < o.bytes.size(); ++i) {
            o.bytes[i] = ByteOf(owner, serial, static_cast<uint32_t>(i));
        }
        if (o.bytes.size() > from) {
            std::memcpy(*o.h + from, o.bytes.data() + from, o.bytes.size() - from);
        }
    };

    for (uint32_t round = 0; round < rounds; ++round) {
        OwnedHandle& o = handles[pick(static_cast<uint32_t>(handles.size()))];
        std::string problem;
        if (o.h == nullptr) {
            const uint32_t size = pickSize();
            o.h = pick(2) == 0 ? MxNewHandle(size) : MxNewHandleClear(size);
            if (o.h == nullptr) {
                return "MxNewHandle failed";
            }
            // The model must have its size before writeFrom runs, which takes the length from it.
            // The zeros are replaced at once, so what MxNewHandleClear left in the block is not
            // checked here.
            o.bytes.assign(size, 0);
            writeFrom(o, 0);
            problem = check(o, "new");
        } else {
            switch (pick(7)) {
            case 0: {
                const uint32_t size = pickSize();
                // Taken before the model is resized: bytes below the old size must have survived
                // the call and are left alone for the check, and only those above it are written
                // anew.
                const std::size_t old = o.bytes.size();
                if (MxSetHandleSize(o.h, size) != 0) {
                    return "MxSetHandleSize failed";
                }
                o.bytes.resize(size);
                writeFrom(o, old);
                problem = check(o, "resize");
                break;
            }
            case 1: {
                const char item[4] = {'i', 't', static_cast<char>(owner), static_cast<char>(round)};
                const std::size_t n = o.bytes.size() / 4;
                // The index runs from 0 to n + 1, so it also covers appending at n and one
                // position beyond, which the model below treats as an append as well.
                const std::size_t index = pick(static_cast<uint32_t>(n + 2));
                InsertHandItem(static_cast<int32_t>(index), o.h, 4, item);
                // An insertion drops spare bytes that do not fill an item: with 10 bytes there are
                // 2 items, the model is cut to 8 and the new item makes it 12. InsertHandItem
                // returns no result, so a failure shows only in the check that follows.
                o.bytes.resize(n * 4);
                o.bytes.insert(o.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(index, n) * 4), item, item + 4);
                problem = check(o, "insert");
                break;
            }
            case 2: {
                const std::size_t n = o.bytes.size() / 4;
                // A handle of 0 to 3 bytes holds no whole item, so there is nothing to delete, and
                // pick must not be called with 0, which it divides by.
                if (n == 0) {
                    break;
                }
                const std::size_t index = pick(static_cast<uint32_t>(n));
                if (DeleteHandItem(static_cast<int32_t>(index), o.h, 4) != 0) {
                    return "DeleteHandItem failed";
                }
                // Spare bytes go here too: deleting item 1 from 10 bytes cuts the model to 8 and
                // then removes bytes 4 to 7, leaving 4.
                o.bytes.resize(n * 4);
                o.bytes.erase(o.bytes.begin() + static_cast<std::ptrdiff_t>(index * 4),
                              o.bytes.begin() + static_cast<std::ptrdiff_t>(index * 4 + 4));
                problem = check(o, "delete");
                break;
            }
            case 3:
                MxHLock(o.h);
                problem = check(o, "locked");
                MxHUnlock(o.h);
                break;
            case 4: {
                // The variable starts as the original and comes back as the duplicate. Only the
                // duplicate is checked and disposed of here; damage to the original would show in
                // a later check of its slot.
                Handle copy = o.h;
                if (MxHandToHand(&copy) != 0) {
                    return "MxHandToHand failed";
                }
                OwnedHandle duplicate{copy, o.bytes};
                problem = check(duplicate, "copy");
                MxDisposeHandle(copy);
                break;
            }
            case 5:
                // The handle stays live with size 0 and keeps its slot, so later rounds may resize
                // it, insert into it or copy it while it is empty.
                MxEmptyHandle(o.h);
                o.bytes.clear();
                problem = check(o, "empty");
                break;
            default:
                // Checked before the disposal, as there is nothing left to compare afterwards. The
                // result of NilHandle goes back into the slot, where null makes it free for a new
                // handle.
                problem = check(o, "dispose");
                o.h = NilHandle(o.h);
                o.bytes.clear();
                break;
            }
        }
        if (!problem.empty()) {
            return problem;
        }

        // These are references into the vector, so assigning to p and size updates the entry
        // itself.
        auto& [p, size] = pointers[pick(static_cast<uint32_t>(pointers.size()))];
        if (p == nullptr) {
            size = 1 + pick(300);
            p = MxNewPtr(size);
            if (p == nullptr) {
                return "MxNewPtr failed";
            }
            std::memset(p, static_cast<int>(owner), size);
        } else if (pick(2) == 0) {
            const uint32_t newSize = 1 + pick(300);
            // The call gets the address of p because it may change the pointer; the old value must
            // not be used afterwards.
            MxSetPtrSize(&p, newSize);
            if (p == nullptr || MxGetPtrSize(p) != newSize) {
                return "MxSetPtrSize failed";
            }
            // Only the part common to both sizes has known contents: going from 200 to 120
            // compares 120 bytes, going from 120 to 200 also 120. That is why size keeps its old
            // value until the block has been filled again.
            for (uint32_t i = 0; i < std::min(size, newSize); ++i) {
                if (static_cast<uint8_t*>(p)[i] != static_cast<uint8_t>(owner)) {
                    return "pointer block contents differ";
                }
            }
            std::memset(p, static_cast<int>(owner), newSize);
            size = newSize;
        } else {
            MxDisposePtr(p);
            p = nullptr;
        }
    }
    for (OwnedHandle& o : handles) {
        if (o.h != nullptr) {
            // A last look at handles that no later round came back to. Disposing of them here is
            // what lets the test expect no live handle and no zone afterwards.
            std::string problem = check(o, "final");
            if (!problem.empty()) {
                return problem;
            }
            MxDisposeHandle(o.h);
        }
    }
    for (auto& [p, size] : pointers) {
        MxDisposePtr(p);
    }
    return {};
}

TEST_F(ConcurrencyTest, ThreadsWorkOnTheirOwnHandlesAtOnce)
{
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kRounds = 1500;
    // Sized before the threads start and never resized, so each thread writes only its own element
    // and needs no lock.
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // Owners count from 1, so no worker fills its pointer blocks with 0, which fresh memory
        // might hold anyway. The index t is captured by value because the loop goes on changing
        // it.
        threads.emplace_back([t, &problems] { problems[t] = RunWorker(t + 1, kRounds); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(problems[t], "") << "thread " << t;
    }
    // The storage is walked only after all the workers have been joined, when nothing can be
    // changing it.
    ASSERT_STORAGE_CONSISTENT();
    const Testing::StorageCounts counts = Testing::CountStorage();
    EXPECT_EQ(counts.liveHandles, 0u);
    EXPECT_EQ(counts.heapZones, 0u) << "every zone went with its last block";
    EXPECT_EQ(GlobalMemoryZone.blockCount, 0);
}

// A careless host disposes of the same handles on several threads at once, while other threads
// still empty and resize them. Each handle's record goes back to the pool exactly once, whichever
// call comes first; the later calls on it are refused as for any value that is not a live handle,
// and no zone or block is released twice. (The resizes empty a handle or move it to global memory,
// which leave no zero fill to do after ModuleLock is released: the fill of a new zone block, done
// after the release, meets a disposal racing the resize as the caller's own next use of the handle
// would. Nor are lock marks set here: MxHLock and MxHUnlock take no lock, so one racing the
// disposal may leave its mark on the record in the pool, which clears it when it hands the record
// out again.)
TEST_F(ConcurrencyTest, TheSameHandlesDisposedOnSeveralThreadsAtOnceGoBackToThePoolOnce)
{
    constexpr uint32_t kHandles = 600; // more than a page of records
    constexpr uint32_t kRounds = 5;
    const uint32_t sizes[] = {0, 24, 64, 8192, 20000};
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Testing::ResetStorage();
        std::vector<Handle> handles;
        for (uint32_t i = 0; i < kHandles; ++i) {
            handles.push_back(MxNewHandle(sizes[i % std::size(sizes)]));
            ASSERT_NE(handles.back(), nullptr);
        }
        const Testing::StorageCounts made = Testing::CountStorage();
        std::atomic<uint32_t> ready{0};
        auto startTogether = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 5) {
                std::this_thread::yield();
            }
        };
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 3; ++t) { // disposers, each from its own place in the list
            threads.emplace_back([&, t] {
                startTogether();
                for (uint32_t k = 0; k < kHandles; ++k) {
                    Handle h = handles[(k + t * kHandles / 3) % kHandles];
                    if (t == 0) {
                        MxDisposeHandle(h);
                    } else {
                        NilHandle(h);
                    }
                }
            });
        }
        threads.emplace_back([&] {
            startTogether();
            for (uint32_t k = 0; k < kHandles; ++k) {
                MxEmptyHandle(handles[kHandles - 1 - k]);
            }
        });
        threads.emplace_back([&] {
            startTogether();
            for (uint32_t k = 0; k < kHandles; ++k) {
                MxSetHandleSize(handles[(k * 7) % kHandles], k % 2 == 0 ? 0 : 9000 + k);
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_STORAGE_CONSISTENT();
        const Testing::StorageCounts after = Testing::CountStorage();
        EXPECT_EQ(after.liveHandles, 0u);
        EXPECT_EQ(after.freeRecords, made.freeRecords + made.liveHandles) << "every record back once";
        EXPECT_EQ(after.heapZones, 0u);
        EXPECT_EQ(GlobalMemoryZone.blockCount, 0);
        // The pool hands out each record once: the next handles are distinct and live.
        std::vector<Handle> next;
        for (uint32_t i = 0; i < kHandles; ++i) {
            next.push_back(MxNewHandle(16));
            ASSERT_NE(next.back(), nullptr);
        }
        std::sort(next.begin(), next.end());
        EXPECT_EQ(std::adjacent_find(next.begin(), next.end()), next.end()) << "a record handed out twice";
        for (Handle h : next) {
            MxDisposeHandle(h);
        }
    }
}

// Lock marks are written without ModuleLock while a purge under the lock on another thread reads
// them. Refusals planned over and over make allocations on the allocating threads purge the zone
// that holds the marked handles; those keep their blocks and bytes throughout.
TEST_F(ConcurrencyTest, LockMarksChangeWhilePurgesReadThem)
{
    constexpr uint32_t kMarkers = 4;
    constexpr uint32_t kAllocators = 4;
    constexpr uint32_t kHandlesPerMarker = 16;
    std::vector<std::vector<Handle>> marked(kMarkers);
    for (uint32_t m = 0; m < kMarkers; ++m) {
        for (uint32_t i = 0; i < kHandlesPerMarker; ++i) {
            Handle h = MxNewHandle(64);
            ASSERT_NE(h, nullptr);
            // Each of the 64 handles gets its own fill value from 0 to 63, so a block mixed up
            // with another marked handle's is noticed.
            std::memset(*h, static_cast<int>(m * kHandlesPerMarker + i), 64);
            marked[m].push_back(h);
        }
    }
    // Remembered so that the end of the test can show that each marked handle is still in the same
    // zone.
    Zone* shared = ZoneList;
    ASSERT_NE(shared, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> allocatorsDone{0};
    // Markers use the first kMarkers elements and allocators the ones after them, so no two
    // threads share one.
    std::vector<std::string> problems(kMarkers + kAllocators);
    std::vector<std::thread> threads;
    for (uint32_t m = 0; m < kMarkers; ++m) {
        threads.emplace_back([m, &marked, &stop, &problems] {
            uint32_t turn = 0;
            // A relaxed load is enough, because the flag only ends the loop and hands over no
            // other data.
            while (!stop.load(std::memory_order_relaxed)) {
                for (Handle h : marked[m]) {
                    // All of a marker's handles are locked on even turns and unlocked on odd ones,
                    // so purges meet both states. Nothing here makes the handles purgeable, so
                    // they must keep their blocks while unlocked too.
                    if (turn % 2 == 0) {
                        MxHLock(h);
                    } else {
                        MxHUnlock(h);
                    }
                }
                ++turn;
            }
            for (uint32_t i = 0; i < marked[m].size(); ++i) {
                Handle h = marked[m][i];
                // The loop may have stopped after a locking turn; this clears the mark, as the
                // flag check at the end of the test requires.
                MxHUnlock(h);
                const std::string expected(64, static_cast<char>(m * kHandlesPerMarker + i));
                if (MxGetHandleSize(h) != 64 || *h == nullptr || std::string(*h, 64) != expected) {
                    problems[m] = "a marked handle lost its block or bytes";
                }
            }
        });
    }
    for (uint32_t a = 0; a < kAllocators; ++a) {
        threads.emplace_back([a, &problems, &allocatorsDone] {
            for (uint32_t i = 0; i < 400; ++i) {
                // Sizes run from 32 to 543: allocator 1 at step 200 asks for 32 + 600 % 512 = 120.
                // So the resize to 600 always grows the block, and the 32 bytes compared after it
                // were all written.
                Handle h = MxNewHandle(32 + (a * 400 + i) % 512);
                if (h != nullptr) { // a planned refusal may reach a zone header or a record page
                    std::memset(*h, 0x33, MxGetHandleSize(h));
                    // A refused resize is allowed here, since refusals are being planned all the
                    // time. The bytes are compared only when it succeeded, and the handle is
                    // disposed of either way.
                    if (MxSetHandleSize(h, 600) == 0 && std::string(*h, 32) != std::string(32, '\x33')) {
                        problems[kMarkers + a] = "an allocator's bytes changed";
                    }
                    MxDisposeHandle(h);
                }
            }
            allocatorsDone.fetch_add(1);
        });
    }
    // Every zone allocation is made under ModuleLock, so a refusal planned here meets exactly one of
    // them; the purge that follows walks the zone, marked handles included.
    while (allocatorsDone.load() < kAllocators) {
        FailPlatformCall(PlatformCall::HeapAllocate, 0, 1);
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The last refusal planned may have met no allocation, and it must not be left for later ones.
    Platform::ClearPlatformFaults();
    for (const std::string& problem : problems) {
        EXPECT_EQ(problem, "");
    }
    for (const std::vector<Handle>& handles : marked) {
        for (Handle h : handles) {
            EXPECT_EQ(RecordOf(h)->zone, shared);
            // The flags can be read directly here because the threads that changed them have been
            // joined.
            EXPECT_EQ(RecordOf(h)->flags & kHandleLowFlags, 0);
        }
    }
    EXPECT_STORAGE_CONSISTENT();
}

} // namespace
} // namespace Memory
