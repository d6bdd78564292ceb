// Test helpers shared by the self-check tests: what a walk over a built suite finds, and a reporter
// that keeps every result.
#ifndef MEMORY_TESTS_SELFCHECK_SUITEWALK_H
#define MEMORY_TESTS_SELFCHECK_SUITEWALK_H

#include <halyardunittesting/Test.h>
#include <halyardunittesting/TestRunner.h>

#include <string>
#include <vector>

namespace SelfCheck {

inline constexpr const char* kSuiteName = "Brindle.Memory";
inline constexpr const char* kSourcePath = "..\\..\\Src\\TestCode\\MemoryUnitTests";
inline const std::vector<std::string> kCaseNames = {"Allocate", "Empty", "AllocateClear", "Copy", "GetSize", "Resize"};

// Every node a walk meets: suites as "+name" / "-name", cases by name and object.
class SuiteWalk final : public halyardunittesting::TestVisitor {
public:
    bool EnterSuite(halyardunittesting::TestSuite& suite) override
    {
        seen.push_back("+" + suite.Name());
        return true;
    }
    void LeaveSuite(halyardunittesting::TestSuite& suite) override { seen.push_back("-" + suite.Name()); }
    bool VisitCase(halyardunittesting::TestCaseBase& testCase) override
    {
        seen.push_back(testCase.Name());
        cases.push_back(&testCase);
        return true;
    }
    std::vector<std::string> seen;
    std::vector<halyardunittesting::TestCaseBase*> cases;
};

class KeepResults : public halyardunittesting::TestReporter {
public:
    void Report(const halyardunittesting::CaseResult& result) override { results.push_back(result); }
    std::vector<halyardunittesting::CaseResult> results;
};

// The walk expected over one suite: the suite, its six cases in order, and nothing else.
inline std::vector<std::string> ExpectedWalk()
{
    std::vector<std::string> walk{std::string("+") + kSuiteName};
    walk.insert(walk.end(), kCaseNames.begin(), kCaseNames.end());
    walk.push_back(std::string("-") + kSuiteName);
    return walk;
}

} // namespace SelfCheck

#endif
