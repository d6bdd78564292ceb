// Tests of Plinth::IsValidAddress on POSIX: a table of addresses (null, first page, stack, heap,
// read-only data, unmapped, PROT_NONE and write-only pages) answered by each readability probe,
// many threads at once, and a forked child. The address hooks are tested in AddressHooksTest.cpp.
#include <Plinth/IsValidAddress.h>
#include <Plinth/testing/FoundationTestHooks.h>

#include "posix/ReadProbes.h"

#include <gtest/gtest.h>

#include "AddressCases.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace Plinth::detail {

// Names the probe in test output.
void PrintTo(ReadProbe probe, std::ostream* out) { *out << (probe == ReadProbe::ProcessRead ? "ProcessRead" : "Pipe"); }

} // namespace Plinth::detail

namespace {

using Plinth::IsValidAddress;
using Plinth::detail::ReadProbe;

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Five adjacent pages, one per kind of mapping; neighbours with different protections are
// separate mappings, so the edges between them are tested too.
class PageSet {
public:
    enum Page { kReadOnly, kUnmapped, kNoAccess, kReadWrite, kWriteOnly, kPages };

    PageSet()
    {
        const std::size_t page = PageSize();
        void* base = mmap(nullptr, page * kPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<char*>(base);
        mprotect(At(kReadOnly), page, PROT_READ);
        munmap(At(kUnmapped), page);
        mprotect(At(kNoAccess), page, PROT_NONE);
        mprotect(At(kWriteOnly), page, PROT_WRITE);
    }
    ~PageSet()
    {
        const std::size_t page = PageSize();
        munmap(base_, page * kUnmapped);
        munmap(At(kNoAccess), page * (kPages - kNoAccess));
    }
    PageSet(const PageSet&) = delete;
    PageSet& operator=(const PageSet&) = delete;

    char* At(Page which, std::size_t offset = 0) const
    {
        return base_ + static_cast<std::size_t>(which) * PageSize() + offset;
    }

private:
    char* base_ = nullptr;
};

// Every case whose answer is the same for both probes. The write-only page is tested apart.
std::vector<AddressCase> CommonCases(const PageSet& pages, const int& stackValue, const int& heapValue)
{
    const std::size_t page = PageSize();
    std::vector<AddressCase> cases = PortableCases(stackValue, heapValue);
    cases.insert(cases.end(),
                 {
                     {"read-only page", pages.At(PageSet::kReadOnly), true, false},
                     {"last byte before the unmapped page", pages.At(PageSet::kReadOnly, page - 1), true, false},
                     {"unmapped page", pages.At(PageSet::kUnmapped), false, false},
                     {"last byte of the unmapped page", pages.At(PageSet::kUnmapped, page - 1), false, false},
                     {"PROT_NONE page", pages.At(PageSet::kNoAccess, page / 2), false, false},
                     {"read-write page", pages.At(PageSet::kReadWrite), true, true},
                     {"last byte of the read-write page", pages.At(PageSet::kReadWrite, page - 1), true, true},
                 });
    return cases;
}

std::string ProbeName(const ::testing::TestParamInfo<ReadProbe>& info)
{
    return info.param == ReadProbe::ProcessRead ? "ProcessRead" : "Pipe";
}

// Runs each test once per readability probe. The pipe probe is forced; the process_vm_readv probe
// is skipped where the system refuses it (the pipe has then taken over for the whole process).
class IsValidAddressByProbe : public ::testing::TestWithParam<ReadProbe> {
protected:
    void SetUp() override
    {
        Plinth::detail::ForcePipeProbe(GetParam() == ReadProbe::Pipe);
        if (Plinth::detail::CurrentReadProbe() != GetParam()) {
            GTEST_SKIP() << "process_vm_readv is refused on this system";
        }
    }
    void TearDown() override { Plinth::detail::ForcePipeProbe(false); }

    PageSet pages_;
    int stackValue_ = 7;
    std::unique_ptr<int> heapValue_ = std::make_unique<int>(11);
};

TEST_P(IsValidAddressByProbe, AnswersForEachKindOfAddress)
{
    for (const AddressCase& c : CommonCases(pages_, stackValue_, *heapValue_)) {
        errno = EILSEQ;
        EXPECT_EQ(IsValidAddress(c.address, false), c.readable) << c.name;
        EXPECT_EQ(IsValidAddress(c.address, true), c.writable) << c.name << ", writable";
        EXPECT_EQ(errno, EILSEQ) << c.name << ": errno must be left alone";
    }
    EXPECT_EQ(Plinth::detail::CurrentReadProbe(), GetParam()) << "no silent switch of probe";
}

// PROT_WRITE without PROT_READ: the mapping grants no read, which process_vm_readv honours, while
// an x86 processor reads such a page all the same, which the pipe write shows. Either answer is
// safe for a caller about to read; each is the probe's own consistent view.
TEST_P(IsValidAddressByProbe, WriteOnlyPageFollowsTheProbe)
{
    const void* writeOnly = pages_.At(PageSet::kWriteOnly);
    if (GetParam() == ReadProbe::ProcessRead) {
        EXPECT_FALSE(IsValidAddress(writeOnly, false));
        EXPECT_FALSE(IsValidAddress(writeOnly, true));
    } else {
#if defined(__x86_64__) || defined(__i386__)
        EXPECT_TRUE(IsValidAddress(writeOnly, false));
        EXPECT_TRUE(IsValidAddress(writeOnly, true));
#else
        GTEST_SKIP() << "whether a write-only page reads depends on the processor";
#endif
    }
}

// Whether anything maps the page of `address` (mincore answers ENOMEM only where nothing does).
bool PageIsMapped(const void* address)
{
    const auto page = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{PageSize()} - 1u);
    unsigned char resident = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address to ask about, never dereferenced
    return mincore(reinterpret_cast<void*>(page), PageSize(), &resident) == 0;
}

TEST_P(IsValidAddressByProbe, AnswersManyThreadsAtOnce)
{
    constexpr int kThreads = 16;
    constexpr int kRounds = 600; // enough readable probes to overflow a pipe that is never drained
    const std::vector<AddressCase> cases = CommonCases(pages_, stackValue_, *heapValue_);
    ExpectSameAnswersFromManyThreads(cases, kThreads, kRounds, &PageIsMapped);
}

INSTANTIATE_TEST_SUITE_P(Probes, IsValidAddressByProbe, ::testing::Values(ReadProbe::ProcessRead, ReadProbe::Pipe),
                         ProbeName);

// A forked child must probe its own address space, not its parent's: there a page that the child
// has mapped alone is readable and a page that it has unmapped alone is not.
TEST(IsValidAddressDeathTest, ForkedChildProbesItself)
{
    void* shared = mmap(nullptr, PageSize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    ASSERT_TRUE(IsValidAddress(shared, false));
    EXPECT_EXIT(
        {
            void* own = mmap(nullptr, PageSize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            munmap(shared, PageSize());
            const bool right = own != MAP_FAILED && IsValidAddress(own, false) && !IsValidAddress(shared, false);
            _exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    munmap(shared, PageSize());
}

} // namespace
