// The check framework on its own: ownership of trees, the order and manner in which cases run, the
// visitor's control of the walk, failure capture, and the registry with RunAll.
#include <halyardunittesting/Test.h>
#include <halyardunittesting/TestFailure.h>
#include <halyardunittesting/TestRegistry.h>
#include <halyardunittesting/TestRunner.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halyardunittesting;

// Records what the cases did; reset by each test's fixture.
struct Trace {
    // Holds one entry per Note call, in running order, so comparing the whole vector checks both
    // which cases ran and in what order. Throws and ThrowsInt skip Note and leave no entry.
    std::vector<std::string> steps;
    std::vector<void*> contexts;
    int fixturesMade = 0;
    int casesDestroyed = 0;
};
// Points at the current fixture's record from SetUp to TearDown and is null otherwise. Probe and
// CountedCase use it without a check, so every tree must be built, run and deleted inside a test
// body.
Trace* trace = nullptr;

// A fixture whose state would show if one object were shared between cases.
struct Probe {
    // Stays at 1 as long as each case gets its own Probe; a higher value means that an object was
    // used for a second case.
    int calls = 0;
    Probe() { ++trace->fixturesMade; }
    void Note(const char* step, void* context)
    {
        ++calls;
        // A fresh fixture records "Second"; a reused one records "Second on a used fixture", so an
        // exact comparison of the steps fails without a separate check.
        trace->steps.push_back(std::string(step) + (calls == 1 ? "" : " on a used fixture"));
        trace->contexts.push_back(context);
    }
    void First(void* context) { Note("First", context); }
    void Second(void* context) { Note("Second", context); }
    void Fails(void* context)
    {
        Note("Fails", context);
        // Leaves by exception with a text and location that the tests look for again, unchanged,
        // in the CaseResult.
        ThrowTestFailure("x == 1", LocationInfo{"Probe::Fails", "probe\\path", 42});
        trace->steps.push_back("after the failure"); // must never run
    }
    void Throws(void*) { throw std::runtime_error("boom"); }
    // Not derived from std::exception, so there is no what() to quote; this reaches the runner's
    // handling of unknown types, while Throws reaches the one that quotes a message.
    void ThrowsInt(void*) { throw 7; }
};

// A case that tells when it is destroyed.
class CountedCase final : public TestCase<Probe> {
public:
    CountedCase(const std::string& name, Method method) : TestCase<Probe>(name, method) {}
    // Counts deletions by whoever owns the case: one too few would be a leak, one too many a
    // double delete.
    ~CountedCase() override { ++trace->casesDestroyed; }
};

class Recorder final : public TestReporter {
public:
    // Copies the result, so it can still be examined after the run has ended and the reference is
    // gone.
    void Report(const CaseResult& result) override { results.push_back(result); }
    std::vector<CaseResult> results;
};

// Lists what a walk meets.
class Lister final : public TestVisitor {
public:
    bool EnterSuite(TestSuite& suite) override
    {
        seen.push_back("+" + suite.Name());
        // Returning false passes over the suite's children and its LeaveSuite call, but the walk
        // goes on with the next sibling: skipping "inner" gives "+inner" and then "d", without
        // "-inner".
        return suite.Name() != skipSuite;
    }
    void LeaveSuite(TestSuite& suite) override { seen.push_back("-" + suite.Name()); }
    bool VisitCase(TestCaseBase& testCase) override
    {
        // Recorded before the decision to stop, so the case that ends the walk is still listed.
        seen.push_back(testCase.Name());
        // Returning false ends the whole walk, not just this suite: the enclosing suites get no
        // LeaveSuite and Accept returns false.
        return testCase.Name() != stopAt;
    }
    std::string skipSuite;
    std::string stopAt;
    std::vector<std::string> seen;
};

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override { trace = &record; }
    void TearDown() override { trace = nullptr; }
    // GoogleTest builds a new fixture object for each test, so the counts start at zero without an
    // explicit reset.
    Trace record;
};

// Builds outer{a, inner{b, c}, d}. The caller owns only the root; deleting it deletes the rest.
// First and Second alternate in walk order, so the recorded steps show that order too.
TestSuite* MakeTree()
{
    auto* outer = new TestSuite("outer");
    outer->AddTest(new CountedCase("a", &Probe::First));
    auto* inner = new TestSuite("inner");
    inner->AddTest(new CountedCase("b", &Probe::Second));
    inner->AddTest(new CountedCase("c", &Probe::First));
    // Placing the inner suite between two cases tells the orders apart: depth first gives a, b, c,
    // d, while breadth first would give a, d, b, c.
    outer->AddTest(inner);
    outer->AddTest(new CountedCase("d", &Probe::Second));
    return outer;
}

TEST_F(FrameworkTest, SuiteDestroysEverythingItWasGivenOnce)
{
    delete MakeTree();
    EXPECT_EQ(record.casesDestroyed, 4);
    EXPECT_EQ(record.fixturesMade, 0); // building and destroying runs nothing
}

TEST_F(FrameworkTest, NamesAreCopies)
{
    std::string name = "suite";
    std::string caseName = "case";
    TestSuite suite(name);
    auto* testCase = new CountedCase(caseName, &Probe::First);
    // The suite owns the case from here on; the raw pointer is good only while the suite lives,
    // which covers the checks below.
    suite.AddTest(testCase);
    // Both sources change after construction, so a name held by reference or pointer would now
    // read "changed".
    name.assign("changed");
    caseName.assign("changed");
    EXPECT_EQ(suite.Name(), "suite");
    EXPECT_EQ(testCase->Name(), "case");
}

TEST_F(FrameworkTest, WalkVisitsDepthFirstInInsertionOrder)
{
    TestSuite* tree = MakeTree();
    Lister lister;
    EXPECT_TRUE(tree->Accept(lister));
    EXPECT_EQ(lister.seen, (std::vector<std::string>{"+outer", "a", "+inner", "b", "c", "-inner", "d", "-outer"}));
    delete tree;
}

TEST_F(FrameworkTest, VisitorCanSkipASuiteOrStopTheWalk)
{
    TestSuite* tree = MakeTree();
    Lister skipping;
    skipping.skipSuite = "inner";
    // Skipping still counts as a completed walk, hence true; only a stop makes Accept return
    // false.
    EXPECT_TRUE(tree->Accept(skipping));
    EXPECT_EQ(skipping.seen, (std::vector<std::string>{"+outer", "a", "+inner", "d", "-outer"}));

    Lister stopping;
    stopping.stopAt = "b";
    // Walks the same tree again from the root, which also shows that the earlier skip left no mark
    // on it.
    EXPECT_FALSE(tree->Accept(stopping));
    EXPECT_EQ(stopping.seen, (std::vector<std::string>{"+outer", "a", "+inner", "b"}));
    delete tree;
}

TEST_F(FrameworkTest, EachCaseRunsOnceOnAFreshFixtureWithANullContext)
{
    TestSuite* tree = MakeTree();
    Recorder recorder;
    const RunSummary summary = RunTest(*tree, recorder);
    EXPECT_EQ(summary.passed, 4u);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(record.steps, (std::vector<std::string>{"First", "Second", "First", "Second"}));
    // Building the tree makes no Probe, so these four were made by running the four cases, one for
    // each.
    EXPECT_EQ(record.fixturesMade, 4);
    EXPECT_EQ(record.contexts, (std::vector<void*>(4, nullptr)));
    ASSERT_EQ(recorder.results.size(), 4u);
    // The nearest enclosing suite for each case. The last entry matters most: "d" runs after
    // "inner" has been left, so the runner has to go back to reporting "outer".
    const char* suites[] = {"outer", "inner", "inner", "outer"};
    const char* names[] = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder.results[i].suite, suites[i]) << i;
        EXPECT_EQ(recorder.results[i].name, names[i]) << i;
        EXPECT_TRUE(recorder.results[i].passed) << i;
        EXPECT_EQ(recorder.results[i].failure, "") << i;
    }
    EXPECT_EQ(record.casesDestroyed, 0); // RunTest leaves the tree to its owner
    delete tree;
}

TEST_F(FrameworkTest, FailureEndsItsCaseAndIsRecordedWithTextAndLocation)
{
    TestSuite suite("s");
    suite.AddTest(new CountedCase("fails", &Probe::Fails));
    suite.AddTest(new CountedCase("after", &Probe::First));
    Recorder recorder;
    const RunSummary summary = RunTest(suite, recorder);
    EXPECT_EQ(summary.passed, 1u);
    EXPECT_EQ(summary.failed, 1u);
    // "First" after "Fails" shows that a failure ends its own case but not the run.
    EXPECT_EQ(record.steps, (std::vector<std::string>{"Fails", "First"}));
    ASSERT_EQ(recorder.results.size(), 2u);
    const CaseResult& failed = recorder.results[0];
    EXPECT_FALSE(failed.passed);
    EXPECT_EQ(failed.name, "fails");
    EXPECT_EQ(failed.failure, "x == 1");
    EXPECT_STREQ(failed.location.function, "Probe::Fails");
    EXPECT_STREQ(failed.location.path, "probe\\path");
    EXPECT_EQ(failed.location.line, 42);
    EXPECT_TRUE(recorder.results[1].passed);
}

TEST_F(FrameworkTest, OtherExceptionsFailTheCaseWithoutALocation)
{
    struct Row {
        TestCase<Probe>::Method method;
        const char* failure;
    };
    const Row rows[] = {
        {&Probe::Throws, "unexpected exception: boom"},
        {&Probe::ThrowsInt, "unexpected exception of unknown type"},
    };
    for (const Row& row : rows) {
        // A new suite and recorder for each row keep the counts at one case and one result.
        TestSuite suite("s");
        suite.AddTest(new CountedCase("c", row.method));
        Recorder recorder;
        EXPECT_EQ(RunTest(suite, recorder).failed, 1u);
        ASSERT_EQ(recorder.results.size(), 1u);
        EXPECT_EQ(recorder.results[0].failure, row.failure);
        // Only a TestFailure carries a location. For other exceptions both pointers are null and
        // the line is 0, so a reporter must test them before printing.
        EXPECT_EQ(recorder.results[0].location.function, nullptr);
        EXPECT_EQ(recorder.results[0].location.path, nullptr);
        EXPECT_EQ(recorder.results[0].location.line, 0);
    }
}

TEST_F(FrameworkTest, ThrowTestFailureRaisesTheTextAndLocation)
{
    try {
        ThrowTestFailure("a == b", LocationInfo{"F", "p", 7});
        // Reached only if the call returns. An exception of another type passes the handler below
        // and is reported by GoogleTest as a failure.
        FAIL() << "ThrowTestFailure returned";
    } catch (const TestFailure& failure) {
        EXPECT_STREQ(failure.what(), "a == b");
        EXPECT_STREQ(failure.Location().function, "F");
        EXPECT_STREQ(failure.Location().path, "p");
        EXPECT_EQ(failure.Location().line, 7);
    }
}

// --- Registry and RunAll. The registry is process-wide, so each test looks only at its own names.

std::vector<Registration> RegisteredAs(const std::string& name)
{
    std::vector<Registration> found;
    for (const Registration& entry : TestRegistry::Registrations()) {
        if (entry.name == name) {
            found.push_back(entry);
        }
    }
    return found;
}

// Picks one suite's results out of a RunAll, which also runs whatever other tests in the same
// process have registered. The order of the results is kept.
std::vector<CaseResult> ResultsOf(const Recorder& recorder, const std::string& suite)
{
    std::vector<CaseResult> found;
    for (const CaseResult& result : recorder.results) {
        if (result.suite == suite) {
            found.push_back(result);
        }
    }
    return found;
}

// The suite's own name differs from "RunAll.registered", under which it is registered, so the test
// can tell that results carry the suite's name when there is a suite.
Test* BuildRunAllTree()
{
    auto* suite = new TestSuite("RunAll.tree");
    suite->AddTest(new CountedCase("ok", &Probe::First));
    suite->AddTest(new CountedCase("bad", &Probe::Fails));
    return suite;
}
Test* BuildBareCase() { return new CountedCase("bare", &Probe::Second); }
Test* BuildNothing() { return nullptr; }
Test* BuildByThrowing() { throw std::runtime_error("no memory for the suite"); }
// Has no cases, so the many registrations that use it give a later RunAll nothing to run.
Test* BuildEmptySuite() { return new TestSuite("empty"); }

TEST_F(FrameworkTest, RegistryCopiesTheNameAndKeepsOrder)
{
    // Other tests may have registered entries already, so positions are counted from here instead
    // of from zero.
    const std::size_t before = TestRegistry::Registrations().size();
    {
        std::string name = "Registry.order.1";
        TestRegistry::RegisterTest(name, BuildEmptySuite);
        name.assign(64, 'x'); // the registry must not see this
    }
    TestRegistry::RegisterTest("Registry.order.2", BuildBareCase);
    const std::vector<Registration> all = TestRegistry::Registrations();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].name, "Registry.order.1");
    EXPECT_EQ(all[before].factory, &BuildEmptySuite);
    EXPECT_EQ(all[before + 1].name, "Registry.order.2");
    EXPECT_EQ(all[before + 1].factory, &BuildBareCase);
}

TEST_F(FrameworkTest, ConcurrentRegistrationsAreAllKept)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    // Holds the threads back until all of them exist; otherwise an early one could finish its
    // registrations before the next starts, and little would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own name, so an entry lost in a race shows as fewer than 200
                // under that name. In all, 8 × 200 = 1600 entries are added.
                TestRegistry::RegisterTest("Concurrent." + std::to_string(t), BuildEmptySuite);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(RegisteredAs("Concurrent." + std::to_string(t)).size(), std::size_t{kEach}) << t;
    }
}

TEST_F(FrameworkTest, RunAllBuildsRunsAndDestroysEachRegisteredTest)
{
    TestRegistry::RegisterTest("RunAll.registered", BuildRunAllTree);
    TestRegistry::RegisterTest("RunAll.bare", BuildBareCase);
    Recorder recorder;
    const RunSummary summary = RunAll(recorder);
    // The totals depend on which tests ran earlier in this process, so they are checked only
    // against the number of reports.
    EXPECT_EQ(summary.passed + summary.failed, recorder.results.size());

    const std::vector<CaseResult> tree = ResultsOf(recorder, "RunAll.tree");
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].name, "ok");
    EXPECT_TRUE(tree[0].passed);
    EXPECT_EQ(tree[1].name, "bad");
    EXPECT_EQ(tree[1].failure, "x == 1");
    EXPECT_EQ(tree[1].location.line, 42);
    // A registered case that is not in a suite is reported under its registered name.
    const std::vector<CaseResult> bare = ResultsOf(recorder, "RunAll.bare");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].name, "bare");
    EXPECT_TRUE(bare[0].passed);
    // Everything RunAll built, it destroyed: every case registered in this program is a CountedCase.
    std::size_t casesRun = 0;
    for (const CaseResult& result : recorder.results) {
        // A result with an empty name stands for a factory that built nothing, so no case was
        // destroyed for it and it is left out.
        casesRun += result.name.empty() ? 0u : 1u;
    }
    // "ok", "bad" and "bare" are the least possible; an earlier registration of BuildBareCase adds
    // another.
    EXPECT_GE(casesRun, 3u);
    EXPECT_EQ(std::size_t(record.casesDestroyed), casesRun);
}

TEST_F(FrameworkTest, RunAllCountsAFactoryThatBuildsNothingAsAFailure)
{
    struct Row {
        const char* name;
        TestFactory factory;
        const char* failure;
    };
    const Row rows[] = {
        {"RunAll.nothing", BuildNothing, "the factory built no test"},
        {"RunAll.throwing", BuildByThrowing, "the factory raised: no memory for the suite"},
        {"RunAll.null", nullptr, "the factory built no test"},
    };
    for (const Row& row : rows) {
        // Registrations stay for the life of the process, so a RunAll in a later test reports
        // these failures too.
        TestRegistry::RegisterTest(row.name, row.factory);
    }
    Recorder recorder;
    const RunSummary summary = RunAll(recorder);
    EXPECT_EQ(summary.passed + summary.failed, recorder.results.size());
    for (const Row& row : rows) {
        // With no suite to name, the result is filed under the registered name and its case name
        // is empty.
        const std::vector<CaseResult> results = ResultsOf(recorder, row.name);
        ASSERT_EQ(results.size(), 1u) << row.name;
        EXPECT_FALSE(results[0].passed) << row.name;
        EXPECT_EQ(results[0].name, "") << row.name;
        EXPECT_EQ(results[0].failure, row.failure) << row.name;
    }
}

} // namespace
