// Tests of pointer blocks against the small-block allocator they sit on: the 4-byte size prefix,
// the exact counts given back, resizing by replacement, refusals and exceptions from the allocator,
// the sizes that do not fit 32 bits, and that none of it touches the last error code.
#include "ModuleFrame.h"

#include <halyard/testing/CoreTestHooks.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Memory {
namespace {

// Records what the pointer operations ask of the allocator, and refuses or throws on demand.
class AllocatorRecorder : public halyard::testing::AllocatorEvents {
public:
    enum class Mode { Allow, Refuse, Throw };
    Mode mode = Mode::Allow;
    bool throwOnDispose = false; // after the block has gone back, as a failing hook does
    std::vector<unsigned> allocations;
    std::vector<std::pair<void*, unsigned>> disposals;
    void* const* watched = nullptr;      // a caller's variable, read at each release while set
    std::vector<void*> watchedAtRelease; // what it held then

    bool OnAllocate(unsigned size) override
    {
        allocations.push_back(size);
        if (mode == Mode::Throw) {
            throw std::runtime_error("allocator exhausted");
        }
        return mode == Mode::Allow;
    }
    void OnDispose(void* p, unsigned size) override
    {
        disposals.emplace_back(p, size);
        if (watched != nullptr) {
            watchedAtRelease.push_back(*watched);
        }
        if (throwOnDispose) {
            throw std::runtime_error("release failed");
        }
    }
};

class PointerBlocksTest : public ::testing::Test {
protected:
    AllocatorRecorder allocator;
    void SetUp() override
    {
        halyard::testing::SetAllocatorEvents(&allocator);
        SetLastMemoryError(kErrBlock); // a code left by an earlier handle operation
    }
    void TearDown() override
    {
        halyard::testing::SetAllocatorEvents(nullptr);
        EXPECT_EQ(GetLastMemoryError(), kErrBlock) << "pointer operations never touch the code";
        SetLastMemoryError(kErrNone);
    }
    static uint32_t Prefix(const void* p)
    {
        uint32_t size;
        std::memcpy(&size, static_cast<const char*>(p) - 4, sizeof size);
        return size;
    }
};

TEST_F(PointerBlocksTest, SizeLiesInTheFourBytesBeforeTheDataAndDisposeGivesBackSizePlusFour)
{
    for (uint32_t size : {0u, 1u, 10u, 4096u, 100000u}) {
        allocator.allocations.clear();
        allocator.disposals.clear();
        void* p = MxNewPtr(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(allocator.allocations, std::vector<unsigned>{size + 4});
        EXPECT_EQ(Prefix(p), size);
        EXPECT_EQ(MxGetPtrSize(p), size);
        std::memset(p, 0x77, size);
        MxDisposePtr(p);
        ASSERT_EQ(allocator.disposals.size(), 1u);
        EXPECT_EQ(allocator.disposals[0].first, static_cast<char*>(p) - 4);
        EXPECT_EQ(allocator.disposals[0].second, size + 4);
    }
}

TEST_F(PointerBlocksTest, ClearedBlocksAreZeroAndNullIsHarmless)
{
    void* p = MxNewPtrClear(300);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MxGetPtrSize(p), 300u);
    const std::vector<char> zeros(300, 0);
    EXPECT_EQ(std::memcmp(p, zeros.data(), 300), 0);
    MxDisposePtr(p);

    void* empty = MxNewPtrClear(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(MxGetPtrSize(empty), 0u);
    MxDisposePtr(empty);

    allocator.disposals.clear();
    EXPECT_EQ(MxGetPtrSize(nullptr), 0u);
    MxDisposePtr(nullptr);
    EXPECT_TRUE(allocator.disposals.empty());
}

TEST_F(PointerBlocksTest, SetPtrSizeAlwaysMakesANewBlockKeepingTheCommonPrefix)
{
    struct Case {
        uint32_t from;
        uint32_t to;
    } cases[] = {{10, 4}, {4, 10}, {8, 8}, {10, 0}, {0, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        void* p = MxNewPtr(c.from);
        for (uint32_t i = 0; i < c.from; ++i) {
            static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(i + 1);
        }
        void* variable = p;
        allocator.allocations.clear();
        allocator.disposals.clear();
        MxSetPtrSize(&variable, c.to);
        ASSERT_NE(variable, nullptr);
        EXPECT_NE(variable, p) << "a success always changes the variable";
        EXPECT_EQ(MxGetPtrSize(variable), c.to);
        EXPECT_EQ(allocator.allocations, std::vector<unsigned>{c.to + 4});
        ASSERT_EQ(allocator.disposals.size(), 1u);
        EXPECT_EQ(allocator.disposals[0].first, static_cast<char*>(p) - 4);
        EXPECT_EQ(allocator.disposals[0].second, c.from + 4) << "the old block goes back with its own count";
        for (uint32_t i = 0; i < std::min(c.from, c.to); ++i) {
            EXPECT_EQ(static_cast<unsigned char*>(variable)[i], i + 1);
        }
        MxDisposePtr(variable);
    }
}

TEST_F(PointerBlocksTest, SetPtrSizeOnANullVariableMakesABlockAndReleasesNothing)
{
    void* variable = nullptr;
    MxSetPtrSize(&variable, 12);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(MxGetPtrSize(variable), 12u);
    EXPECT_TRUE(allocator.disposals.empty());
    MxDisposePtr(variable);

    allocator.allocations.clear();
    MxSetPtrSize(nullptr, 12); // no variable at all: nothing happens
    EXPECT_TRUE(allocator.allocations.empty());
}

// A variable that lies inside the very block it names (a block that keeps its own address): the
// new address is stored there while the old block is still the caller's, and the release comes
// last. Stored after the release, it landed in freed memory: in the links of a free block, or, for
// a block the C++ runtime had mapped alone, in pages already given back (a fault inside the call).
TEST_F(PointerBlocksTest, SetPtrSizeOfAVariableInsideTheBlockItNamesReleasesThatBlockLast)
{
    // A size class's block, one from the C++ runtime's lists, and one that it maps on its own.
    for (uint32_t size : {16u, 4000u, 48u << 20}) {
        SCOPED_TRACE(size);
        void* p = MxNewPtr(size);
        ASSERT_NE(p, nullptr);
        auto** variable = reinterpret_cast<void**>(static_cast<char*>(p) + 4); // pointer-aligned
        *variable = p;
        allocator.disposals.clear();
        allocator.watchedAtRelease.clear();
        allocator.watched = variable;
        MxSetPtrSize(variable, 64);
        allocator.watched = nullptr;
        ASSERT_EQ(allocator.disposals.size(), 1u);
        EXPECT_EQ(allocator.disposals[0].first, static_cast<char*>(p) - 4);
        EXPECT_EQ(allocator.disposals[0].second, size + 4) << "the old block goes back with its own count";
        ASSERT_EQ(allocator.watchedAtRelease.size(), 1u);
        void* replacement = allocator.watchedAtRelease[0];
        ASSERT_NE(replacement, p) << "the variable names the new block before the old one goes";
        EXPECT_EQ(MxGetPtrSize(replacement), 64u);
        MxDisposePtr(replacement);
    }
}

// An exception out of the release of the old block (which has gone back by then) finds the variable
// already naming the new block, with the old bytes: the caller is left with no released address and
// the new block is not lost.
TEST_F(PointerBlocksTest, SetPtrSizeWhoseReleaseThrowsLeavesTheVariableNamingTheNewBlock)
{
    void* p = MxNewPtr(6);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcdef", 6);
    void* variable = p;
    allocator.disposals.clear();
    allocator.throwOnDispose = true;
    EXPECT_THROW(MxSetPtrSize(&variable, 20), std::runtime_error);
    allocator.throwOnDispose = false;
    ASSERT_EQ(allocator.disposals.size(), 1u);
    EXPECT_EQ(allocator.disposals[0].first, static_cast<char*>(p) - 4);
    EXPECT_EQ(allocator.disposals[0].second, 10u);
    ASSERT_NE(variable, p) << "the variable names the new block, not the released one";
    EXPECT_EQ(MxGetPtrSize(variable), 20u);
    EXPECT_EQ(std::memcmp(variable, "abcdef", 6), 0);
    MxDisposePtr(variable);
}

TEST_F(PointerBlocksTest, AllocatorRefusalsAndExceptionsLeaveEverythingAsItWas)
{
    void* p = MxNewPtr(6);
    std::memcpy(p, "abcdef", 6);
    void* variable = p;

    allocator.mode = AllocatorRecorder::Mode::Refuse;
    EXPECT_EQ(MxNewPtr(8), nullptr);
    EXPECT_EQ(MxNewPtrClear(8), nullptr);
    MxSetPtrSize(&variable, 20);
    EXPECT_EQ(variable, p);

    allocator.mode = AllocatorRecorder::Mode::Throw;
    EXPECT_THROW(MxNewPtr(8), std::runtime_error);
    EXPECT_THROW(MxNewPtrClear(8), std::runtime_error);
    EXPECT_THROW(MxSetPtrSize(&variable, 20), std::runtime_error);
    EXPECT_EQ(variable, p);
    EXPECT_TRUE(allocator.disposals.empty());
    EXPECT_EQ(MxGetPtrSize(p), 6u);
    EXPECT_EQ(std::memcmp(p, "abcdef", 6), 0);

    allocator.mode = AllocatorRecorder::Mode::Allow;
    MxDisposePtr(p);
}

TEST_F(PointerBlocksTest, SizesWhosePrefixWouldNotFit32BitsAreRefusedWithoutAnUndersizedBlock)
{
    allocator.mode = AllocatorRecorder::Mode::Refuse; // never really hand out 4 GiB
    EXPECT_EQ(MxNewPtr(UINT32_MAX - 4), nullptr);
    EXPECT_EQ(allocator.allocations, std::vector<unsigned>{UINT32_MAX}) << "the largest size is still asked for";
    allocator.allocations.clear();
    for (uint32_t size : {UINT32_MAX - 3, UINT32_MAX - 1, UINT32_MAX}) {
        EXPECT_EQ(MxNewPtr(size), nullptr);
        EXPECT_EQ(MxNewPtrClear(size), nullptr);
        void* variable = nullptr;
        MxSetPtrSize(&variable, size);
        EXPECT_EQ(variable, nullptr);
    }
    EXPECT_TRUE(allocator.allocations.empty()) << "sizes that wrap are refused before the allocator";
}

} // namespace
} // namespace Memory
