// The nodes of the check tree and the walk over them: names, ownership of a suite's children, and
// the order in which a visitor sees them.
#include <halyardunittesting/Test.h>

#include <utility>

namespace halyardunittesting {

Test::Test(const std::string& name) : name_(name) {}
Test::~Test() = default;

TestCaseBase::TestCaseBase(const std::string& name) : Test(name) {}
TestCaseBase::~TestCaseBase() = default;

bool TestCaseBase::Accept(TestVisitor& visitor) { return visitor.VisitCase(*this); }

TestSuite::TestSuite(const std::string& name) : Test(name) {}
TestSuite::~TestSuite() = default;

void TestSuite::AddTest(Test* test)
{
    // Owned from the first line on: if the list cannot grow, the test is destroyed here.
    std::unique_ptr<Test> owned(test);
    if (owned) {
        tests_.push_back(std::move(owned));
    }
}

bool TestSuite::Accept(TestVisitor& visitor)
{
    if (!visitor.EnterSuite(*this)) {
        return true;
    }
    for (const std::unique_ptr<Test>& test : tests_) {
        if (!test->Accept(visitor)) {
            return false;
        }
    }
    visitor.LeaveSuite(*this);
    return true;
}

TestVisitor::~TestVisitor() = default;
bool TestVisitor::EnterSuite(TestSuite&) { return true; }
void TestVisitor::LeaveSuite(TestSuite&) {}

} // namespace halyardunittesting
