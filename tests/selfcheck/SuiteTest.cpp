// The self-check suite against the library's own code (linked statically, so that storage can be
// inspected): its registration at load, what its factory builds, and what a full run leaves behind.
#include "SuiteWalk.h"

#include "StorageFixture.h"
#include "TestCode/MemoryUnitTests.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using halyardunittesting::Registration;
using halyardunittesting::TestRegistry;
using SelfCheck::kSuiteName;

// Returns every entry under the suite's name instead of the first, so that a double registration
// shows as a size of 2.
std::vector<Registration> SuiteRegistrations()
{
    std::vector<Registration> found;
    for (const Registration& entry : TestRegistry::Registrations()) {
        if (entry.name == kSuiteName) {
            found.push_back(entry);
        }
    }
    return found;
}

// Every handle in use: the records on the lists of the GlobalMemoryZone and of each HeapZone.
std::set<Memory::HandleRecord*> LiveRecords()
{
    // A set counts a record once even if it is met twice, and keeps the pointers in the sorted
    // order that std::includes and std::set_difference need later.
    std::set<Memory::HandleRecord*> live;
    for (Memory::HandleRecord* r = Memory::GlobalMemoryZone.handles; r != nullptr; r = r->next) {
        live.insert(r);
    }
    for (Memory::Zone* zone = Memory::ZoneList; zone != nullptr; zone = zone->next) {
        for (Memory::HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
            live.insert(r);
        }
    }
    return live;
}

TEST(SelfCheckRegistration, LoadRegisteredTheSuiteOnceWithItsFactory)
{
    EXPECT_EQ(Memory::Test::SuiteRegistered, 1);
    const std::vector<Registration> found = SuiteRegistrations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].factory, &Memory::Test::CreateMemorySuite);
    // Holds only while this test program registers nothing itself; a registration added to any
    // file linked into it breaks this check.
    EXPECT_EQ(TestRegistry::Registrations().size(), 1u); // nothing else of the library registers
}

TEST(SelfCheckRegistration, ASecondRegistrarRegistersNothing)
{
    // Constructing another registrar stands in for a repeated load: the registry and
    // SuiteRegistered must both stay as they were.
    const Memory::Test::SuiteRegistrar again;
    EXPECT_EQ(SuiteRegistrations().size(), 1u);
    EXPECT_EQ(Memory::Test::SuiteRegistered, 1);
}

TEST(SelfCheckFactory, BuildsTheSuiteWithItsSixCasesInOrder)
{
    // Owns the suite and, through it, the cases. The pointers that the walk collects are borrowed
    // and must not outlive it.
    const std::unique_ptr<halyardunittesting::Test> suite(Memory::Test::CreateMemorySuite());
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->Name(), kSuiteName);
    SelfCheck::SuiteWalk walk;
    EXPECT_TRUE(suite->Accept(walk));
    EXPECT_EQ(walk.seen, SelfCheck::ExpectedWalk());
    for (halyardunittesting::TestCaseBase* testCase : walk.cases) {
        // The names alone would not show a case built on another fixture class; the cast gives
        // null for one.
        EXPECT_NE(dynamic_cast<halyardunittesting::TestCase<Memory::Test::TestMemory>*>(testCase), nullptr)
            << testCase->Name();
    }
}

TEST(SelfCheckFactory, EachCallBuildsNewObjects)
{
    const std::unique_ptr<halyardunittesting::Test> first(Memory::Test::CreateMemorySuite());
    const std::unique_ptr<halyardunittesting::Test> second(Memory::Test::CreateMemorySuite());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    SelfCheck::SuiteWalk walkFirst;
    SelfCheck::SuiteWalk walkSecond;
    first->Accept(walkFirst);
    second->Accept(walkSecond);
    // Collects addresses, so an object shared between the two suites would bring the size below
    // 14. Both suites must be alive here, as a freed address could be used again.
    std::set<const void*> objects{first.get(), second.get()};
    objects.insert(walkFirst.cases.begin(), walkFirst.cases.end());
    objects.insert(walkSecond.cases.begin(), walkSecond.cases.end());
    EXPECT_EQ(objects.size(), 2u + 6u + 6u);
}

class SelfCheckRun : public Memory::Testing::StorageTest {};

TEST_F(SelfCheckRun, EveryCasePassesAndLeavesTheThreeHandlesItKeeps)
{
    // A handle made before the run must survive it untouched.
    Handle earlier = MxNewHandle(30);
    ASSERT_NE(earlier, nullptr);
    // Taken after the earlier handle is made, so that its record counts as old and stays out of
    // the difference below.
    const std::set<Memory::HandleRecord*> before = LiveRecords();

    const std::unique_ptr<halyardunittesting::Test> suite(Memory::Test::CreateMemorySuite());
    SelfCheck::KeepResults kept;
    const halyardunittesting::RunSummary summary = halyardunittesting::RunTest(*suite, kept);
    EXPECT_EQ(summary.passed, 6u);
    EXPECT_EQ(summary.failed, 0u);
    ASSERT_EQ(kept.results.size(), 6u);
    for (std::size_t i = 0; i < kept.results.size(); ++i) {
        EXPECT_EQ(kept.results[i].suite, kSuiteName);
        EXPECT_EQ(kept.results[i].name, SelfCheck::kCaseNames[i]);
        EXPECT_TRUE(kept.results[i].passed) << kept.results[i].name << ": " << kept.results[i].failure;
    }

    const std::set<Memory::HandleRecord*> after = LiveRecords();
    // Compares addresses only: it shows that no old record left the lists, while the size check at
    // the end shows that the earlier handle kept its 30 bytes.
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
    std::vector<Memory::HandleRecord*> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 3u);
    // The difference comes out in address order, which can vary from run to run. Sorting by size
    // fixes the positions as 0, 10 and 20 bytes for the checks by index.
    std::sort(added.begin(), added.end(),
              [](const Memory::HandleRecord* a, const Memory::HandleRecord* b) { return a->size < b->size; });
    // Empty's emptied handle, parked without a block; GetSize's 10 bytes; Resize's 20 bytes.
    EXPECT_EQ(added[0]->size, 0u);
    EXPECT_EQ(added[0]->block, nullptr);
    EXPECT_EQ(added[0]->zone, &Memory::GlobalMemoryZone);
    EXPECT_EQ(added[1]->size, 10u);
    EXPECT_NE(added[1]->block, nullptr);
    EXPECT_EQ(added[2]->size, 20u);
    EXPECT_NE(added[2]->block, nullptr);

    const Memory::Testing::StorageCounts counts = Memory::Testing::CountStorage();
    // Checks the walk over the lists against a separate count: if the earlier handle was the only
    // one before the run, both must now find 4.
    EXPECT_EQ(counts.liveHandles, before.size() + 3);
    EXPECT_EQ(MxGetHandleSize(earlier), 30u);
    // Comes after the size check, since the handle may not be used once it is disposed of.
    MxDisposeHandle(earlier);
}

} // namespace
