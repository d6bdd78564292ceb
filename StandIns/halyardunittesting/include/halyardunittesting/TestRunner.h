// Runs trees of tests and reports one CaseResult per case: RunTest for a tree the caller built,
// RunAll for every registered test (built through its factory, run, then destroyed).
#ifndef HALYARDUNITTESTING_TESTRUNNER_H
#define HALYARDUNITTESTING_TESTRUNNER_H

#include "Export.h"
#include "Test.h"
#include "TestFailure.h"

#include <cstdint>
#include <string>

namespace halyardunittesting {

// What became of one case. A failure that did not come from ThrowTestFailure (another exception,
// or a factory that built nothing) carries a descriptive text and an empty location.
struct CaseResult {
    std::string suite; // innermost enclosing suite, else the registered name, else empty
    std::string name;  // the case's name; empty when no case could be built
    bool passed = false;
    std::string failure;     // the failed check's text; empty when passed
    LocationInfo location{}; // where the check failed; null texts and line 0 when not known
};

class HALYARDUNITTESTING_API TestReporter {
public:
    virtual ~TestReporter();
    virtual void Report(const CaseResult& result) = 0;
};

struct RunSummary {
    uint32_t passed = 0;
    uint32_t failed = 0;
};

// Runs every case of the tree in order, each to its first failure, and reports it.
HALYARDUNITTESTING_API RunSummary RunTest(Test& test, TestReporter& reporter);

// Builds, runs and destroys each registered test in registration order. Registrations made while
// it runs are picked up by the next call.
HALYARDUNITTESTING_API RunSummary RunAll(TestReporter& reporter);

} // namespace halyardunittesting

#endif
