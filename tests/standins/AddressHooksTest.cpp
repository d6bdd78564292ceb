// Tests of the test hooks of PlinthFoundation, on every platform: a hook overrides the answer of
// IsValidAddress for its address or makes it throw, and the query count follows the answers.
#include <Plinth/IsValidAddress.h>
#include <Plinth/testing/FoundationTestHooks.h>

#include <gtest/gtest.h>

#include "AddressCases.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Plinth::IsValidAddress;

// Resets the process-wide address hook whatever a test does.
class AddressHooks : public ::testing::Test {
protected:
    void TearDown() override { Plinth::testing::SetAddressEvents(nullptr); }
};

struct HookFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Answers `verdict` for `target` and -1 (answer normally) for every other address.
class OverridingEvents : public Plinth::testing::AddressEvents {
public:
    int OnQuery(const void* address) override
    {
        seen.push_back(address);
        if (address != target) {
            return -1;
        }
        if (throwForTarget) {
            throw HookFailure("query refused");
        }
        return verdict;
    }
    const void* target = nullptr;
    int verdict = -1;
    bool throwForTarget = false;
    std::vector<const void*> seen;
};

TEST_F(AddressHooks, OverrideTheAnswerForTheirAddress)
{
    const int local = 3;
    struct Case {
        const char* name;
        const void* target;
        int verdict;
        bool expected;
    };
    const Case cases[] = {
        {"readable turned down", &local, 0, false},        {"null accepted", nullptr, 1, true},
        {"first page accepted", AddressOf(16), 1, true},   {"normal answer for null", nullptr, -1, false},
        {"normal answer for the stack", &local, -1, true},
    };
    OverridingEvents events;
    Plinth::testing::SetAddressEvents(&events);
    for (const Case& c : cases) {
        events.target = c.target;
        events.verdict = c.verdict;
        events.seen.clear();
        const std::uint64_t before = Plinth::testing::AddressQueryCount();
        EXPECT_EQ(IsValidAddress(c.target, false), c.expected) << c.name;
        EXPECT_EQ(Plinth::testing::AddressQueryCount() - before, 1u) << c.name;
        EXPECT_EQ(events.seen, std::vector<const void*>{c.target}) << c.name;
    }
    // Other addresses keep their normal answers while a hook is installed.
    EXPECT_FALSE(IsValidAddress(AddressOf(8), false));
    Plinth::testing::SetAddressEvents(nullptr);
    EXPECT_TRUE(IsValidAddress(&local, false));
}

TEST_F(AddressHooks, ThrowingHookPassesOutAndAnswersNothing)
{
    const int local = 3;
    OverridingEvents events;
    events.target = &local;
    events.throwForTarget = true;
    Plinth::testing::SetAddressEvents(&events);
    const std::uint64_t before = Plinth::testing::AddressQueryCount();
    EXPECT_THROW(IsValidAddress(&local, false), HookFailure);
    EXPECT_EQ(Plinth::testing::AddressQueryCount(), before);
}

} // namespace
