// The suite's failure reports and the mapping of each case to its method, observed through a test
// build whose linker routes the suite's calls of some handle operations through the wrappers below.
// A wrapper either passes the call on and counts it, or, when a test asks, misbehaves on purpose.
#include "SuiteWalk.h"

#include "Memory.h"
#include "TestCode/MemoryUnitTests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

// The GNU linker's --wrap binds the names __wrap_<name> and __real_<name>, which are reserved ones.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void __real_MxEmptyHandle(Handle h);
Handle __real_MxNewHandleClear(uint32_t size);
void __real_MxDisposeHandle(Handle h);
int32_t __real_MxHandToHand(Handle* variable);
int16_t __real_MxSetHandleSize(Handle h, uint32_t size);
}

namespace {

enum class EmptyFault { None, LeaveBlock };
enum class ClearFault { None, DirtyFirstByte, DirtyLaterBytes };

EmptyFault emptyFault = EmptyFault::None;
ClearFault clearFault = ClearFault::None;

// Calls of the wrapped operations, in this order: disposals, emptyings, cleared creations,
// duplications, resizes.
struct Calls {
    int dispose = 0;
    int empty = 0;
    int clear = 0;
    int copy = 0;
    int resize = 0;
    bool operator==(const Calls&) const = default;
};
Calls calls;

} // namespace

extern "C" void __wrap_MxEmptyHandle(Handle h)
{
    ++calls.empty;
    if (emptyFault == EmptyFault::LeaveBlock) {
        return;
    }
    __real_MxEmptyHandle(h);
}

extern "C" Handle __wrap_MxNewHandleClear(uint32_t size)
{
    ++calls.clear;
    Handle h = __real_MxNewHandleClear(size);
    if (h != nullptr && *h != nullptr) {
        if (clearFault == ClearFault::DirtyFirstByte && size > 0) {
            (*h)[0] = 0x5A;
        } else if (clearFault == ClearFault::DirtyLaterBytes && size > 1) {
            std::memset(*h + 1, 0x5A, size - 1);
        }
    }
    return h;
}

extern "C" void __wrap_MxDisposeHandle(Handle h)
{
    ++calls.dispose;
    __real_MxDisposeHandle(h);
}

extern "C" int32_t __wrap_MxHandToHand(Handle* variable)
{
    ++calls.copy;
    return __real_MxHandToHand(variable);
}

extern "C" int16_t __wrap_MxSetHandleSize(Handle h, uint32_t size)
{
    ++calls.resize;
    return __real_MxSetHandleSize(h, size);
}

namespace {

// Keeps, with each result, the wrapped calls that its case made.
class ResultsWithCalls final : public SelfCheck::KeepResults {
public:
    void Report(const halyardunittesting::CaseResult& result) override
    {
        KeepResults::Report(result);
        callsOf[result.name] = calls;
        calls = Calls{};
    }
    std::map<std::string, Calls> callsOf;
};

class SelfCheckFaults : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        emptyFault = EmptyFault::None;
        clearFault = ClearFault::None;
        calls = Calls{};
    }

    ResultsWithCalls RunSuite()
    {
        const std::unique_ptr<halyardunittesting::Test> suite(Memory::Test::CreateMemorySuite());
        ResultsWithCalls kept;
        calls = Calls{};
        halyardunittesting::RunTest(*suite, kept);
        return kept;
    }
};

TEST_F(SelfCheckFaults, EachCaseRunsItsOwnMethod)
{
    // The operations each method calls, and how often, tell the six methods apart.
    const std::map<std::string, Calls> expected = {
        {"Allocate", {1, 0, 0, 0, 0}}, {"Empty", {0, 1, 0, 0, 0}},   {"AllocateClear", {1, 0, 1, 0, 0}},
        {"Copy", {2, 0, 0, 1, 0}},     {"GetSize", {0, 0, 0, 0, 0}}, {"Resize", {0, 0, 0, 0, 1}},
    };
    const ResultsWithCalls kept = RunSuite();
    ASSERT_EQ(kept.results.size(), 6u);
    for (const halyardunittesting::CaseResult& result : kept.results) {
        EXPECT_TRUE(result.passed) << result.name << ": " << result.failure;
    }
    for (const auto& [name, want] : expected) {
        ASSERT_EQ(kept.callsOf.count(name), 1u) << name;
        const Calls& got = kept.callsOf.at(name);
        EXPECT_TRUE(got == want) << name << ": dispose " << got.dispose << ", empty " << got.empty << ", clear "
                                 << got.clear << ", copy " << got.copy << ", resize " << got.resize;
    }
}

struct FaultRow {
    const char* label;
    EmptyFault empty;
    ClearFault clear;
    const char* failingCase; // null when every case still passes
    const char* text;
    int32_t line;
    const char* method;
    int disposalsOfFailingCase; // a failed check ends its case before its disposals
};

const FaultRow kFaultRows[] = {
    {"emptying leaves the block", EmptyFault::LeaveBlock, ClearFault::None, "Empty", "*h == NULL", 80,
     "Memory::Test::TestMemory::Empty", 0},
    {"cleared handle has a dirty first byte", EmptyFault::None, ClearFault::DirtyFirstByte, "AllocateClear", "i == 0",
     88, "Memory::Test::TestMemory::AllocateClear", 0},
    // Only the first byte is looked at, so dirt behind it goes unnoticed.
    {"cleared handle has dirty later bytes", EmptyFault::None, ClearFault::DirtyLaterBytes, nullptr, nullptr, 0,
     nullptr, 0},
};

TEST_F(SelfCheckFaults, ABrokenOperationFailsOnlyItsCaseWithTheFixedReport)
{
    for (const FaultRow& row : kFaultRows) {
        SCOPED_TRACE(row.label);
        emptyFault = row.empty;
        clearFault = row.clear;
        const ResultsWithCalls kept = RunSuite();
        ASSERT_EQ(kept.results.size(), 6u);
        for (const halyardunittesting::CaseResult& result : kept.results) {
            if (row.failingCase == nullptr || result.name != row.failingCase) {
                EXPECT_TRUE(result.passed) << result.name << ": " << result.failure;
                continue;
            }
            EXPECT_FALSE(result.passed);
            EXPECT_EQ(result.suite, SelfCheck::kSuiteName);
            EXPECT_EQ(result.failure, row.text);
            EXPECT_STREQ(result.location.function, row.method);
            EXPECT_STREQ(result.location.path, SelfCheck::kSourcePath);
            EXPECT_EQ(result.location.line, row.line);
            EXPECT_EQ(kept.callsOf.at(result.name).dispose, row.disposalsOfFailingCase);
        }
    }
}

} // namespace
// NOLINTEND(bugprone-reserved-identifier)
