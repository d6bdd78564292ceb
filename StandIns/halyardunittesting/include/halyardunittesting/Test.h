// The tree of checks: Test is a named node, TestSuite an owning list of nodes, TestCaseBase a leaf
// that can be run, TestCase<Fixture> a leaf that runs one method of a fresh Fixture. A TestVisitor
// walks the tree through Accept.
#ifndef HALYARDUNITTESTING_TEST_H
#define HALYARDUNITTESTING_TEST_H

#include "Export.h"

#include <memory>
#include <string>
#include <vector>

namespace halyardunittesting {

class TestVisitor;

// A named node of the tree. Nodes are owned by the suite that holds them or, at the top, by
// whoever called the factory that built them; they are neither copied nor moved.
class HALYARDUNITTESTING_API Test {
public:
    virtual ~Test();
    // Offers this node, and through a suite its children, to the visitor. Returns false when the
    // visitor stopped the walk.
    virtual bool Accept(TestVisitor& visitor) = 0;

    const std::string& Name() const { return name_; }

    Test(const Test&) = delete;
    Test& operator=(const Test&) = delete;

protected:
    explicit Test(const std::string& name); // copies the name

private:
    std::string name_;
};

// A runnable leaf. Run executes the case; a failed check leaves it through ThrowTestFailure.
class HALYARDUNITTESTING_API TestCaseBase : public Test {
public:
    explicit TestCaseBase(const std::string& name);
    ~TestCaseBase() override;
    bool Accept(TestVisitor& visitor) override;
    // context: an opaque pointer-sized value that the runner hands to every case and the case
    // hands on to its method unchanged; the framework's own runner passes null.
    virtual void Run(void* context) = 0;
};

// A case that runs one method of Fixture on a fresh, default-initialised Fixture object. Its only
// field beyond TestCaseBase's is the method, so the object layout is fixed by that one pointer.
template <typename Fixture>
class TestCase : public TestCaseBase {
public:
    using Method = void (Fixture::*)(void* context);

    TestCase(const std::string& name, Method method) : TestCaseBase(name), method_(method) {}

    void Run(void* context) override
    {
        Fixture fixture;
        (fixture.*method_)(context);
    }

private:
    Method method_;
};

// An ordered list of nodes that it owns and destroys with itself.
class HALYARDUNITTESTING_API TestSuite : public Test {
public:
    explicit TestSuite(const std::string& name);
    ~TestSuite() override;
    // Takes test over, also when the call throws; tests run in the order they were added.
    void AddTest(Test* test);
    // The visitor enters the suite, then the children in order, then leaves it.
    bool Accept(TestVisitor& visitor) override;

private:
    std::vector<std::unique_ptr<Test>> tests_;
};

// Walks a tree through Accept. Returning false from EnterSuite skips that suite's children (and
// LeaveSuite is not called for it); returning false from VisitCase stops the whole walk.
class HALYARDUNITTESTING_API TestVisitor {
public:
    virtual ~TestVisitor();
    virtual bool EnterSuite(TestSuite& suite);
    virtual void LeaveSuite(TestSuite& suite);
    virtual bool VisitCase(TestCaseBase& testCase) = 0;
};

} // namespace halyardunittesting

#endif
