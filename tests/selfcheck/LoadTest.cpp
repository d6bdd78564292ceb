// The shipped library, loaded at run time as the host loads it: the load registers the suite once,
// and the suite it registers passes against the library's exported operations.
#include "SuiteWalk.h"

#include <halyardunittesting/TestRegistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Loads the library at `path` as the host does on this platform; null on failure, with the reason
// in `error`.
void* OpenLibrary(const char* path, std::string& error)
{
#if defined(_WIN32)
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    HMODULE module = LoadLibraryExA(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        error = "LoadLibraryEx failed with error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = dlerror();
    }
    return module;
#endif
}

void CloseLibrary(void* module)
{
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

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
        OpenLibrary(MEMORY_LIBRARY_PATH, result.error);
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
    std::string error;
    void* again = OpenLibrary(MEMORY_LIBRARY_PATH, error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(Named(TestRegistry::Registrations(), SelfCheck::kSuiteName).size(), 1u);
    CloseLibrary(again); // drops only this extra reference; the first load stays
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
