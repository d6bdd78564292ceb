// The shipped library, loaded at run time as the host loads it: the load registers the suite once,
// and the suite it registers passes against the library's exported operations.
#include "SuiteWalk.h"

#include <halyardunittesting/TestRegistry.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using halyardunittesting::Registration;
using halyardunittesting::TestRegistry;

std::vector<Registration> Named(const std::vector<Registration>& all, const std::string& name)
{
    std::vector<Registration> found;
    for (const Registration& entry : all) {
        if (entry.name == name) {
            found.push_back(entry);
        }
    }
    return found;
}

// The registry just before and just after this process first loaded the library. The library is
// never unloaded: the registry keeps its factory.
struct FirstLoad {
    std::vector<Registration> before;
    std::vector<Registration> after;
    std::string error;
};

const FirstLoad& LoadLibraryOnce()
{
    static const FirstLoad load = [] {
        FirstLoad result;
        result.before = TestRegistry::Registrations();
        if (dlopen(MEMORY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) {
            result.error = dlerror();
        }
        result.after = TestRegistry::Registrations();
        return result;
    }();
    return load;
}

TEST(SelfCheckLoad, LoadingRegistersExactlyOneSuite)
{
    const FirstLoad& load = LoadLibraryOnce();
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(Named(load.before, SelfCheck::kSuiteName).size(), 0u);
    ASSERT_EQ(load.after.size(), load.before.size() + 1);
    EXPECT_EQ(load.after.back().name, SelfCheck::kSuiteName);
    EXPECT_NE(load.after.back().factory, nullptr);
}

TEST(SelfCheckLoad, LoadingAgainRegistersNothingMore)
{
    ASSERT_EQ(LoadLibraryOnce().error, "");
    void* again = dlopen(MEMORY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(again, nullptr) << dlerror();
    EXPECT_EQ(Named(TestRegistry::Registrations(), SelfCheck::kSuiteName).size(), 1u);
    dlclose(again); // drops only this extra reference; the first load stays
}

TEST(SelfCheckLoad, RegisteredSuitePassesAgainstTheShippedLibrary)
{
    const FirstLoad& load = LoadLibraryOnce();
    ASSERT_EQ(load.error, "");
    const std::vector<Registration> found = Named(load.after, SelfCheck::kSuiteName);
    ASSERT_EQ(found.size(), 1u);
    const std::unique_ptr<halyardunittesting::Test> suite(found[0].factory());
    ASSERT_NE(suite, nullptr);
    SelfCheck::SuiteWalk walk;
    suite->Accept(walk);
    EXPECT_EQ(walk.seen, SelfCheck::ExpectedWalk());

    SelfCheck::KeepResults kept;
    const halyardunittesting::RunSummary summary = halyardunittesting::RunTest(*suite, kept);
    EXPECT_EQ(summary.passed, 6u);
    EXPECT_EQ(summary.failed, 0u);
    for (const halyardunittesting::CaseResult& result : kept.results) {
        EXPECT_TRUE(result.passed) << result.name << ": " << result.failure << " line " << result.location.line;
    }
}

} // namespace
