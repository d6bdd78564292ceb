// The runner: a visitor that runs each case it meets, turns what the case raised into a CaseResult,
// and counts. RunAll works on a copy of the registry so that no lock is held while tests run.
#include <halyardunittesting/TestRegistry.h>
#include <halyardunittesting/TestRunner.h>

#include <memory>
#include <vector>

namespace halyardunittesting {
namespace {

class RunningVisitor final : public TestVisitor {
public:
    RunningVisitor(TestReporter& reporter, const std::string& outerName) : reporter_(reporter), suites_{outerName} {}

    bool EnterSuite(TestSuite& suite) override
    {
        suites_.push_back(suite.Name());
        return true;
    }

    void LeaveSuite(TestSuite&) override { suites_.pop_back(); }

    bool VisitCase(TestCaseBase& testCase) override
    {
        CaseResult result;
        result.suite = suites_.back();
        result.name = testCase.Name();
        try {
            testCase.Run(nullptr);
            result.passed = true;
        } catch (const TestFailure& failure) {
            result.failure = failure.what();
            result.location = failure.Location();
        } catch (const std::exception& error) {
            result.failure = std::string("unexpected exception: ") + error.what();
        } catch (...) {
            result.failure = "unexpected exception of unknown type";
        }
        ++(result.passed ? summary_.passed : summary_.failed);
        reporter_.Report(result);
        return true;
    }

    RunSummary Summary() const { return summary_; }

private:
    TestReporter& reporter_;
    std::vector<std::string> suites_; // names of the suites entered, outermost first; never empty
    RunSummary summary_;
};

RunSummary RunNamed(Test& test, const std::string& outerName, TestReporter& reporter)
{
    RunningVisitor visitor(reporter, outerName);
    test.Accept(visitor);
    return visitor.Summary();
}

void Add(RunSummary& total, RunSummary part)
{
    total.passed += part.passed;
    total.failed += part.failed;
}

} // namespace

TestReporter::~TestReporter() = default;

RunSummary RunTest(Test& test, TestReporter& reporter) { return RunNamed(test, std::string(), reporter); }

RunSummary RunAll(TestReporter& reporter)
{
    RunSummary total;
    for (const Registration& entry : TestRegistry::Registrations()) {
        // A factory that throws or builds nothing counts as one failed case of its registration.
        std::unique_ptr<Test> built;
        std::string problem = "the factory built no test";
        try {
            built.reset(entry.factory != nullptr ? entry.factory() : nullptr);
        } catch (const std::exception& error) {
            problem = std::string("the factory raised: ") + error.what();
        } catch (...) {
            problem = "the factory raised an exception of unknown type";
        }
        if (!built) {
            CaseResult noTest;
            noTest.suite = entry.name;
            noTest.failure = problem;
            ++total.failed;
            reporter.Report(noTest);
            continue;
        }
        Add(total, RunNamed(*built, entry.name, reporter));
    }
    return total;
}

} // namespace halyardunittesting
