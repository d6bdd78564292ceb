// Tests of the movable-memory service: stable handles, nested locks, the handle found from a
// locked address, resizing that moves the data while the handle stays, and refusals that change
// nothing.
#include "Platform/Posix/MovableMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

bool Aligned(const void* address) { return reinterpret_cast<uintptr_t>(address) % kMovableAlignment == 0; }

void Fill(void* data, uint32_t size, uint32_t seed)
{
    auto* bytes = static_cast<unsigned char*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 131u + seed) >> 3);
    }
}

// Index of the first byte that differs from Fill's pattern, or `size`.
uint32_t FirstMismatch(const void* data, uint32_t size, uint32_t seed)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>((i * 131u + seed) >> 3)) {
            return i;
        }
    }
    return size;
}

TEST(MovableMemory, LockGivesAnAlignedAddressThatLeadsBackToTheHandle)
{
    MovableObject* object = MovableAllocate(10'000);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(MovableLockCount(object), 0u);
    void* data = MovableLock(object);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(Aligned(data));
    EXPECT_EQ(MovableFromAddress(data), object);
    Fill(data, 10'000, 1);

    // Locks nest; the address stays while locked.
    EXPECT_EQ(MovableLock(object), data);
    EXPECT_EQ(MovableLockCount(object), 2u);
    MovableUnlock(object);
    MovableUnlock(object);
    MovableUnlock(object); // one too many is harmless
    EXPECT_EQ(MovableLockCount(object), 0u);
    EXPECT_EQ(FirstMismatch(MovableLock(object), 10'000, 1), 10'000u);
    MovableRelease(object); // released while locked, as the global zone does
}

TEST(MovableMemory, AddressesThatAreNotObjectDataLeadToNoHandle)
{
    alignas(16) unsigned char zeros[64] = {};
    EXPECT_EQ(MovableFromAddress(nullptr), nullptr);
    EXPECT_EQ(MovableFromAddress(zeros + 32), nullptr);
    MovableObject* object = MovableAllocate(9000);
    auto* data = static_cast<unsigned char*>(MovableLock(object));
    EXPECT_EQ(MovableFromAddress(data + 16), nullptr) << "interior address";
    EXPECT_EQ(MovableLock(nullptr), nullptr);
    MovableRelease(object);
    MovableRelease(nullptr);
}

struct ResizeCase {
    const char* name;
    uint32_t oldSize;
    uint32_t newSize;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class MovableResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(MovableResize, KeepsTheHandleAndTheContentsUpToTheSmallerSize)
{
    const ResizeCase& c = GetParam();
    MovableObject* object = MovableAllocate(c.oldSize);
    ASSERT_NE(object, nullptr);
    void* data = MovableLock(object);
    ASSERT_NE(data, nullptr);
    Fill(data, c.oldSize, c.oldSize);
    // A small block after it, so that growth cannot always happen in place.
    MovableObject* neighbour = MovableAllocate(64);

    // Resized while locked: the address may change, the handle does not.
    ASSERT_EQ(MovableReAllocate(object, c.newSize), object);
    void* moved = MovableLock(object);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(Aligned(moved));
    EXPECT_EQ(MovableFromAddress(moved), object);
    EXPECT_EQ(MovableLockCount(object), 2u) << "locks survive a resize";
    const uint32_t kept = std::min(c.oldSize, c.newSize);
    EXPECT_EQ(FirstMismatch(moved, kept, c.oldSize), kept);
    std::memset(moved, 0x3C, c.newSize); // the whole new size is usable
    MovableRelease(neighbour);
    MovableRelease(object);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovableResize,
                         ::testing::Values(ResizeCase{"Same", 10'000, 10'000}, ResizeCase{"GrowSmall", 10'000, 10'001},
                                           ResizeCase{"Grow", 10'000, 100'000}, ResizeCase{"Shrink", 100'000, 9'000},
                                           ResizeCase{"ShrinkSmall", 10'000, 100}, ResizeCase{"ToZero", 10'000, 0},
                                           ResizeCase{"FromZero", 0, 20'000},
                                           ResizeCase{"GrowLarge", 2'000'000, 2'004'096},
                                           ResizeCase{"ShrinkLarge", 3'000'000, 1'000'000}),
                         [](const ::testing::TestParamInfo<ResizeCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(MovableMemory, RefusedRequestsChangeNothing)
{
    EXPECT_EQ(MovableAllocate(UINT32_MAX), nullptr);
    MovableObject* object = MovableAllocate(12'000);
    void* data = MovableLock(object);
    Fill(data, 12'000, 7);
    EXPECT_EQ(MovableReAllocate(object, UINT32_MAX), nullptr);
    EXPECT_EQ(MovableReAllocate(nullptr, 100), nullptr);
    EXPECT_EQ(MovableLock(object), data);
    EXPECT_EQ(MovableFromAddress(data), object);
    EXPECT_EQ(FirstMismatch(data, 12'000, 7), 12'000u);
    MovableRelease(object);
}

// Each object has one user at a time, but different objects are used from many threads at once.
TEST(MovableMemory, ThreadsEachWorkingOnTheirOwnObjects)
{
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(8, 0);
    for (uint32_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (uint32_t round = 0; round < 200; ++round) {
                const uint32_t size = 8193 + (round * 977u + t * 31u) % 50'000;
                MovableObject* object = MovableAllocate(size);
                Fill(MovableLock(object), size, t + round);
                const uint32_t newSize = size / 2 + (round % 3) * size;
                if (MovableReAllocate(object, newSize) != object) {
                    ++failures[t];
                }
                void* data = MovableLock(object);
                const uint32_t kept = std::min(size, newSize);
                failures[t] += FirstMismatch(data, kept, t + round) == kept ? 0u : 1u;
                failures[t] += MovableFromAddress(data) == object ? 0u : 1u;
                MovableRelease(object);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (uint32_t f : failures) {
        EXPECT_EQ(f, 0u);
    }
}

} // namespace
