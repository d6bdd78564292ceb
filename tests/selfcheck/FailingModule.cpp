// A module that memory-host can load in place of the library: at load it registers one suite with a
// passing and a failing case, and one factory that builds nothing, so that the host's report of
// failures and its exit status can be checked.
#include <halyardunittesting/Test.h>
#include <halyardunittesting/TestFailure.h>
#include <halyardunittesting/TestRegistry.h>

#include <string>

namespace {

struct Checks {
    void Passes(void*) {}
    void Fails(void*)
    {
        halyardunittesting::ThrowTestFailure("x == 1", halyardunittesting::LocationInfo{"Checks::Fails", "a\\b", 7});
    }
};

halyardunittesting::Test* BuildSuite()
{
    auto* suite = new halyardunittesting::TestSuite("Failing.Module");
    suite->AddTest(new halyardunittesting::TestCase<Checks>("passes", &Checks::Passes));
    suite->AddTest(new halyardunittesting::TestCase<Checks>("fails", &Checks::Fails));
    return suite;
}

halyardunittesting::Test* BuildNothing() { return nullptr; }

const bool registered = [] {
    halyardunittesting::TestRegistry::RegisterTest("Failing.Module", BuildSuite);
    halyardunittesting::TestRegistry::RegisterTest("Empty.Factory", BuildNothing);
    return true;
}();

} // namespace
