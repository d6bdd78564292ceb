// A systematic sweep of platform failures over the main scenarios of the handle interface. Each
// scenario runs once cleanly to count its platform calls of each kind (the seam's, and the
// small-block allocator's for pointer blocks); it then runs again with the j-th call of one kind
// failing, with every call of that kind from the j-th on failing, and with pairs of calls of two
// kinds (or two calls in a row of one kind) failing. After every step: the module lock is free, the
// storage checker is clean, a failure is reported by the step in which it was injected and by no
// other, and every byte the caller may rely on is intact.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"
#include "Zones.h"

#include <halyard/testing/CoreTestHooks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;
using Platform::ClearPlatformFaults;

// The seam's kinds, and one more: Allocate of the small-block allocator.
constexpr unsigned kSeamKinds = static_cast<unsigned>(PlatformCall::Count);
constexpr unsigned kAllocatorKind = kSeamKinds;
constexpr unsigned kKinds = kSeamKinds + 1;
constexpr uint32_t kForever = UINT32_MAX;

const char* KindName(unsigned kind)
{
    static const char* const kNames[kKinds] = {"HeapCreate",      "HeapAllocate", "HeapReAllocate",    "HeapRelease",
                                               "MovableAllocate", "MovableLock",  "MovableReAllocate", "Allocate"};
    return kNames[kind];
}

struct Injection {
    unsigned kind;
    uint32_t successes; // calls of that kind that succeed first
    uint32_t failures;  // then this many fail
};

// Follows the plan of each kind as the seam does, so that the sweep knows which step met a failure.
class FaultFollower : public halyard::testing::AllocatorEvents {
public:
    FaultFollower() { halyard::testing::SetAllocatorEvents(this); }
    ~FaultFollower() override
    {
        halyard::testing::SetAllocatorEvents(nullptr);
        ClearPlatformFaults();
    }
    FaultFollower(const FaultFollower&) = delete;
    FaultFollower& operator=(const FaultFollower&) = delete;

    void Plan(const std::vector<Injection>& injections)
    {
        ClearPlatformFaults();
        plans_ = {};
        for (const Injection& i : injections) {
            plans_[i.kind] = {i.successes, i.failures};
            if (i.kind < kSeamKinds) {
                Platform::FailPlatformCall(static_cast<PlatformCall>(i.kind), i.successes, i.failures);
            }
        }
        for (unsigned kind = 0; kind < kSeamKinds; ++kind) {
            seen_[kind] = PlatformCallCount(static_cast<PlatformCall>(kind));
        }
        seen_[kAllocatorKind] = allocations_;
        runCalls_ = {};
    }

    // Failures injected since the last call, with the kinds that failed.
    uint32_t Failures(uint32_t* kinds)
    {
        uint32_t failed = 0;
        *kinds = 0;
        for (unsigned kind = 0; kind < kKinds; ++kind) {
            const uint64_t calls =
                kind < kSeamKinds ? PlatformCallCount(static_cast<PlatformCall>(kind)) : allocations_;
            for (uint64_t c = seen_[kind]; c < calls; ++c) {
                ++runCalls_[kind];
                if (kind == kAllocatorKind) {
                    continue; // the allocator's plan is applied as it is asked, below
                }
                if (Consume(plans_[kind])) {
                    ++failed;
                    *kinds |= 1u << kind;
                }
            }
            seen_[kind] = calls;
        }
        failed += allocatorFailures_;
        if (allocatorFailures_ != 0) {
            *kinds |= 1u << kAllocatorKind;
        }
        allocatorFailures_ = 0;
        return failed;
    }

    const std::array<uint64_t, kKinds>& RunCalls() const { return runCalls_; }

    bool OnAllocate(unsigned) override
    {
        ++allocations_;
        if (Consume(plans_[kAllocatorKind])) {
            ++allocatorFailures_;
            return false;
        }
        return true;
    }
    void OnDispose(void*, unsigned) override {}

private:
    struct KindPlan {
        uint32_t successes = 0;
        uint32_t failures = 0;
    };
    static bool Consume(KindPlan& plan)
    {
        if (plan.failures == 0) {
            return false;
        }
        if (plan.successes > 0) {
            --plan.successes;
            return false;
        }
        if (plan.failures != kForever) {
            --plan.failures;
        }
        return true;
    }

    std::array<KindPlan, kKinds> plans_{};
    std::array<uint64_t, kKinds> seen_{};
    std::array<uint64_t, kKinds> runCalls_{};
    uint64_t allocations_ = 0;
    uint32_t allocatorFailures_ = 0;
};

// Counts ModuleLock's depth: every Lock is undone by one Unlock before a step returns.
class LockDepth : public halyard::testing::LockEvents {
public:
    LockDepth() { halyard::testing::SetLockEvents(this); }
    ~LockDepth() override { halyard::testing::SetLockEvents(nullptr); }
    LockDepth(const LockDepth&) = delete;
    LockDepth& operator=(const LockDepth&) = delete;
    void OnLocked(const halyard::threads::RecursiveMutex& mutex, const char*) override
    {
        if (&mutex == &ModuleLock) {
            ++depth;
        }
    }
    void OnUnlocking(const halyard::threads::RecursiveMutex& mutex) override
    {
        if (&mutex == &ModuleLock) {
            --depth;
        }
    }
    int depth = 0;
};

enum class Op {
    Create,      // slot, size
    CreateClear, // slot, size
    Resize,      // slot, size
    Insert,      // slot, index, itemSize: an item from the caller's memory
    InsertOwn,   // slot, index, itemSize: the handle's own last item
    Delete,      // slot, index, itemSize
    Duplicate,   // slot (source), other (target)
    Dispose,     // slot
    Empty,       // slot
    NewPtr,      // slot, size
    NewPtrClear, // slot, size
    ResizePtr,   // slot, size
    DisposePtr,  // slot
};

struct Step {
    Op op;
    unsigned slot;
    uint32_t size = 0;
    int32_t index = 0;
    int16_t itemSize = 0;
    unsigned other = 0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

Step Create(unsigned slot, uint32_t size) { return {Op::Create, slot, size}; }
Step Resize(unsigned slot, uint32_t size) { return {Op::Resize, slot, size}; }

// The main roads through the interface, each from storage as at load.
const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"create small", {Create(0, 100), Create(1, 1)}},
        {"create 8192", {Create(0, 8192)}},
        {"create 8193", {Create(0, 8193)}},
        {"create empty", {Create(0, 0)}},
        {"create cleared", {{Op::CreateClear, 0, 100}, {Op::CreateClear, 1, 20000}}},
        {"resize within a zone", {Create(0, 100), Resize(0, 300), Resize(0, 8300)}},
        {"shrink within a zone", {Create(0, 100), Create(1, 16), Resize(0, 50)}},
        {"resize across the split", {Create(0, 100), Resize(0, 9000), Resize(0, 100), Resize(0, 20000)}},
        {"grow past the split in a zone", {Create(0, 8000), Resize(0, 9000), Resize(0, 8500)}},
        {"resize an empty handle", {Create(0, 0), Resize(0, 100), Create(1, 0), Resize(1, 10000)}},
        {"resize to 0", {Create(0, 100), Resize(0, 0), Create(1, 20000), Resize(1, 0), Resize(1, 0)}},
        {"items",
         {Create(0, 0),
          {Op::Insert, 0, 0, -1, 4},
          {Op::Insert, 0, 0, 0, 4},
          {Op::InsertOwn, 0, 0, 0, 4},
          {Op::Delete, 0, 0, 0, 4},
          {Op::Delete, 0, 0, 9, 4}}},
        {"large items", {Create(0, 9000), {Op::InsertOwn, 0, 0, 1, 3000}, {Op::Delete, 0, 0, 0, 3000}}},
        {"duplication",
         {Create(0, 7), {Op::Duplicate, 0, 0, 0, 0, 1}, Create(2, 20000), {Op::Duplicate, 2, 0, 0, 0, 3}}},
        {"dispose the last block of a zone", {Create(0, 100), {Op::Dispose, 0}, Create(1, 100), {Op::Dispose, 1}}},
        {"dispose beside another block",
         {Create(0, 100), Create(1, 100), {Op::Dispose, 0}, Create(2, 20000), {Op::Dispose, 2}}},
        {"empty the last block of a zone",
         {Create(0, 100), {Op::Empty, 0}, Resize(0, 64), Create(1, 9000), {Op::Empty, 1}}},
        {"pointer blocks",
         {{Op::NewPtr, 0, 100},
          {Op::NewPtrClear, 1, 5000},
          {Op::ResizePtr, 0, 3000},
          {Op::ResizePtr, 2, 10},
          {Op::DisposePtr, 0},
          {Op::DisposePtr, 1}}},
    };
    return scenarios;
}

uint8_t StepByte(unsigned step, unsigned slot, uint32_t i)
{
    return static_cast<uint8_t>(step * 37u + slot * 11u + i * 7u + 1u);
}

// What a run found: the calls of each kind, and how many injected failures met a step.
struct RunSummary {
    std::array<uint64_t, kKinds> calls{};
    uint32_t failuresMet = 0;
    uint32_t stepsReportingFailure = 0;
};

class FaultSweepTest : public Testing::StorageTest {
protected:
    struct Slot {
        Handle h = nullptr;
        std::vector<uint8_t> bytes; // every byte is known: the sweep writes each new byte itself
    };
    struct PtrSlot {
        char* p = nullptr;
        std::vector<uint8_t> bytes;
    };

    // The caller writes a pattern of its own into every byte of a handle or pointer block.
    static void Write(char* data, std::vector<uint8_t>& bytes, unsigned step, unsigned slot)
    {
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = StepByte(step, slot, i);
        }
        if (!bytes.empty()) {
            std::memcpy(data, bytes.data(), bytes.size());
        }
    }

    static bool Same(const char* data, const std::vector<uint8_t>& bytes)
    {
        return bytes.empty() || std::memcmp(data, bytes.data(), bytes.size()) == 0;
    }

    void ExpectSlotsIntact(const std::string& where)
    {
        for (unsigned i = 0; i < slots_.size(); ++i) {
            const Slot& s = slots_[i];
            if (s.h == nullptr) {
                continue;
            }
            ASSERT_TRUE(IsLiveRecord(s.h)) << where << ": slot " << i;
            ASSERT_EQ(MxGetHandleSize(s.h), s.bytes.size()) << where << ": slot " << i;
            ASSERT_EQ(*s.h == nullptr, s.bytes.empty()) << where << ": slot " << i;
            ASSERT_TRUE(s.bytes.empty() || Same(*s.h, s.bytes)) << where << ": slot " << i << " lost bytes";
        }
        for (unsigned i = 0; i < ptrs_.size(); ++i) {
            const PtrSlot& p = ptrs_[i];
            if (p.p != nullptr) {
                ASSERT_EQ(MxGetPtrSize(p.p), p.bytes.size()) << where << ": pointer " << i;
                ASSERT_TRUE(Same(p.p, p.bytes)) << where << ": pointer " << i << " lost bytes";
            }
        }
    }

    // After a failed resize (also inside an item operation) the handle keeps its block, unless a
    // global object was resized and then could not be locked twice: it is given back and the handle
    // left empty, the one case where a failure loses the bytes.
    static void ExpectLostOnlyToARefusedLock(Slot& s, char* block, FaultFollower& faults, uint32_t& failedKinds,
                                             uint32_t& met)
    {
        uint32_t lateKinds = 0;
        met += faults.Failures(&lateKinds);
        failedKinds |= lateKinds;
        if (*s.h == nullptr && block != nullptr) {
            EXPECT_NE(failedKinds & (1u << static_cast<unsigned>(PlatformCall::MovableLock)), 0u)
                << "a failed resize lost the block without a refused lock";
            s.bytes.clear();
        } else {
            EXPECT_EQ(*s.h, block) << "a failed resize moved the block";
        }
    }

    // Runs one step; returns whether it reported a failure. `failedKinds` says which kinds of
    // injected failure met it (a global object lost to a refused lock is the one case where a
    // failed resize does not leave the handle as it was).
    bool RunStep(const Step& step, unsigned index, FaultFollower& faults, uint32_t& failedKinds, uint32_t& met)
    {
        Slot& s = slots_[step.slot % slots_.size()];
        PtrSlot& p = ptrs_[step.slot % ptrs_.size()];
        uint32_t before = 0;
        faults.Failures(&before); // nothing before the step counts
        failedKinds = 0;
        SetLastMemoryError(kStaleCode);
        bool reported = false;
        switch (step.op) {
        case Op::Create:
        case Op::CreateClear: {
            Handle h = step.op == Op::Create ? MxNewHandle(step.size) : MxNewHandleClear(step.size);
            if (h == nullptr) {
                EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
                reported = true;
                break;
            }
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_EQ(MxGetHandleSize(h), step.size);
            if (step.op == Op::CreateClear || step.size <= kSmallHandleLimit) {
                EXPECT_EQ(step.size == 0 ? 0u : NonZeroBytes(*h, 0, step.size), 0u) << "zero fill";
            }
            s.h = h;
            s.bytes.assign(step.size, 0);
            Write(*h, s.bytes, index, step.slot);
            break;
        }
        case Op::Resize: {
            const bool live = s.h != nullptr;
            char* const block = live ? *s.h : nullptr;
            const int16_t result = MxSetHandleSize(s.h, step.size);
            if (!live) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(GetLastMemoryError(), kErrBlock);
                break;
            }
            if (result != 0) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
                reported = true;
                ExpectLostOnlyToARefusedLock(s, block, faults, failedKinds, met);
                break;
            }
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            const std::size_t kept = std::min<std::size_t>(s.bytes.size(), step.size);
            EXPECT_TRUE(kept == 0 || std::memcmp(*s.h, s.bytes.data(), kept) == 0) << "kept bytes";
            s.bytes.assign(step.size, 0);
            Write(*s.h, s.bytes, index, step.slot);
            break;
        }
        case Op::Insert:
        case Op::InsertOwn: {
            const auto size = static_cast<uint32_t>(step.itemSize);
            const uint32_t n = static_cast<uint32_t>(s.bytes.size()) / size;
            std::vector<char> item(size, static_cast<char>(0x5A));
            const char* source = item.data();
            if (step.op == Op::InsertOwn && n > 0) {
                source = *s.h + (n - 1) * size;
                std::memcpy(item.data(), source, size);
            }
            const uint32_t at =
                step.index == -1 || static_cast<uint32_t>(step.index) > n ? n : static_cast<uint32_t>(step.index);
            char* const block = s.h == nullptr ? nullptr : *s.h;
            InsertHandItem(step.index, s.h, step.itemSize, source);
            if (GetLastMemoryError() != kErrNone) {
                EXPECT_EQ(GetLastMemoryError(), s.h == nullptr ? kErrBlock : kErrMemFull);
                reported = s.h != nullptr;
                if (s.h != nullptr) {
                    ExpectLostOnlyToARefusedLock(s, block, faults, failedKinds, met);
                }
                break;
            }
            const uint8_t* old = s.bytes.data();
            std::vector<uint8_t> expected(old, old + at * size);
            expected.insert(expected.end(), item.begin(), item.end());
            expected.insert(expected.end(), old + at * size, old + n * size);
            s.bytes = expected;
            EXPECT_TRUE(Same(*s.h, s.bytes)) << "the array after an insertion";
            break;
        }
        case Op::Delete: {
            const auto size = static_cast<uint32_t>(step.itemSize);
            const uint32_t n = static_cast<uint32_t>(s.bytes.size()) / size;
            char* const block = s.h == nullptr ? nullptr : *s.h;
            const int16_t result = DeleteHandItem(step.index, s.h, step.itemSize);
            if (s.h == nullptr || n == 0) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(GetLastMemoryError(), s.h == nullptr ? kErrBlock : kErrMemFull);
                break;
            }
            const auto at = static_cast<uint32_t>(step.index);
            std::vector<uint8_t> moved = s.bytes;
            if (at + 1 < n) {
                const uint8_t* old = s.bytes.data();
                std::copy(old + (at + 1) * size, old + n * size, moved.data() + at * size);
            }
            if (result != 0) {
                EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
                reported = true;
                s.bytes = moved; // the items moved before the shrink failed: the last one stands twice
                ExpectLostOnlyToARefusedLock(s, block, faults, failedKinds, met);
                break;
            }
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            moved.resize((n - 1) * size);
            s.bytes = moved;
            break;
        }
        case Op::Duplicate: {
            Slot& target = slots_[step.other];
            Handle variable = s.h;
            const int32_t result = MxHandToHand(&variable);
            if (result != 0) {
                EXPECT_EQ(result, kErrMemFull);
                EXPECT_EQ(GetLastMemoryError(), kErrMemFull);
                EXPECT_EQ(variable, s.h) << "a failed duplication changed the variable";
                reported = true;
                break;
            }
            EXPECT_EQ(GetLastMemoryError(), kErrNone);
            EXPECT_NE(variable, s.h);
            target.h = variable;
            target.bytes = s.h == nullptr ? std::vector<uint8_t>{} : s.bytes;
            break;
        }
        case Op::Dispose:
            MxDisposeHandle(s.h);
            if (GetLastMemoryError() == kErrBlock) {
                reported = true; // the release was refused: the handle stays, empty
                s.bytes.clear();
                break;
            }
            EXPECT_EQ(GetLastMemoryError(), s.h == nullptr ? kErrNilHandle : kErrNone);
            s = Slot{};
            break;
        case Op::Empty:
            MxEmptyHandle(s.h);
            if (GetLastMemoryError() == kErrBlock) {
                reported = true; // emptied all the same
            } else {
                EXPECT_EQ(GetLastMemoryError(), s.h == nullptr ? kErrNilHandle : kErrNone);
            }
            s.bytes.clear();
            break;
        case Op::NewPtr:
        case Op::NewPtrClear: {
            char* block = static_cast<char*>(step.op == Op::NewPtr ? MxNewPtr(step.size) : MxNewPtrClear(step.size));
            EXPECT_EQ(GetLastMemoryError(), kStaleCode);
            if (block == nullptr) {
                reported = true;
                break;
            }
            if (step.op == Op::NewPtrClear) {
                EXPECT_EQ(NonZeroBytes(block, 0, step.size), 0u) << "zero fill";
            }
            MxDisposePtr(p.p);
            p.p = block;
            p.bytes.assign(step.size, 0);
            Write(block, p.bytes, index, step.slot);
            break;
        }
        case Op::ResizePtr: {
            void* variable = p.p;
            MxSetPtrSize(&variable, step.size);
            EXPECT_EQ(GetLastMemoryError(), kStaleCode);
            if (variable == p.p) {
                reported = true; // no new block: the old one is kept as it was
                break;
            }
            const std::size_t kept = std::min<std::size_t>(p.bytes.size(), step.size);
            EXPECT_TRUE(kept == 0 || std::memcmp(variable, p.bytes.data(), kept) == 0) << "kept bytes";
            p.p = static_cast<char*>(variable);
            p.bytes.assign(step.size, 0);
            Write(p.p, p.bytes, index, step.slot);
            break;
        }
        case Op::DisposePtr:
            MxDisposePtr(p.p);
            EXPECT_EQ(GetLastMemoryError(), kStaleCode);
            p = PtrSlot{};
            break;
        }
        uint32_t lateKinds = 0;
        met += faults.Failures(&lateKinds);
        failedKinds |= lateKinds;
        return reported;
    }

    RunSummary Run(const Scenario& scenario, const std::vector<Injection>& injections, const std::string& label)
    {
        ResetStorage();
        slots_ = {};
        ptrs_ = {};
        LockDepth lock;
        FaultFollower faults;
        faults.Plan(injections);
        RunSummary summary;
        for (unsigned i = 0; i < scenario.steps.size(); ++i) {
            const std::string where = label + ", step " + std::to_string(i);
            uint32_t failedKinds = 0;
            uint32_t met = 0;
            const bool reported = RunStep(scenario.steps[i], i, faults, failedKinds, met);
            summary.failuresMet += met;
            summary.stepsReportingFailure += reported ? 1u : 0u;
            EXPECT_TRUE(!reported || met > 0) << where << ": a failure was reported with none injected";
            EXPECT_EQ(lock.depth, 0) << where << ": the module lock is still held";
            const std::vector<std::string> problems = Memory::CheckStorage();
            EXPECT_EQ(problems, std::vector<std::string>{}) << where;
            ExpectSlotsIntact(where);
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        summary.calls = faults.RunCalls();
        ClearPlatformFaults();
        faults.Plan({});
        for (Slot& s : slots_) {
            MxDisposeHandle(s.h);
        }
        for (PtrSlot& p : ptrs_) {
            MxDisposePtr(p.p);
        }
        EXPECT_EQ(CountStorage().liveHandles, 0u) << label << ": a handle was left behind";
        EXPECT_STORAGE_CONSISTENT() << label;
        return summary;
    }

    std::array<Slot, 4> slots_{};
    std::array<PtrSlot, 3> ptrs_{};
};

std::string Label(const Scenario& scenario, const std::vector<Injection>& injections)
{
    std::string label = scenario.name;
    for (const Injection& i : injections) {
        label += std::string(", ") + KindName(i.kind) + " #" + std::to_string(i.successes + 1) +
                 (i.failures == kForever ? " on"
                  : i.failures == 2      ? " and the next"
                                         : "");
    }
    return label;
}

// The other thread's view after every sweep: the lock can be taken at once.
void ExpectLockFree()
{
    auto other = std::async(std::launch::async, [] { return MxNewHandle(0); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the module lock is held";
    MxDisposeHandle(other.get());
}

TEST_F(FaultSweepTest, EveryPlatformCallOfEveryScenarioFailsCleanly)
{
    uint64_t callPoints = 0;
    uint64_t runs = 0;
    uint64_t runsReportingFailure = 0;
    for (const Scenario& scenario : Scenarios()) {
        const RunSummary clean = Run(scenario, {}, std::string(scenario.name) + ", no failure");
        ASSERT_EQ(clean.failuresMet, 0u);
        ASSERT_EQ(clean.stepsReportingFailure, 0u) << scenario.name << " fails without any injected failure";
        std::vector<Injection> points; // every call point: the j-th call of a kind
        for (unsigned kind = 0; kind < kKinds; ++kind) {
            for (uint32_t j = 0; j < clean.calls[kind]; ++j) {
                points.push_back({kind, j, 1});
            }
        }
        ASSERT_FALSE(points.empty()) << scenario.name << " makes no platform call";
        callPoints += points.size();
        std::vector<std::vector<Injection>> plans;
        for (const Injection& point : points) {
            plans.push_back({point});
            plans.push_back({{point.kind, point.successes, kForever}});
            if (point.successes + 1 < clean.calls[point.kind]) {
                plans.push_back({{point.kind, point.successes, 2}});
            }
        }
        for (std::size_t a = 0; a < points.size(); ++a) {
            for (std::size_t b = a + 1; b < points.size(); ++b) {
                if (points[a].kind != points[b].kind) {
                    plans.push_back({points[a], points[b]});
                }
            }
        }
        for (const std::vector<Injection>& plan : plans) {
            const std::string label = Label(scenario, plan);
            const RunSummary run = Run(scenario, plan, label);
            ++runs;
            runsReportingFailure += run.stepsReportingFailure > 0 ? 1u : 0u;
            // Every planned failure is met: the first call planned to fail is reached, since the
            // steps before it behave as in the clean run.
            EXPECT_GT(run.failuresMet, 0u) << label << ": the planned failure was never reached";
            if (HasFailure()) {
                return;
            }
        }
        ExpectLockFree();
    }
    RecordProperty("callPoints", static_cast<int>(callPoints));
    RecordProperty("runs", static_cast<int>(runs));
    std::printf("fault sweep: %llu call points over %zu scenarios, %llu runs, %llu of them reporting a failure\n",
                static_cast<unsigned long long>(callPoints), Scenarios().size(), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(runsReportingFailure));
    EXPECT_GT(runsReportingFailure, 0u);
}

} // namespace
} // namespace Memory
