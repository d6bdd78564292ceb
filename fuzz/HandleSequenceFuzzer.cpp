// A coverage-guided fuzz target (libFuzzer): each input is a sequence of calls of the 25 exports
// over a few handle and pointer slots, checked after every call against a byte-exact model of what a
// caller may rely on: sizes, kept bytes, zero fill, items, cursors, results and last-error codes.
// The input also plans platform failures through the fault seam and hands every handle-taking
// export values that are not live handles (misaligned, foreign, record-shaped, short, interior and
// disposed values), which must act exactly as null and change nothing. The storage checker runs
// every few calls and at the end of each input, which starts from storage as it is at load.
#include "HandleInterface.h"
#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "StorageCheck.h"
#include "StorageInvariants.h"
#include "Zones.h"

#include <Memory.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Memory;
using Memory::Testing::CountStorage;
using Memory::Testing::ResetStorage;
using Memory::Testing::StorageCounts;
using Platform::PlatformCall;

constexpr int32_t kStaleCode = 4242; // a code no call stores
constexpr unsigned kHandleSlots = 4;
constexpr unsigned kPtrSlots = 3;
constexpr unsigned kMaxSteps = 300;
constexpr unsigned kCheckEvery = 8;
// 1 MiB is the largest size that Size() draws, and Insert skips its call when the grown handle
// would pass it, so repeated insertions cannot raise the memory one input needs without bound.
constexpr uint32_t kLargestHandle = 1u << 20;
// This sizes the per-kind arrays and bounds the loops that cast an index back to PlatformCall,
// which relies on the enumerators running from 0 upwards with Count last.
constexpr unsigned kCallKinds = static_cast<unsigned>(PlatformCall::Count);

// Aborting is what turns a mismatch into a finding: libFuzzer treats the abort as a crash and
// keeps the input that led to it. Nothing after a failed check runs, so the code that follows a
// Check may rely on its condition.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "model mismatch: %s\n", what.c_str());
    std::abort();
}

// The message is a plain C string, so a passing check builds no std::string. Callers that need
// numbers in the message compare for themselves and call Fail.
void Check(bool ok, const char* what)
{
    if (!ok) {
        Fail(what);
    }
}

// Callers first store kStaleCode and then make the call under test, so an unchanged kStaleCode
// proves that the call stored nothing, which differs from storing kErrNone. Reading the code must
// not alter it: DisposeSlot, Empty and Insert read it once to choose a branch and again in here.
void CheckCode(int32_t expected, const char* call)
{
    const int32_t code = GetLastMemoryError();
    if (code != expected) {
        Fail(std::string(call) + ": code " + std::to_string(code) + ", expected " + std::to_string(expected));
    }
}

// Bytes as the caller may rely on them: a byte is known once the library promised it (zero fill,
// kept bytes, an item) or the caller wrote or read it; the others are indeterminate.
struct Bytes {
    // The two vectors run in parallel and must keep the same length; an entry of `value` means
    // something only where the same entry of `known` is 1.
    std::vector<uint8_t> value;
    std::vector<uint8_t> known;

    uint32_t Size() const { return static_cast<uint32_t>(value.size()); }
    // Bytes below both the old and the new size keep their value and their known mark. Growing
    // from 4 to 6 bytes with `zero` false leaves bytes 4 and 5 indeterminate, with `zero` true
    // they must read 0. Shrinking forgets the tail, so growing again later does not bring the old
    // bytes back into the model.
    void Resize(uint32_t size, bool zero)
    {
        value.resize(size, 0);
        known.resize(size, zero ? 1 : 0);
    }
    void Set(uint32_t at, uint8_t byte)
    {
        value[at] = byte;
        known[at] = 1;
    }
    // Takes the actual bytes where the model had none: they stay as they are until a call changes them.
    void Learn(const char* data)
    {
        // Bytes that are known already are left alone rather than overwritten, so a wrong one is
        // still caught by the next Verify instead of being adopted as the truth.
        for (uint32_t i = 0; i < Size(); ++i) {
            if (!known[i]) {
                Set(i, static_cast<uint8_t>(data[i]));
            }
        }
    }
    // Indeterminate bytes are skipped, so `data` may hold anything there. It must be readable for
    // Size() bytes, and callers check the library's size against the model before they come here
    // or know that it is unchanged.
    void Verify(const char* data, const char* what) const
    {
        for (uint32_t i = 0; i < Size(); ++i) {
            if (known[i] && static_cast<uint8_t>(data[i]) != value[i]) {
                Fail(std::string(what) + ": byte " + std::to_string(i) + " is " +
                     std::to_string(static_cast<uint8_t>(data[i])) + ", expected " + std::to_string(value[i]));
            }
        }
    }
};

// What the model knows of one handle. Every call that changes the handle must update this before
// CheckSlot runs, or the next comparison reports a mismatch that the library did not cause.
struct HandleSlot {
    Handle h = nullptr; // null: no handle in this slot
    Bytes bytes;
    bool locked = false;
    // Where the last Stream call on this handle left off, so that a later one can carry on from
    // there; it belongs to the caller and is not compared with anything in the record.
    int16_t cursor = 0;
};

// A null `p` goes with empty `bytes`. A block of size 0 is different: it has a non-null `p`, so
// tests for a live block look at `p` and not at the size.
struct PtrSlot {
    void* p = nullptr;
    Bytes bytes;
};

// Record-shaped memory the caller owns and passes as handles; it must never change.
struct ForeignMemory {
    // Filled in by the Session constructor with a real zone, the real signature and a matching
    // size, so its contents alone do not tell it from a record that the library created.
    HandleRecord withBlock{};
    HandleRecord withoutBlock{};
    // The buffer is aligned to 16 and the record copy starts at offset 1, which makes its address
    // odd on every run. The 8 spare bytes leave room for that shift.
    alignas(16) unsigned char misaligned[sizeof(HandleRecord) + 8] = {};
    char data[32] = "foreign data, not a handle's";
};

// Plays one input. Step draws an operation, the operation makes the library call and updates the
// slot's model, and CheckSlot or CheckAll compares the two. An operation that can meet a platform
// failure calls SyncFaults just before the call and again after it, so the second result counts
// that call's failures alone.
class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in)
    {
        // The library's storage is global and outlives a session, so it is reset first; otherwise
        // what an earlier input left behind would change this one's outcome and a saved input
        // might not reproduce its failure.
        ResetStorage();
        for (unsigned kind = 0; kind < kCallKinds; ++kind) {
            // The counters are taken as a baseline here, so platform calls made before this
            // session are not charged to its plans.
            lastCalls_[kind] = Platform::PlatformCallCount(static_cast<PlatformCall>(kind));
        }
        // The block pointer leads to memory of the same struct, so a library that took this record
        // for a live handle and wrote through it would alter bytes that CheckForeignUntouched
        // compares.
        foreign_.withBlock.block = foreign_.data;
        foreign_.withBlock.zone = &GlobalMemoryZone;
        foreign_.withBlock.signature = kHandleSignature;
        foreign_.withBlock.size = sizeof foreign_.data;
        foreign_.withoutBlock.zone = &GlobalMemoryZone;
        foreign_.withoutBlock.signature = kHandleSignature;
        std::memcpy(foreign_.misaligned + 1, &foreign_.withBlock, sizeof(HandleRecord));
        // Copied as raw bytes and last of all: memcmp later compares padding too, which a
        // member-wise assignment need not copy, and anything set in `foreign_` after this point
        // would look like a write by the library.
        std::memcpy(&foreignCopy_, &foreign_, sizeof foreign_);
    }

    void Run()
    {
        // Running out of input in the middle of a step is harmless, since FuzzedDataProvider then
        // returns the low end of each range and the step still finishes the same way each time.
        for (unsigned step = 0; step < kMaxSteps && in_.remaining_bytes() > 0; ++step) {
            Step();
            // True after steps 7, 15, 23 and so on. The full check walks all storage, while each
            // operation already checks the slot it touched.
            if (step % kCheckEvery == kCheckEvery - 1) {
                CheckAll();
            }
        }
        // Pending failures are lifted before the slots are emptied. A refused release would leave
        // a handle live in its slot, and the final count of live handles could then not be
        // required to be 0.
        Platform::ClearPlatformFaults();
        SyncFaults();
        CheckAll();
        for (unsigned i = 0; i < kHandleSlots; ++i) {
            DisposeSlot(i, false);
        }
        for (PtrSlot& slot : ptrs_) {
            MxDisposePtr(slot.p);
            slot.p = nullptr;
        }
        const std::vector<std::string> problems = CheckStorage();
        // `front()` is evaluated only when there is a problem to report, because it must not be
        // called on an empty vector.
        Check(problems.empty(), problems.empty() ? "" : problems.front().c_str());
        Check(CountStorage().liveHandles == 0, "a handle is left after every slot was disposed of");
    }

private:
    // --- Platform failures ----------------------------------------------------------------------

    // Follows the seam's plan: the calls of each kind since the last look, how many of them failed.
    // Returns the injected failures, and which kinds failed.
    uint32_t SyncFaults(uint32_t* failedKinds = nullptr)
    {
        uint32_t failed = 0;
        uint32_t kinds = 0;
        for (unsigned kind = 0; kind < kCallKinds; ++kind) {
            const uint64_t calls = Platform::PlatformCallCount(static_cast<PlatformCall>(kind));
            for (uint64_t c = lastCalls_[kind]; c < calls; ++c) {
                Plan& plan = plans_[kind];
                if (plan.failures == 0) {
                    continue;
                }
                if (plan.successes > 0) {
                    --plan.successes;
                    continue;
                }
                --plan.failures;
                ++failed;
                // One bit for each kind, at the enumerator's position, which is how
                // AfterFailedResize picks out a failed MovableLock.
                kinds |= 1u << kind;
            }
            lastCalls_[kind] = calls;
        }
        if (failedKinds != nullptr) {
            *failedKinds = kinds;
        }
        return failed;
    }

    void PlanFailure()
    {
        const auto kind = in_.ConsumeIntegralInRange<unsigned>(0, kCallKinds - 1);
        const auto successes = in_.ConsumeIntegralInRange<uint32_t>(0, 6);
        const auto failures = in_.ConsumeIntegralInRange<uint32_t>(1, 3);
        // Calls made so far are settled against the old plan before it is replaced; otherwise the
        // next SyncFaults would charge them to the new plan and the model would expect the
        // failures too early.
        SyncFaults();
        // The seam and `plans_` must receive the same numbers, as the replay in SyncFaults is
        // right only while both count alike. A second plan for a kind replaces the first on both
        // sides.
        Platform::FailPlatformCall(static_cast<PlatformCall>(kind), successes, failures);
        plans_[kind] = Plan{successes, failures};
    }

    // Sums the calls of all kinds without touching `lastCalls_`, so WithHostile can compare two
    // totals without disturbing the bookkeeping of SyncFaults.
    static uint64_t PlatformCalls()
    {
        uint64_t calls = 0;
        for (unsigned kind = 0; kind < kCallKinds; ++kind) {
            calls += Platform::PlatformCallCount(static_cast<PlatformCall>(kind));
        }
        return calls;
    }

    // --- Choices ---------------------------------------------------------------------------------

    uint32_t Size()
    {
        static constexpr uint32_t kSizes[] = {0,    1,    7,    16,    100,   1000,  4096, 8191,
                                              8192, 8193, 9000, 16000, 20000, 65536, 100,  40};
        // Two broad ranges, then a close look at sizes near 8192 or one jump to 1 MiB, then a
        // table with 0, 1 and the neighbours 8191, 8192 and 8193. Size 0 matters because a handle
        // of that size has no block.
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return in_.ConsumeIntegralInRange<uint32_t>(0, 9000);
        case 1:
            return in_.ConsumeIntegralInRange<uint32_t>(0, 70000);
        case 2:
            return in_.ConsumeBool() ? kLargestHandle : in_.ConsumeIntegralInRange<uint32_t>(8000, 8400);
        default:
            return kSizes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
        }
    }

    unsigned SlotIndex() { return in_.ConsumeIntegralInRange<unsigned>(0, kHandleSlots - 1); }

    // Compares values only and reads nothing through `value`, so it may be given a disposed
    // handle. Null would match any free slot, so callers pass non-null values.
    bool IsSlotHandle(Handle value) const
    {
        return std::any_of(slots_.begin(), slots_.end(), [value](const HandleSlot& s) { return s.h == value; });
    }

    // A value that is not a live handle, of one of the kinds a careless or hostile caller passes.
    Handle HostileValue()
    {
        const HandleSlot* live = nullptr;
        for (const HandleSlot& s : slots_) {
            // The first live slot is taken without drawing a bit, and each later one may replace
            // it. `live` therefore stays null only when no slot has a handle.
            if (s.h != nullptr && (live == nullptr || in_.ConsumeBool())) {
                live = &s;
            }
        }
        // A case whose ingredient is lacking, such as a live handle or a disposed one, breaks out
        // to the foreign record at the end, so a value is returned in each case and it is never
        // null.
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            if (live != nullptr) { // a pointer into a live record, misaligned or not
                const auto offset = in_.ConsumeIntegralInRange<size_t>(1, sizeof(HandleRecord) - 1);
                // The offset starts at 1 and ends inside the record, so the result is never the
                // handle itself but may still be well aligned, which an alignment test alone would
                // let through.
                return reinterpret_cast<Handle>(reinterpret_cast<char*>(live->h) + offset);
            }
            break;
        case 1:
            if (live != nullptr && *live->h != nullptr) { // a handle's data, not its record
                return reinterpret_cast<Handle>(*live->h);
            }
            break;
        case 2:
            // Newest first, so the likeliest pick is a record that was disposed of a moment ago. A
            // disposed value that the library has given out again would be a live handle and must
            // not be treated as hostile.
            for (auto it = graveyard_.rbegin(); it != graveyard_.rend(); ++it) {
                if (!IsSlotHandle(*it)) { // disposed of, and its record not handed out again
                    return *it;
                }
            }
            break;
        case 3:
            return reinterpret_cast<Handle>(&foreign_.withoutBlock);
        case 4:
            return reinterpret_cast<Handle>(foreign_.misaligned + 1);
        case 5:
            // Eight bytes hold less than a record's fields, so reading a whole record from here
            // runs past the allocation, which a memory sanitizer reports. It is a member so that
            // it lives through the call and can be compared afterwards.
            shortBuffer_ = std::make_unique<char[]>(8);
            std::memset(shortBuffer_.get(), 0x34, 8);
            return reinterpret_cast<Handle>(shortBuffer_.get());
        case 6:
            return reinterpret_cast<Handle>(uintptr_t{64});
        case 7:
            // Starts 32 bytes before the end of the address space, the place where adding an
            // offset or a length to the address comes closest to wrapping round to 0.
            return reinterpret_cast<Handle>(~uintptr_t{0} - 31);
        case 8:
            return reinterpret_cast<Handle>(foreign_.data + 3);
        default:
            break;
        }
        return reinterpret_cast<Handle>(&foreign_.withBlock);
    }

    // The handle operand of a call: a slot (its handle, or null when it has none) or, sometimes, a
    // value that is not a live handle (slot -1).
    Handle Operand(int& slot)
    {
        // One outcome in eight gives a hostile value. A null from an empty slot keeps its slot
        // number, but LiveSlot gives null for it too, so null and hostile operands go down the
        // same path in the callers and meet mostly the same expectations.
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            slot = -1;
            return HostileValue();
        }
        slot = static_cast<int>(SlotIndex());
        return slots_[static_cast<unsigned>(slot)].h;
    }

    // The sign is tested before the cast, as slot -1 would otherwise index far outside the array.
    // The pointer stays valid for the whole session, because `slots_` is a fixed array, but the
    // slot's contents change when it is disposed of.
    HandleSlot* LiveSlot(int slot)
    {
        return slot >= 0 && slots_[static_cast<unsigned>(slot)].h != nullptr ? &slots_[static_cast<unsigned>(slot)]
                                                                             : nullptr;
    }

    // --- Checks ----------------------------------------------------------------------------------

    void CheckForeignUntouched()
    {
        Check(std::memcmp(&foreign_, &foreignCopy_, sizeof foreign_) == 0, "the caller's foreign memory was written");
        if (shortBuffer_ != nullptr) {
            for (int i = 0; i < 8; ++i) {
                Check(shortBuffer_[static_cast<size_t>(i)] == 0x34, "the caller's short buffer was written");
            }
            // Released once compared, so each short buffer is checked after the call it was made
            // for and not again by later ones.
            shortBuffer_.reset();
        }
    }

    // The order matters: liveness comes first, because the lines below read the record and the
    // block, and the size is compared before Verify, which reads as many bytes as the model holds.
    void CheckSlot(const HandleSlot& s, const char* what)
    {
        Check(IsLiveRecord(s.h), what);
        Check(MxGetHandleSize(s.h) == s.bytes.Size(), "the size differs from the model");
        Check((*s.h == nullptr) == (s.bytes.Size() == 0), "a handle has a block exactly when its size is not 0");
        Check(((LoadFlags(RecordOf(s.h)) & kHandleLocked) != 0) == s.locked, "the lock mark differs from the model");
        if (*s.h != nullptr) {
            s.bytes.Verify(*s.h, what);
        }
    }

    void CheckAll()
    {
        // Set once for the whole round of queries: none of the size calls may store a code,
        // whether of success or of failure. The storage checker runs after the code has been
        // compared, so it has no part in that test.
        SetLastMemoryError(kStaleCode);
        for (const HandleSlot& s : slots_) {
            if (s.h != nullptr) {
                CheckSlot(s, "a slot's handle");
            }
        }
        for (const PtrSlot& p : ptrs_) {
            if (p.p != nullptr) {
                Check(MxGetPtrSize(p.p) == p.bytes.Size(), "a pointer block's size differs from the model");
                p.bytes.Verify(static_cast<const char*>(p.p), "a pointer block");
            }
        }
        CheckCode(kStaleCode, "the size queries");
        const std::vector<std::string> problems = CheckStorage();
        if (!problems.empty()) {
            Fail("storage checker: " + problems.front());
        }
    }

    // --- Handle calls ----------------------------------------------------------------------------

    void Create(bool clear)
    {
        const unsigned i = SlotIndex();
        // The slot must be free before a new handle goes in, or the old one would be lost to the
        // model and show up as a leak at the end of the run.
        DisposeSlot(i, false);
        if (slots_[i].h != nullptr) {
            return; // its disposal failed: the handle stays in its slot
        }
        const uint32_t size = Size();
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        Handle h = clear ? MxNewHandleClear(size) : MxNewHandle(size);
        const uint32_t failed = SyncFaults();
        if (h == nullptr) {
            // Failing is allowed only when the seam made at least one platform call fail during
            // this creation. The reverse is not required: a creation may meet a failure and still
            // succeed.
            Check(failed > 0, "a creation failed with no platform failure");
            CheckCode(kErrMemFull, "a failed creation");
            return;
        }
        CheckCode(kErrNone, "a creation");
        Check(!IsSlotHandle(h), "a creation gave a live handle's value");
        HandleSlot& s = slots_[i];
        s = HandleSlot{};
        s.h = h;
        // A plain creation up to kSmallHandleLimit is also expected to come back zeroed. Above the
        // limit, without `clear`, the bytes start out indeterminate.
        s.bytes.Resize(size, clear || size <= kSmallHandleLimit);
        // The pool may hand out a disposed record again, with the same value as before. That value
        // is live now and must leave the list, or HostileValue could offer it as dead.
        graveyard_.erase(std::remove(graveyard_.begin(), graveyard_.end(), h), graveyard_.end());
        CheckSlot(s, "a new handle");
    }

    // Disposes of slot i's handle (by MxDisposeHandle, or NilHandle when `nil`), if it has one.
    void DisposeSlot(unsigned i, bool nil)
    {
        HandleSlot& s = slots_[i];
        if (s.h == nullptr) {
            return;
        }
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        if (nil) {
            Check(NilHandle(s.h) == nullptr, "NilHandle gave a handle");
        } else {
            MxDisposeHandle(s.h);
        }
        const uint32_t failed = SyncFaults();
        // kErrBlock is the one outcome that leaves the handle live. It stays in its slot, so
        // callers that want the slot look at `h` again afterwards and give up if it is still set.
        if (GetLastMemoryError() == kErrBlock) {
            // The block's release was refused: the handle stays live, empty and unlocked.
            Check(failed > 0, "a disposal reported a failed release with no platform failure");
            s.bytes.Resize(0, false);
            s.locked = false;
            CheckSlot(s, "a handle whose disposal failed");
            return;
        }
        CheckCode(kErrNone, "a disposal");
        // The value is remembered before the slot is wiped. The list keeps the latest 16, dropping
        // the oldest first.
        graveyard_.push_back(s.h);
        if (graveyard_.size() > 16) {
            graveyard_.erase(graveyard_.begin());
        }
        s = HandleSlot{};
    }

    // Calls `call` with a value that is not a live handle and checks that nothing changed.
    template <typename Call>
    void WithHostile(Handle value, Call call)
    {
        const StorageCounts before = CountStorage();
        const HandleRecord* freeHead = FreeRecordList;
        const uint64_t platformCalls = PlatformCalls();
        call(value);
        Check(PlatformCalls() == platformCalls, "a value that is not a live handle made a platform call");
        const StorageCounts after = CountStorage();
        Check(after.liveHandles == before.liveHandles && after.freeRecords == before.freeRecords &&
                  after.heapZones == before.heapZones && after.globalBlocks == before.globalBlocks,
              "a value that is not a live handle changed storage");
        Check(FreeRecordList == freeHead, "a value that is not a live handle changed the record pool");
        CheckForeignUntouched();
    }

    void Dispose()
    {
        const bool nil = in_.ConsumeBool();
        int slot = 0;
        Handle value = Operand(slot);
        if (slot >= 0 && value != nullptr) {
            DisposeSlot(static_cast<unsigned>(slot), nil);
            return;
        }
        WithHostile(value, [&](Handle v) {
            SetLastMemoryError(kStaleCode);
            if (nil) {
                Check(NilHandle(v) == nullptr, "NilHandle gave a handle");
                // NilHandle of null stores no code, while a non-null value that is not live gives
                // kErrNilHandle. MxDisposeHandle gives that code for both.
                CheckCode(v == nullptr ? kStaleCode : kErrNilHandle, "NilHandle of a value that is not live");
            } else {
                MxDisposeHandle(v);
                CheckCode(kErrNilHandle, "MxDisposeHandle of a value that is not live");
            }
        });
    }

    void Empty()
    {
        int slot = 0;
        Handle value = Operand(slot);
        if (HandleSlot* s = LiveSlot(slot)) {
            SyncFaults();
            SetLastMemoryError(kStaleCode);
            MxEmptyHandle(value);
            const uint32_t failed = SyncFaults();
            if (GetLastMemoryError() == kErrBlock) {
                Check(failed > 0, "an emptying reported a failed release with no platform failure");
            } else {
                CheckCode(kErrNone, "MxEmptyHandle");
            }
            // The model is emptied on both paths: even when the release was refused, the handle
            // must stay live with no bytes and no lock. Unlike a disposal, the slot keeps its
            // handle.
            s->bytes.Resize(0, false);
            s->locked = false;
            CheckSlot(*s, "an emptied handle");
            return;
        }
        WithHostile(value, [](Handle v) {
            SetLastMemoryError(kStaleCode);
            MxEmptyHandle(v);
            CheckCode(kErrNilHandle, "MxEmptyHandle of a value that is not live");
        });
    }

    void Lock()
    {
        const int which = in_.ConsumeIntegralInRange<int>(0, 2); // lock, unlock, the no-op
        int slot = 0;
        Handle value = Operand(slot);
        auto call = [which](Handle v) {
            if (which == 0) {
                MxHLock(v);
            } else if (which == 1) {
                MxHUnlock(v);
            } else {
                MxHLockHi(v);
            }
        };
        if (HandleSlot* s = LiveSlot(slot)) {
            SetLastMemoryError(kStaleCode);
            call(value);
            // The third call, MxHLockHi, must store no code and leave the lock mark as it was, so
            // the model's `locked` follows the first two alone.
            CheckCode(which == 2 ? kStaleCode : kErrNone, "a lock call");
            if (which != 2) {
                s->locked = which == 0;
            }
            CheckSlot(*s, "a locked or unlocked handle");
            return;
        }
        WithHostile(value, [&](Handle v) {
            SetLastMemoryError(kStaleCode);
            call(v);
            CheckCode(which == 2 ? kStaleCode : kErrBlock, "a lock call on a value that is not live");
        });
    }

    void Duplicate()
    {
        int slot = 0;
        Handle value = Operand(slot);
        unsigned target = SlotIndex();
        if (slot >= 0 && target == static_cast<unsigned>(slot)) {
            // The copy may not go into the source's own slot, since that slot is disposed of
            // before the call. Slot 3 wraps round to 0.
            target = (target + 1) % kHandleSlots;
        }
        DisposeSlot(target, false);
        if (slots_[target].h != nullptr) {
            return; // its disposal failed: the handle stays in its slot
        }
        HandleSlot* source = LiveSlot(slot);
        if (source != nullptr && *source->h != nullptr) {
            // A duplicate must carry the source's actual bytes, even those the model has no value
            // for. Reading them in first makes them known, so the comparison of the copy covers
            // the whole block.
            source->bytes.Learn(*source->h);
        }
        Handle variable = value;
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        // A hostile or null operand is expected to succeed here and give a new, empty handle,
        // which is why this operation does not go through WithHostile: storage does change.
        const int32_t result = MxHandToHand(&variable);
        const uint32_t failed = SyncFaults();
        if (result != 0) {
            Check(result == kErrMemFull && failed > 0, "MxHandToHand failed with no platform failure");
            CheckCode(kErrMemFull, "a failed MxHandToHand");
            Check(variable == value, "a failed MxHandToHand changed the variable");
            return;
        }
        CheckCode(kErrNone, "MxHandToHand");
        // A new handle, in no slot; when the value was a disposed handle whose record the pool
        // hands out next, the new handle has that same value.
        Check(variable != nullptr && IsLiveRecord(variable) && !IsSlotHandle(variable),
              "MxHandToHand gave no new handle");
        HandleSlot& copy = slots_[target];
        copy = HandleSlot{};
        copy.h = variable;
        graveyard_.erase(std::remove(graveyard_.begin(), graveyard_.end(), variable), graveyard_.end());
        if (source != nullptr) {
            copy.bytes = source->bytes; // an empty source, or a hostile value, gives an empty copy
            CheckSlot(*source, "the source of a duplication");
        }
        CheckSlot(copy, "a duplicate");
        if (slot < 0) {
            CheckForeignUntouched();
        }
    }

    void Resize()
    {
        const bool reallocate = in_.ConsumeBool();
        int slot = 0;
        Handle value = Operand(slot);
        const uint32_t size = Size();
        auto call = [reallocate, size](Handle v) {
            return reallocate ? MxReallocateHandle(v, size) : MxSetHandleSize(v, size);
        };
        HandleSlot* s = LiveSlot(slot);
        if (s == nullptr) {
            WithHostile(value, [&](Handle v) {
                SetLastMemoryError(kStaleCode);
                Check(call(v) == 1, "a resize of a value that is not live succeeded");
                CheckCode(kErrBlock, "a resize of a value that is not live");
            });
            return;
        }
        const HandleRecord* record = RecordOf(value);
        const bool wasEmpty = record->block == nullptr;
        const bool inHeapZone = !wasEmpty && record->zone->heap != nullptr;
        // Unsigned on purpose of the tests below: shrinking from 100 to 40 gives 4294967236, which
        // exceeds kSmallHandleLimit, so a shrink never counts as growth in place. Growing from 100
        // to 107 gives 7.
        const uint32_t growth = size - record->size;
        // Computed before the call, because `available`, the zone and the record's size may all be
        // different once the handle has been resized. In this case the added bytes are left
        // indeterminate in the model.
        const bool inPlace = inHeapZone && growth <= record->zone->available && growth <= kSmallHandleLimit;
        // New bytes are promised zero when the handle gets a new block in a HeapZone for certain.
        const bool zeroPastOld = size <= kSmallHandleLimit && (wasEmpty || (inHeapZone && !inPlace));
        char* const oldBlock = *value;
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        const int16_t result = call(value);
        uint32_t failedKinds = 0;
        const uint32_t failed = SyncFaults(&failedKinds);
        // On success the model keeps the common prefix, and `zeroPastOld` decides whether added
        // bytes must read 0. The failure branch does not touch the size, except where
        // AfterFailedResize finds the block gone.
        if (result == 0) {
            CheckCode(kErrNone, "a resize");
            s->bytes.Resize(size, zeroPastOld);
        } else {
            Check(result == 1 && failed > 0, "a resize failed with no platform failure");
            CheckCode(kErrMemFull, "a failed resize");
            AfterFailedResize(*s, oldBlock, inHeapZone, failedKinds);
        }
        CheckSlot(*s, "a resized handle");
    }

    // A failed resize (also inside an item operation) leaves the handle's block where it was,
    // unless a global object was resized and then could not be locked twice: it is given back and
    // the handle left empty.
    static void AfterFailedResize(HandleSlot& s, char* oldBlock, bool wasInHeapZone, uint32_t failedKinds)
    {
        const bool lockFailed = (failedKinds & (1u << static_cast<unsigned>(PlatformCall::MovableLock))) != 0;
        // An empty handle after a failure is accepted only if it had a block before, that block
        // was not in a HeapZone, and a MovableLock call was among the failures. In all other cases
        // the block pointer must be exactly the old one, and the model's bytes still hold.
        if (*s.h == nullptr && oldBlock != nullptr) {
            Check(lockFailed && !wasInHeapZone, "a failed resize lost the handle's block");
            s.bytes.Resize(0, false);
        } else {
            Check(*s.h == oldBlock, "a failed resize moved the block");
        }
    }

    // The item: fuzzed bytes, or bytes of a handle's own data.
    const char* Item(HandleSlot* s, uint32_t itemSize, std::vector<char>& buffer)
    {
        if (s != nullptr && s->bytes.Size() >= itemSize && in_.ConsumeBool()) {
            return *s->h + in_.ConsumeIntegralInRange<uint32_t>(0, s->bytes.Size() - itemSize);
        }
        for (const HandleSlot& other : slots_) {
            if (other.h != nullptr && other.bytes.Size() >= itemSize && in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
                return *other.h;
            }
        }
        buffer.resize(itemSize);
        for (char& c : buffer) {
            c = static_cast<char>(in_.ConsumeIntegral<uint8_t>());
        }
        return buffer.data();
    }

    // Half the draws are ordinary sizes from 1 to 64. The table adds the largest int16_t, and zero
    // and negative sizes, which the item calls must turn down without storing a code.
    int16_t ItemSize()
    {
        static constexpr int16_t kItemSizes[] = {1, 2, 3, 4, 4, 8, 16, 100, 300, 1000, 32767, 0, -1, -32768};
        return in_.ConsumeBool() ? kItemSizes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kItemSizes) - 1)]
                                 : in_.ConsumeIntegralInRange<int16_t>(1, 64);
    }

    void Insert()
    {
        int slot = 0;
        Handle value = Operand(slot);
        const int16_t itemSize = ItemSize();
        const int32_t index = in_.ConsumeIntegralInRange<int32_t>(-3, 40);
        HandleSlot* s = LiveSlot(slot);
        std::vector<char> buffer;
        const char* item = itemSize > 0 ? Item(s, static_cast<uint32_t>(itemSize), buffer) : buffer.data();
        const bool validArguments = itemSize > 0 && index >= -1;
        if (s == nullptr) {
            WithHostile(value, [&](Handle v) {
                SetLastMemoryError(kStaleCode);
                InsertHandItem(index, v, itemSize, item);
                CheckCode(validArguments ? kErrBlock : kStaleCode, "an insertion into a value that is not live");
            });
            return;
        }
        if (!validArguments) {
            SetLastMemoryError(kStaleCode);
            InsertHandItem(index, value, itemSize, item);
            CheckCode(kStaleCode, "an insertion with arguments out of range");
            CheckSlot(*s, "a handle after an insertion out of range");
            return;
        }
        const auto size = static_cast<uint32_t>(itemSize);
        const uint32_t n = s->bytes.Size() / size;
        // Widened to 64 bits so that the product cannot wrap. Returning here is sound, as neither
        // the library nor the model has been touched yet.
        if (uint64_t{n + 1} * size > kLargestHandle) {
            return;
        }
        // -1 and any index past the end both mean appending: with 3 items, index 40 becomes
        // position 3.
        const uint32_t at = (index == -1 || static_cast<uint32_t>(index) > n) ? n : static_cast<uint32_t>(index);
        // The item may lie inside the block that the insertion shifts or moves, so the expected
        // bytes are copied out before the call.
        const std::vector<char> itemBytes(item, item + size); // as it is at the call
        char* const oldBlock = *value;
        const bool inHeapZone = oldBlock != nullptr && RecordOf(value)->zone->heap != nullptr;
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        InsertHandItem(index, value, itemSize, item);
        uint32_t failedKinds = 0;
        const uint32_t failed = SyncFaults(&failedKinds);
        if (GetLastMemoryError() != kErrNone) {
            Check(failed > 0, "an insertion failed with no platform failure");
            CheckCode(kErrMemFull, "a failed insertion");
            AfterFailedResize(*s, oldBlock, inHeapZone, failedKinds);
            CheckSlot(*s, "a handle after a failed insertion");
            return;
        }
        Bytes after;
        after.Resize((n + 1) * size, false);
        for (uint32_t k = 0; k < (n + 1) * size; ++k) {
            // With 4-byte items, 3 of them and position 1, bytes 0 to 3 stay, 4 to 7 come from the
            // item, and 8 to 15 come from 4 bytes earlier. Bytes past the last whole item are
            // dropped: a 14-byte handle has 3 items and becomes 16 bytes, not 18. UINT32_MAX marks
            // bytes of the item.
            const uint32_t from = k < at * size ? k : k < (at + 1) * size ? UINT32_MAX : k - size;
            if (from == UINT32_MAX) {
                after.Set(k, static_cast<uint8_t>(itemBytes[k - at * size]));
            } else if (s->bytes.known[from]) {
                after.Set(k, s->bytes.value[from]);
            }
        }
        s->bytes = after;
        CheckSlot(*s, "a handle after an insertion");
    }

    void Delete()
    {
        int slot = 0;
        Handle value = Operand(slot);
        const int16_t itemSize = ItemSize();
        const int32_t index = in_.ConsumeIntegralInRange<int32_t>(-2, 40);
        const bool validArguments = itemSize > 0 && index >= 0;
        HandleSlot* s = LiveSlot(slot);
        if (s == nullptr) {
            WithHostile(value, [&](Handle v) {
                SetLastMemoryError(kStaleCode);
                Check(DeleteHandItem(index, v, itemSize) == 1, "a deletion from a value that is not live succeeded");
                CheckCode(validArguments ? kErrBlock : kStaleCode, "a deletion from a value that is not live");
            });
            return;
        }
        char* const oldBlock = *value;
        const bool inHeapZone = oldBlock != nullptr && RecordOf(value)->zone->heap != nullptr;
        SyncFaults();
        SetLastMemoryError(kStaleCode);
        const int16_t result = DeleteHandItem(index, value, itemSize);
        uint32_t failedKinds = 0;
        const uint32_t failed = SyncFaults(&failedKinds);
        if (!validArguments) {
            Check(result == 1, "a deletion with arguments out of range succeeded");
            CheckCode(kStaleCode, "a deletion with arguments out of range");
            CheckSlot(*s, "a handle after a deletion out of range");
            return;
        }
        const auto size = static_cast<uint32_t>(itemSize);
        const uint32_t n = s->bytes.Size() / size;
        // A handle too small for one item reports kErrMemFull although no platform call failed, so
        // this case is settled before the check that ties a failure to the seam.
        if (n == 0) {
            Check(result == 1, "a deletion from a handle without a whole item succeeded");
            CheckCode(kErrMemFull, "a deletion from a handle without a whole item");
            CheckSlot(*s, "a handle without a whole item");
            return;
        }
        const auto at = static_cast<uint32_t>(index);
        Bytes moved = s->bytes;
        // With 4-byte items A, B, C and index 1, bytes 8 to 11 move to 4 to 7 and the size drops
        // to 8, leaving A, C. An index at or past the last item moves nothing, so index 40 simply
        // drops C. The known marks travel with their bytes.
        if (at + 1 < n) {
            for (uint32_t k = at * size; k < (n - 1) * size; ++k) {
                moved.value[k] = s->bytes.value[k + size];
                moved.known[k] = s->bytes.known[k + size];
            }
        }
        if (result != 0) {
            Check(result == 1 && failed > 0, "a deletion failed with no platform failure");
            CheckCode(kErrMemFull, "a failed deletion");
            s->bytes = moved; // the items moved already: the last one stands twice
            // Runs after the model has taken the moved items, because it empties the model if the
            // block was lost. Had the shrink in the example failed with the block kept, the handle
            // would read A, C, C.
            AfterFailedResize(*s, oldBlock, inHeapZone, failedKinds);
        } else {
            CheckCode(kErrNone, "a deletion");
            moved.value.resize((n - 1) * size);
            moved.known.resize((n - 1) * size);
            s->bytes = moved;
        }
        CheckSlot(*s, "a handle after a deletion");
    }

    void Stream(bool pack)
    {
        int slot = 0;
        Handle value = Operand(slot);
        HandleSlot* s = LiveSlot(slot);
        int16_t cursor = s != nullptr && in_.ConsumeBool() ? s->cursor : in_.ConsumeIntegralInRange<int16_t>(-4, 9000);
        const int16_t count = in_.ConsumeIntegralInRange<int16_t>(-2, 300);
        // One byte more than the count, even for a count of 0 or below. That last byte stands
        // guard and must be unchanged after a call that stays inside the block.
        std::vector<char> buffer(static_cast<size_t>(std::max<int16_t>(count, 0)) + 1);
        for (char& c : buffer) {
            c = static_cast<char>(in_.ConsumeIntegral<uint8_t>());
        }
        const std::vector<char> before = buffer;
        const int16_t cursorBefore = cursor;
        SetLastMemoryError(kStaleCode);
        auto call = [&](Handle v) {
            if (pack) {
                PackHandle(v, &cursor, count, buffer.data());
            } else {
                UnpackHandle(v, &cursor, count, buffer.data());
            }
        };
        if (s == nullptr) {
            WithHostile(value, call);
            CheckCode(kStaleCode, "a stream call on a value that is not live");
            Check(cursor == cursorBefore && buffer == before, "a stream call on a value that is not live moved bytes");
            return;
        }
        call(value);
        CheckCode(kStaleCode, "a stream call");
        // The whole run of bytes must fit: a cursor of 90 with a count of 10 is inside a 100-byte
        // handle, while a count of 11 moves nothing at all, not even the 10 bytes that would fit.
        // A handle without a block is outside even for a count of 0.
        const bool inside = *value != nullptr && cursorBefore >= 0 && count >= 0 &&
                            static_cast<uint32_t>(cursorBefore) + static_cast<uint32_t>(count) <= s->bytes.Size();
        if (!inside) {
            Check(cursor == cursorBefore && buffer == before, "a stream call outside the block moved bytes");
        } else {
            // The sum is taken as 16-bit unsigned, so it wraps in a large handle: 32700 plus 300
            // is stored as -32536. A later call from such a cursor is negative and therefore
            // expected to do nothing.
            Check(cursor == static_cast<int16_t>(static_cast<uint16_t>(cursorBefore) + static_cast<uint16_t>(count)),
                  "the cursor did not move by the count");
            const auto from = static_cast<uint32_t>(cursorBefore);
            for (uint32_t k = 0; k < static_cast<uint32_t>(count); ++k) {
                if (pack) {
                    s->bytes.Set(from + k, static_cast<uint8_t>(before[k]));
                } else if (s->bytes.known[from + k]) {
                    Check(static_cast<uint8_t>(buffer[k]) == s->bytes.value[from + k], "UnpackHandle gave other bytes");
                } else {
                    // An indeterminate byte becomes known by being read, so a later call that
                    // changes it without cause is noticed.
                    s->bytes.Set(from + k, static_cast<uint8_t>(buffer[k]));
                }
            }
            Check(buffer[static_cast<size_t>(count)] == before[static_cast<size_t>(count)],
                  "a stream call went past its count");
        }
        s->cursor = cursor;
        CheckSlot(*s, "a handle after a stream call");
    }

    // The caller writes through *h, or moves or fills bytes with MxBlockMove and FillMem, in one of
    // its handles or pointer blocks.
    void Bytewise()
    {
        char* data = nullptr;
        Bytes* model = nullptr;
        if (in_.ConsumeBool()) {
            HandleSlot& s = slots_[SlotIndex()];
            if (s.h != nullptr && *s.h != nullptr) {
                data = *s.h;
                model = &s.bytes;
            }
        } else {
            PtrSlot& p = ptrs_[in_.ConsumeIntegralInRange<unsigned>(0, kPtrSlots - 1)];
            if (p.p != nullptr && p.bytes.Size() != 0) {
                data = static_cast<char*>(p.p);
                model = &p.bytes;
            }
        }
        // Nothing to write to: an empty slot, a handle without a block or a pointer block of size
        // 0. Past this point `size` is at least 1.
        if (data == nullptr) {
            return;
        }
        const uint32_t size = model->Size();
        const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(0, std::min<uint32_t>(size, 512));
        // Limiting the start to `size - count` keeps the run inside the block; `from` below is
        // drawn the same way.
        const uint32_t to = in_.ConsumeIntegralInRange<uint32_t>(0, size - count);
        SetLastMemoryError(kStaleCode);
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            for (uint32_t k = 0; k < count; ++k) {
                const auto byte = in_.ConsumeIntegral<uint8_t>();
                data[to + k] = static_cast<char>(byte);
                model->Set(to + k, byte);
            }
            break;
        case 1: {
            const uint32_t from = in_.ConsumeIntegralInRange<uint32_t>(0, size - count);
            MxBlockMove(data + from, data + to, count);
            // The ranges may overlap, and the move must act as if the source were read in full
            // first. Updating the model from a snapshot gives just that, where a forward loop over
            // the model itself could read bytes it had already replaced.
            const Bytes before = *model;
            for (uint32_t k = 0; k < count; ++k) {
                model->value[to + k] = before.value[from + k];
                model->known[to + k] = before.known[from + k];
            }
            break;
        }
        default: {
            const auto fill = in_.ConsumeIntegral<uint8_t>();
            FillMem(data + to, count, fill);
            for (uint32_t k = 0; k < count; ++k) {
                model->Set(to + k, fill);
            }
            break;
        }
        }
        // All three ways leave the last-error code alone; the plain writes make no library call at
        // all.
        CheckCode(kStaleCode, "a byte utility");
        model->Verify(data, "bytes after a write, move or fill");
    }

    // --- Pointer blocks --------------------------------------------------------------------------

    void Pointer()
    {
        PtrSlot& p = ptrs_[in_.ConsumeIntegralInRange<unsigned>(0, kPtrSlots - 1)];
        const auto size = in_.ConsumeIntegralInRange<uint32_t>(0, 5000);
        SetLastMemoryError(kStaleCode);
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1: {
            const bool clear = in_.ConsumeBool();
            // The slot may be empty, so disposing of null is part of what is tested here.
            MxDisposePtr(p.p);
            p.p = clear ? MxNewPtrClear(size) : MxNewPtr(size);
            // No platform failure is taken as an excuse here, nor for size 0: a pointer block must
            // come back non-null even while a planned failure is pending.
            Check(p.p != nullptr, "no pointer block");
            p.bytes = Bytes{};
            p.bytes.Resize(size, clear);
            break;
        }
        case 2: {
            void* before = p.p;
            MxSetPtrSize(&p.p, size);
            // The variable must end up with a different, non-null block in each case, also when it
            // was null before or when the size did not change.
            Check(p.p != nullptr && p.p != before, "MxSetPtrSize gave no new block");
            // From 100 to 40 bytes the first 40 are kept; from 40 to 100 the first 40 are kept and
            // the other 60 are indeterminate.
            p.bytes.Resize(std::min(size, p.bytes.Size()), false); // the first bytes are kept
            p.bytes.Resize(size, false);
            MxSetPtrSize(nullptr, size); // no variable: nothing happens
            break;
        }
        default:
            MxDisposePtr(p.p);
            p.p = nullptr;
            p.bytes = Bytes{};
            break;
        }
        CheckCode(kStaleCode, "a pointer-block call");
        if (p.p != nullptr) {
            Check(MxGetPtrSize(p.p) == size, "a pointer block's size");
            p.bytes.Verify(static_cast<const char*>(p.p), "a pointer block");
        }
    }

    void Step()
    {
        // Eighteen equally likely outcomes. Plain creations, resizes and insertions have two each,
        // so handles tend to exist and to grow. Changing the numbers changes what stored inputs
        // mean.
        switch (in_.ConsumeIntegralInRange<int>(0, 17)) {
        case 0:
        case 1:
            Create(false);
            break;
        case 2:
            Create(true);
            break;
        case 3:
            Dispose();
            break;
        case 4:
            Empty();
            break;
        case 5:
            Lock();
            break;
        case 6:
            Duplicate();
            break;
        case 7:
        case 8:
            Resize();
            break;
        case 9:
        case 10:
            Insert();
            break;
        case 11:
            Delete();
            break;
        case 12:
            Stream(in_.ConsumeBool());
            break;
        case 13:
            Bytewise();
            break;
        case 14:
            Pointer();
            break;
        case 15:
            PlanFailure();
            break;
        case 16: {
            SetLastMemoryError(kStaleCode);
            int slot = 0;
            Handle value = Operand(slot);
            if (HandleSlot* s = LiveSlot(slot)) {
                Check(MxGetHandleSize(value) == s->bytes.Size(), "MxGetHandleSize");
            } else {
                WithHostile(value,
                            [](Handle v) { Check(MxGetHandleSize(v) == 0, "the size of a value that is not live"); });
            }
            CheckCode(kStaleCode, "MxGetHandleSize");
            break;
        }
        default:
            if (in_.ConsumeBool()) {
                Check(InitMemoryMgr() == 0, "InitMemoryMgr");
            } else {
                // Settles earlier calls first, so the check after MemoryTerminate sees failures of
                // that call alone.
                SyncFaults();
                MemoryTerminate(); // no handle is purgeable: nothing changes
                Check(SyncFaults() == 0, "MemoryTerminate made a platform call that failed");
            }
            // Both calls come while handles and pointer blocks are live, so the whole model is
            // compared at once instead of at the next regular round.
            CheckAll();
            break;
        }
    }

    // What is left of a planned failure: the successes are used up first, then the failures. With
    // no failures left the plan is spent, and SyncFaults passes further calls over.
    struct Plan {
        uint32_t successes = 0;
        uint32_t failures = 0;
    };

    // Held by reference, so the provider must outlive the session. Each draw moves it on, which
    // makes the order of draws part of how an input is read.
    FuzzedDataProvider& in_;
    std::array<HandleSlot, kHandleSlots> slots_{};
    std::array<PtrSlot, kPtrSlots> ptrs_{};
    std::vector<Handle> graveyard_; // values disposed of, newest last
    ForeignMemory foreign_;
    ForeignMemory foreignCopy_;
    std::unique_ptr<char[]> shortBuffer_;
    Plan plans_[kCallKinds]{};
    // The count of each kind up to which SyncFaults has already replayed the calls.
    uint64_t lastCalls_[kCallKinds]{};
};

} // namespace

// Each input gets its own provider and session, so no model state carries over to the next one. A
// mismatch ends the process in Fail, so returning at all means that the input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Session session(in);
    session.Run();
    return 0;
}
