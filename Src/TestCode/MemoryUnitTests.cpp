// The six self-check cases, the factory that builds the suite, and its registration at load. A check
// that fails names its text, its method, the suite's source path and its line; those values are
// what host tooling matches on, so they stay fixed whatever this file's own layout becomes.
#include "TestCode/MemoryUnitTests.h"

#include "Memory.h"

#include <cstring>
#include <memory>
#include <string>

namespace Memory::Test {

int32_t SuiteRegistered = 0;

namespace {

using halyardunittesting::LocationInfo;

constexpr const char* kSuiteName = "Brindle.Memory";
constexpr const char* kSourcePath = "..\\..\\Src\\TestCode\\MemoryUnitTests";

// Does not return when the check fails: the case ends there, and what it made stays undisposed.
void Check(bool holds, const char* text, const char* method, int32_t line)
{
    if (!holds) {
        halyardunittesting::ThrowTestFailure(text, LocationInfo{method, kSourcePath, line});
    }
}

struct CaseEntry {
    const char* name;
    void (TestMemory::*method)(void*);
};

// The cases in the order in which the suite holds them.
constexpr CaseEntry kCases[] = {
    {"Allocate", &TestMemory::Allocate},
    {"Empty", &TestMemory::Empty},
    {"AllocateClear", &TestMemory::AllocateClear},
    {"Copy", &TestMemory::Copy},
    {"GetSize", &TestMemory::GetSize},
    {"Resize", &TestMemory::Resize},
};

} // namespace

void TestMemory::Allocate(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::Allocate";
    Handle h = MxNewHandle(4);
    Check(h != nullptr && *h != nullptr, "h && *h", kMethod, 69);
    **h = 10;
    Check(**h == 10, "**h == 10", kMethod, 71);
    MxDisposeHandle(h);
}

void TestMemory::Empty(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::Empty";
    Handle h = MxNewHandle(8);
    Check(h != nullptr && *h != nullptr, "h && *h", kMethod, 78);
    MxEmptyHandle(h);
    Check(*h == nullptr, "*h == NULL", kMethod, 80);
    // The emptied handle stays live on purpose.
}

void TestMemory::AllocateClear(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::AllocateClear";
    Handle h = MxNewHandleClear(4);
    Check(h != nullptr && *h != nullptr, "h && *h", kMethod, 86);
    const char i = **h; // only the first of the four bytes is looked at
    Check(i == 0, "i == 0", kMethod, 88);
    MxDisposeHandle(h);
}

void TestMemory::Copy(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::Copy";
    static constexpr char kText[] = "memory";
    static_assert(sizeof kText == 7, "the text and its terminating zero fill the handle");
    Handle h1 = MxNewHandle(7);
    // Should the handle have no block, nothing is written and the first check below fails.
    if (h1 != nullptr && *h1 != nullptr) {
        std::memcpy(*h1, kText, sizeof kText);
    }
    Handle h2 = h1;
    MxHandToHand(&h2);
    Check(h1 != h2 && h1 != nullptr && h2 != nullptr && *h1 != *h2, "(h1 != h2) && (*h1 != *h2)", kMethod, 99);
    const uint32_t size2 = MxGetHandleSize(h2); // h2's size is read first
    const uint32_t size1 = MxGetHandleSize(h1);
    Check(size1 == size2, "MxGetHandleSize(h1) == MxGetHandleSize(h2)", kMethod, 100);
    Check(std::memcmp(*h1, *h2, MxGetHandleSize(h1)) == 0, "!memcmp(*h1,*h2,MxGetHandleSize(h1))", kMethod, 101);
    MxDisposeHandle(h2);
    MxDisposeHandle(h1);
}

void TestMemory::GetSize(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::GetSize";
    const uint32_t s = MxGetHandleSize(MxNewHandle(10)); // the handle stays live on purpose
    Check(s == 10, "s == 10", kMethod, 110);
}

void TestMemory::Resize(void*)
{
    constexpr const char* kMethod = "Memory::Test::TestMemory::Resize";
    Handle h = MxNewHandle(10); // stays live on purpose
    const uint32_t s1 = MxGetHandleSize(h);
    MxSetHandleSize(h, 20);
    const uint32_t s2 = MxGetHandleSize(h);
    Check(s1 == 10 && s2 == 20, "(s1 == 10) && (s2 == 20)", kMethod, 119);
}

halyardunittesting::Test* CreateMemorySuite()
{
    // Held here until returned, so that a failed allocation frees the cases already added.
    std::unique_ptr<halyardunittesting::TestSuite> suite(new halyardunittesting::TestSuite(std::string(kSuiteName)));
    for (const CaseEntry& entry : kCases) {
        suite->AddTest(new halyardunittesting::TestCase<TestMemory>(std::string(entry.name), entry.method));
    }
    return suite.release();
}

SuiteRegistrar::SuiteRegistrar()
{
    if (SuiteRegistered != 0) {
        return;
    }
    {
        const std::string name(kSuiteName);
        halyardunittesting::TestRegistry::RegisterTest(name, CreateMemorySuite);
    }
    SuiteRegistered = 1;
}

} // namespace Memory::Test
