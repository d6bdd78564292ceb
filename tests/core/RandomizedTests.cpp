// A seeded randomised test: long sequences of handle operations over many live handles, with
// occasional injected platform failures, checked against a model of each handle's size and of the
// bytes the library promises. MEMORY_RANDOM_SEED replays a run; the seed is printed either way.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;

constexpr uint32_t kSlots = 200;
constexpr uint32_t kSteps = 20000;
constexpr uint32_t kCheckEvery = 1000;
constexpr uint32_t kLargestSize = 20000;
constexpr int16_t kUnknown = -1; // a byte the library promises nothing about

// An iterator offset from a 32-bit count, without a sign change on 32-bit targets.
std::ptrdiff_t At(uint32_t offset) { return static_cast<std::ptrdiff_t>(offset); }

// What a handle must hold: its size is bytes.size(), and each byte is a value or kUnknown.
struct Model {
    Handle h = nullptr;
    std::vector<int16_t> bytes;
    bool locked = false;
    std::vector<std::string> history; // the last operations on the handle, for a failure report
};

constexpr std::size_t kHistory = 8;

// Counts of what the run went through, so that a run that never reached a path shows.
struct Coverage {
    uint32_t heapBlocks = 0;    // resizes or creations that ended in a HeapZone
    uint32_t globalBlocks = 0;  // ... in global memory
    uint32_t zoneChanges = 0;   // resizes that moved a block to another zone
    uint32_t promisedZeros = 0; // new bytes checked as zero
    uint32_t failures = 0;      // operations that reported an injected failure
};

uint64_t SeedOfThisRun()
{
    if (const char* text = std::getenv("MEMORY_RANDOM_SEED"); text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 0);
    }
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

class RandomizedTest : public Testing::StorageTest {
protected:
    std::mt19937_64 random_;
    std::vector<Model> slots_{kSlots};
    Coverage coverage_;
    bool faultPlanned_ = false;
    PlatformCall plannedCall_ = PlatformCall::Count;
    std::string note_; // what the current step does, kept in the handle's history

    uint32_t Pick(uint32_t below) { return static_cast<uint32_t>(random_() % below); }
    bool Chance(uint32_t percent) { return Pick(100) < percent; }

    // Sizes around both limits and across both zone kinds.
    uint32_t PickSize()
    {
        switch (Pick(10)) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            return Pick(257);
        case 4:
        case 5:
            return Pick(kSmallHandleLimit + 1);
        case 6:
            return kSmallHandleLimit - 8 + Pick(17);
        default:
            return kSmallHandleLimit + 1 + Pick(kLargestSize - kSmallHandleLimit);
        }
    }

    static std::string Problem(const char* what, const Model& m)
    {
        return std::string(what) + " (handle of " + std::to_string(m.bytes.size()) + " bytes)";
    }

    // Size, placement and every promised byte of one handle.
    static std::string Verify(const Model& m)
    {
        const HandleRecord* r = RecordOf(m.h);
        if (MxGetHandleSize(m.h) != m.bytes.size()) {
            return Problem(("size is " + std::to_string(MxGetHandleSize(m.h))).c_str(), m);
        }
        if (((LoadFlags(r) & kHandleLocked) != 0) != m.locked) {
            return Problem("lock mark differs", m);
        }
        if (m.bytes.empty()) {
            return *m.h == nullptr && r->zone == &GlobalMemoryZone ? std::string() : Problem("not empty", m);
        }
        if (*m.h == nullptr) {
            return Problem("no block", m);
        }
        // Plain pointers: this loop runs over every byte of every handle many times.
        const int16_t* expected = m.bytes.data();
        const auto* actual = reinterpret_cast<const uint8_t*>(*m.h);
        for (std::size_t i = 0, size = m.bytes.size(); i < size; ++i) {
            if (expected[i] != kUnknown && actual[i] != expected[i]) {
                return Problem(("byte " + std::to_string(i) + " differs").c_str(), m);
            }
        }
        return {};
    }

    // The code left by an operation: kErrNone after a success, `failure` after a failure that an
    // injected fault explains. A failure without a planned fault is a fault of the library.
    std::string CheckOutcome(bool failed, int32_t failure)
    {
        const int32_t code = GetLastMemoryError();
        if (!failed) {
            return code == kErrNone ? std::string() : "success left code " + std::to_string(code);
        }
        if (!faultPlanned_) {
            return "failed with no injected failure";
        }
        ++coverage_.failures;
        return code == failure ? std::string() : "failure left code " + std::to_string(code);
    }

    static bool IsGlobalBlock(const Model& m) { return *m.h != nullptr && RecordOf(m.h)->zone == &GlobalMemoryZone; }

    // A global block whose lock fails twice after its resize is given back: the handle is left
    // empty, and the call fails with kErrMemFull.
    bool LostToLockFailure(const Model& m, bool wasGlobal) const
    {
        return wasGlobal && faultPlanned_ && plannedCall_ == PlatformCall::MovableLock && *m.h == nullptr &&
               MxGetHandleSize(m.h) == 0 && GetLastMemoryError() == kErrMemFull;
    }

    void NoteBlock(const Model& m)
    {
        if (*m.h != nullptr) {
            ++(RecordOf(m.h)->zone->heap != nullptr ? coverage_.heapBlocks : coverage_.globalBlocks);
        }
    }

    std::string Create(Model& m)
    {
        const uint32_t size = PickSize();
        const bool clear = Chance(30);
        note_ += (clear ? "new clear " : "new ") + std::to_string(size);
        m.h = clear ? MxNewHandleClear(size) : MxNewHandle(size);
        if (std::string problem = CheckOutcome(m.h == nullptr, kErrMemFull); !problem.empty()) {
            return problem;
        }
        if (m.h == nullptr) {
            return {};
        }
        const bool zeros = clear || size <= kSmallHandleLimit;
        m.bytes.assign(size, zeros ? int16_t{0} : kUnknown);
        m.locked = false;
        coverage_.promisedZeros += zeros ? size : 0;
        if (size != 0 && (RecordOf(m.h)->zone->heap != nullptr) != (size <= kSmallHandleLimit)) {
            return Problem("placed in the wrong kind of zone", m);
        }
        NoteBlock(m);
        return {};
    }

    std::string Dispose(Model& m)
    {
        HandleRecord* r = RecordOf(m.h);
        if (Chance(50)) {
            MxDisposeHandle(m.h);
        } else {
            NilHandle(m.h);
        }
        const bool failed = GetLastMemoryError() == kErrBlock;
        if (std::string problem = CheckOutcome(failed, kErrBlock); !problem.empty()) {
            return problem;
        }
        if (failed) { // the handle stays live, empty and unlocked
            m.bytes.clear();
            m.locked = false;
            return {};
        }
        if (FreeRecordList != r || r->zone != nullptr) {
            return "disposed record is not at the head of the pool";
        }
        m = Model{};
        return {};
    }

    std::string Resize(Model& m)
    {
        const uint32_t size = PickSize();
        const uint32_t old = static_cast<uint32_t>(m.bytes.size());
        const char* oldData = *m.h;
        const Zone* oldZone = RecordOf(m.h)->zone;
        const bool wasGlobal = IsGlobalBlock(m);
        const uint64_t heapAllocations = PlatformCallCount(PlatformCall::HeapAllocate);
        note_ += "resize " + std::to_string(old) + " to " + std::to_string(size) + " from " +
                 (oldZone->heap != nullptr ? "heap" : "global");
        const int16_t result = Chance(50) ? MxSetHandleSize(m.h, size) : MxReallocateHandle(m.h, size);
        if (std::string problem = CheckOutcome(result != 0, kErrMemFull); !problem.empty()) {
            return problem;
        }
        if (result != 0) {
            if (LostToLockFailure(m, wasGlobal)) {
                m.bytes.clear();
                return {};
            }
            return *m.h == oldData && RecordOf(m.h)->zone == oldZone ? std::string()
                                                                     : Problem("failed resize moved", m);
        }
        const Zone* zone = RecordOf(m.h)->zone;
        if (size > kSmallHandleLimit && zone->heap != nullptr && zone != oldZone) {
            return Problem("moved into a HeapZone above 8192 bytes", m);
        }
        if (size <= kSmallHandleLimit && zone->heap == nullptr && size != 0 && oldZone->heap != nullptr) {
            return Problem("moved from a HeapZone into global memory at 8192 bytes or less", m);
        }
        // New bytes are zero only in a new block from a HeapZone.
        const bool zeros = zone->heap != nullptr && PlatformCallCount(PlatformCall::HeapAllocate) != heapAllocations;
        m.bytes.resize(size, zeros ? int16_t{0} : kUnknown);
        coverage_.promisedZeros += zeros && size > old ? size - old : 0;
        coverage_.zoneChanges += old != 0 && size != 0 && zone != oldZone ? 1 : 0;
        NoteBlock(m);
        return {};
    }

    std::string Empty(Model& m)
    {
        MxEmptyHandle(m.h);
        if (std::string problem = CheckOutcome(GetLastMemoryError() == kErrBlock, kErrBlock); !problem.empty()) {
            return problem;
        }
        m.bytes.clear();
        m.locked = false;
        return {};
    }

    std::string Write(Model& m)
    {
        const uint32_t size = static_cast<uint32_t>(m.bytes.size());
        if (size == 0) {
            return {};
        }
        const uint32_t from = Pick(size);
        const uint32_t count = Pick(std::min<uint32_t>(size - from, 32767) + 1);
        const auto value = static_cast<uint8_t>(Pick(256));
        note_ += "write " + std::to_string(from) + "+" + std::to_string(count);
        if (Chance(50) || from > 32767) {
            FillMem(*m.h + from, count, value);
        } else {
            const std::vector<char> source(count, static_cast<char>(value));
            int16_t cursor = static_cast<int16_t>(from);
            PackHandle(m.h, &cursor, static_cast<int16_t>(count), source.data());
            if (cursor != static_cast<int16_t>(from + count)) {
                return Problem("cursor did not advance", m);
            }
        }
        std::fill(m.bytes.begin() + At(from), m.bytes.begin() + At(from + count), int16_t{value});
        return {};
    }

    std::string Read(Model& m)
    {
        const uint32_t size = std::min<uint32_t>(static_cast<uint32_t>(m.bytes.size()), 32767);
        if (size == 0) {
            return Verify(m);
        }
        const uint32_t from = Pick(size);
        const uint32_t count = Pick(size - from + 1);
        std::vector<char> out(count);
        int16_t cursor = static_cast<int16_t>(from);
        UnpackHandle(m.h, &cursor, static_cast<int16_t>(count), out.data());
        if (cursor != static_cast<int16_t>(from + count)) {
            return Problem("cursor did not advance", m);
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (m.bytes[from + i] != kUnknown && static_cast<uint8_t>(out[i]) != m.bytes[from + i]) {
                return Problem("unpacked byte differs", m);
            }
        }
        return {};
    }

    // Mostly 1 to 16; now and then 0 or negative, which the item operations refuse.
    int16_t PickItemSize()
    {
        return Chance(3) ? static_cast<int16_t>(-static_cast<int>(Pick(3))) : static_cast<int16_t>(1 + Pick(16));
    }

    std::string Insert(Model& m)
    {
        const int16_t s = PickItemSize();
        const uint32_t size = static_cast<uint32_t>(m.bytes.size());
        const uint32_t n = s > 0 ? size / static_cast<uint32_t>(s) : 0;
        const int32_t index = static_cast<int32_t>(Pick(n + 5)) - 3; // -3 to n + 1
        std::vector<char> item(s > 0 ? static_cast<std::size_t>(s) : 0);
        for (char& c : item) {
            c = static_cast<char>(Pick(256));
        }
        const bool wasGlobal = IsGlobalBlock(m);
        const int32_t codeBefore = GetLastMemoryError();
        note_ += "insert " + std::to_string(index) + " size " + std::to_string(s);
        InsertHandItem(index, m.h, s, item.data());
        if (s <= 0 || index < -1) {
            if (GetLastMemoryError() != codeBefore) {
                return Problem("refused insertion touched the code", m);
            }
            return Verify(m);
        }
        const uint32_t us = static_cast<uint32_t>(s);
        const bool lost = LostToLockFailure(m, wasGlobal);
        const bool failed = lost || MxGetHandleSize(m.h) == size;
        if (std::string problem = CheckOutcome(failed, kErrMemFull); !problem.empty()) {
            return problem;
        }
        if (failed) {
            if (lost) {
                m.bytes.clear();
            }
            return Verify(m);
        }
        const uint32_t at = index == -1 || static_cast<uint32_t>(index) > n ? n : static_cast<uint32_t>(index);
        std::vector<int16_t> itemBytes;
        for (char c : item) {
            itemBytes.push_back(static_cast<uint8_t>(c));
        }
        m.bytes.resize(n * us); // spare bytes past the last whole item are cut off
        m.bytes.insert(m.bytes.begin() + At(at * us), itemBytes.begin(), itemBytes.end());
        NoteBlock(m);
        return Verify(m);
    }

    std::string Delete(Model& m)
    {
        const int16_t s = PickItemSize();
        const uint32_t size = static_cast<uint32_t>(m.bytes.size());
        const uint32_t n = s > 0 ? size / static_cast<uint32_t>(s) : 0;
        const int32_t index = static_cast<int32_t>(Pick(n + 4)) - 2; // -2 to n + 1
        const bool wasGlobal = IsGlobalBlock(m);
        const int32_t codeBefore = GetLastMemoryError();
        note_ += "delete " + std::to_string(index) + " size " + std::to_string(s);
        const int16_t result = DeleteHandItem(index, m.h, s);
        if (s <= 0 || index < 0) {
            if (result != 1 || GetLastMemoryError() != codeBefore) {
                return Problem("refused deletion reported wrongly", m);
            }
            return Verify(m);
        }
        if (n == 0) {
            if (result != 1 || GetLastMemoryError() != kErrMemFull) {
                return Problem("deletion without a whole item did not fail", m);
            }
            return Verify(m);
        }
        if (std::string problem = CheckOutcome(result != 0, kErrMemFull); !problem.empty()) {
            return problem;
        }
        const uint32_t us = static_cast<uint32_t>(s);
        const uint32_t at = std::min(static_cast<uint32_t>(index), n - 1);
        // The items after the index move down before the shrink, whether or not it succeeds.
        std::copy(m.bytes.begin() + At((at + 1) * us), m.bytes.begin() + At(n * us), m.bytes.begin() + At(at * us));
        if (result == 0) {
            m.bytes.resize((n - 1) * us);
            NoteBlock(m);
        } else if (LostToLockFailure(m, wasGlobal)) {
            m.bytes.clear();
        }
        return Verify(m);
    }

    std::string Duplicate(Model& source, Model& target)
    {
        Handle variable = source.h;
        const int32_t result = MxHandToHand(&variable);
        if (std::string problem = CheckOutcome(result != 0, kErrMemFull); !problem.empty()) {
            return problem;
        }
        if (result != 0) {
            return variable == source.h ? std::string() : Problem("failed copy changed the variable", source);
        }
        if (variable == source.h) {
            return Problem("copy is the source", source);
        }
        target.h = variable;
        target.bytes = source.bytes;
        target.locked = false;
        return Verify(target);
    }

    std::string Lock(Model& m)
    {
        m.locked = !m.locked;
        if (m.locked) {
            MxHLock(m.h);
        } else {
            MxHUnlock(m.h);
        }
        return Verify(m);
    }

    // A platform failure somewhere in the next operation, at a random depth.
    void MaybePlanFault()
    {
        static const char* const kCallNames[] = {"HeapCreate",      "HeapAllocate", "HeapReAllocate",   "HeapRelease",
                                                 "MovableAllocate", "MovableLock",  "MovableReAllocate"};
        static_assert(std::size(kCallNames) == static_cast<std::size_t>(PlatformCall::Count));
        faultPlanned_ = Chance(10);
        if (faultPlanned_) {
            const uint32_t kind = Pick(static_cast<uint32_t>(PlatformCall::Count));
            const uint32_t successes = Pick(2);
            const uint32_t failures = 1 + Pick(2);
            plannedCall_ = static_cast<PlatformCall>(kind);
            FailPlatformCall(plannedCall_, successes, failures);
            note_ = std::string("[") + kCallNames[kind] + " fails after " + std::to_string(successes) + ", " +
                    std::to_string(failures) + " times] ";
        }
    }

    std::string Step()
    {
        Model& m = slots_[Pick(kSlots)];
        note_.clear();
        MaybePlanFault();
        std::string problem;
        if (m.h == nullptr) {
            problem = Create(m);
        } else {
            const uint32_t choice = Pick(20);
            static const char* const kNames[20] = {"dispose", "dispose", "",     "",     "",          "",      "empty",
                                                   "",        "",        "read", "read", "",          "",      "",
                                                   "",        "",        "copy", "lock", "terminate", "verify"};
            note_ += kNames[choice];
            switch (choice) {
            case 0:
            case 1:
                problem = Dispose(m);
                break;
            case 2:
            case 3:
            case 4:
            case 5:
                problem = Resize(m);
                break;
            case 6:
                problem = Empty(m);
                break;
            case 7:
            case 8:
                problem = Write(m);
                break;
            case 9:
            case 10:
                problem = Read(m);
                break;
            case 11:
            case 12:
            case 13:
                problem = Insert(m);
                break;
            case 14:
            case 15:
                problem = Delete(m);
                break;
            case 16: {
                Model& target = slots_[Pick(kSlots)];
                problem = target.h == nullptr ? Duplicate(m, target) : Verify(m);
                break;
            }
            case 17:
                problem = Lock(m);
                break;
            case 18:
                MemoryTerminate(); // no handle is purgeable, so nothing changes
                problem = Verify(m);
                break;
            default:
                problem = Verify(m);
                break;
            }
        }
        Platform::ClearPlatformFaults();
        faultPlanned_ = false;
        m.history.push_back(note_ + (problem.empty() ? "" : " <- " + problem));
        if (m.history.size() > kHistory) {
            m.history.erase(m.history.begin());
        }
        if (!problem.empty()) {
            problem += "; its last operations:";
            for (const std::string& entry : m.history) {
                problem += "\n  " + entry;
            }
        }
        return problem;
    }

    std::string VerifyAll()
    {
        for (const Model& m : slots_) {
            if (m.h != nullptr) {
                if (std::string problem = Verify(m); !problem.empty()) {
                    return problem;
                }
            }
        }
        return {};
    }
};

TEST_F(RandomizedTest, LongSequencesKeepEveryPromisedByte)
{
    const uint64_t seed = SeedOfThisRun();
    RecordProperty("seed", std::to_string(seed));
    std::cout << "[ seed     ] MEMORY_RANDOM_SEED=" << seed << std::endl;
    random_.seed(seed);

    for (uint32_t step = 1; step <= kSteps; ++step) {
        const std::string problem = Step();
        ASSERT_EQ(problem, "") << "seed " << seed << ", step " << step;
        if (step % kCheckEvery == 0) {
            ASSERT_STORAGE_CONSISTENT() << "seed " << seed << ", step " << step;
            ASSERT_EQ(VerifyAll(), "") << "seed " << seed << ", step " << step;
        }
    }
    ASSERT_STORAGE_CONSISTENT() << "seed " << seed;
    ASSERT_EQ(VerifyAll(), "") << "seed " << seed;
    for (Model& m : slots_) {
        if (m.h != nullptr) {
            MxDisposeHandle(m.h);
            ASSERT_EQ(GetLastMemoryError(), kErrNone);
        }
    }
    EXPECT_EQ(Testing::CountStorage().liveHandles, 0u);
    EXPECT_STORAGE_CONSISTENT();

    std::cout << "[ covered  ] heap " << coverage_.heapBlocks << ", global " << coverage_.globalBlocks
              << ", zone changes " << coverage_.zoneChanges << ", zeros " << coverage_.promisedZeros
              << ", injected failures " << coverage_.failures << std::endl;
    EXPECT_GT(coverage_.heapBlocks, 1000u);
    EXPECT_GT(coverage_.globalBlocks, 1000u);
    EXPECT_GT(coverage_.zoneChanges, 100u);
    EXPECT_GT(coverage_.failures, 5u);
}

} // namespace
} // namespace Memory
