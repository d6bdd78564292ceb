// Tests of Plinth::IsValidAddress on Windows, where it answers from VirtualQuery: a table of
// addresses (null, first page, stack, heap, read-only data, code, and pages that are committed with
// each protection, reserved only, guarded or released), and many threads at once.
#include <Plinth/IsValidAddress.h>
#include <Plinth/testing/FoundationTestHooks.h>

#include <gtest/gtest.h>

#include "AddressCases.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Plinth::IsValidAddress;

std::size_t PageSize()
{
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Adjacent pages of one reservation, one per state; neighbours with different protections are
// separate regions for VirtualQuery, so the edges between them are tested too. A separate region is
// committed and released again.
class PageSet {
public:
    enum Page { kReadOnly, kReserved, kNoAccess, kReadWrite, kGuard, kExecuteRead, kPages };

    PageSet()
    {
        const std::size_t page = PageSize();
        base_ = static_cast<char*>(VirtualAlloc(nullptr, page * kPages, MEM_RESERVE, PAGE_NOACCESS));
        if (base_ == nullptr) {
            throw std::runtime_error("VirtualAlloc failed");
        }
        Commit(kReadOnly, PAGE_READWRITE);
        *At(kReadOnly) = 1; // read-only data that is not all zero
        Protect(kReadOnly, PAGE_READONLY);
        Commit(kNoAccess, PAGE_NOACCESS);
        Commit(kReadWrite, PAGE_READWRITE);
        Commit(kGuard, PAGE_READWRITE | PAGE_GUARD);
        Commit(kExecuteRead, PAGE_EXECUTE_READ);

        released_ = static_cast<char*>(VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (released_ == nullptr || VirtualFree(released_, 0, MEM_RELEASE) == 0) {
            throw std::runtime_error("VirtualAlloc or VirtualFree failed");
        }
    }
    ~PageSet() { VirtualFree(base_, 0, MEM_RELEASE); }
    PageSet(const PageSet&) = delete;
    PageSet& operator=(const PageSet&) = delete;

    char* At(Page which, std::size_t offset = 0) const
    {
        return base_ + static_cast<std::size_t>(which) * PageSize() + offset;
    }
    const char* Released() const { return released_; }

private:
    void Commit(Page which, DWORD protection)
    {
        if (VirtualAlloc(At(which), PageSize(), MEM_COMMIT, protection) == nullptr) {
            throw std::runtime_error("committing a page failed");
        }
    }
    void Protect(Page which, DWORD protection)
    {
        DWORD old = 0;
        if (VirtualProtect(At(which), PageSize(), protection, &old) == 0) {
            throw std::runtime_error("VirtualProtect failed");
        }
    }

    char* base_ = nullptr;
    char* released_ = nullptr;
};

void Function() {}

std::vector<AddressCase> Cases(const PageSet& pages, const int& stackValue, const int& heapValue)
{
    const std::size_t page = PageSize();
    std::vector<AddressCase> cases = PortableCases(stackValue, heapValue);
    cases.insert(cases.end(),
                 {
                     {"code", reinterpret_cast<const void*>(&Function), true, false},
                     {"read-only page", pages.At(PageSet::kReadOnly), true, false},
                     {"last byte before the reserved page", pages.At(PageSet::kReadOnly, page - 1), true, false},
                     {"reserved page", pages.At(PageSet::kReserved), false, false},
                     {"last byte of the reserved page", pages.At(PageSet::kReserved, page - 1), false, false},
                     {"PAGE_NOACCESS page", pages.At(PageSet::kNoAccess, page / 2), false, false},
                     {"read-write page", pages.At(PageSet::kReadWrite), true, true},
                     {"last byte of the read-write page", pages.At(PageSet::kReadWrite, page - 1), true, true},
                     {"guard page", pages.At(PageSet::kGuard), false, false},
                     {"execute-read page", pages.At(PageSet::kExecuteRead, 8), true, false},
                     {"released region", pages.Released(), false, false},
                 });
    return cases;
}

class IsValidAddressWin32 : public ::testing::Test {
protected:
    PageSet pages_;
    int stackValue_ = 7;
    std::unique_ptr<int> heapValue_ = std::make_unique<int>(11);
};

TEST_F(IsValidAddressWin32, AnswersForEachKindOfAddress)
{
    for (const AddressCase& c : Cases(pages_, stackValue_, *heapValue_)) {
        EXPECT_EQ(IsValidAddress(c.address, false), c.readable) << c.name;
        EXPECT_EQ(IsValidAddress(c.address, true), c.writable) << c.name << ", writable";
    }
    // A query must not trip the guard: the page stays guarded and so keeps its answer.
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(pages_.At(PageSet::kGuard), &info, sizeof info), 0u);
    EXPECT_NE(info.Protect & PAGE_GUARD, 0u);
}

TEST_F(IsValidAddressWin32, AnswersManyThreadsAtOnce)
{
    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    const std::vector<AddressCase> cases = Cases(pages_, stackValue_, *heapValue_);
    ExpectSameAnswersFromManyThreads(cases, kThreads, kRounds);
}

} // namespace
