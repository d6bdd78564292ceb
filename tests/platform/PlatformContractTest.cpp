// Tests of the platform-memory contract through whichever backend the build chose (our POSIX
// services, or the Win32 heap and global-memory functions): what handle storage relies on from a
// private heap with a fixed maximum and from a movable object, and nothing that differs between them.
#include "Platform/PlatformMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace Backend = Memory::Platform::Backend;
using Memory::Platform::HeapHandle;
using Memory::Platform::MovableHandle;

void Fill(void* block, uint32_t size, uint8_t seed)
{
    auto* bytes = static_cast<uint8_t*>(block);
    for (uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7u);
    }
}

// Bytes of the first `size` that differ from what Fill(seed) wrote.
uint32_t Mismatches(const void* block, uint32_t size, uint8_t seed)
{
    const auto* bytes = static_cast<const uint8_t*>(block);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < size; ++i) {
        wrong += bytes[i] != static_cast<uint8_t>(seed + i * 7u) ? 1u : 0u;
    }
    return wrong;
}

uint32_t NonZero(const void* block, uint32_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(block);
    uint32_t count = 0;
    for (uint32_t i = 0; i < size; ++i) {
        count += bytes[i] != 0 ? 1u : 0u;
    }
    return count;
}

constexpr uint32_t kMaximum = 65536; // a whole number of pages on every system

class PrivateHeapContract : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(heap_, nullptr); }
    void TearDown() override { Backend::HeapDestroy(heap_); }
    HeapHandle heap_ = Backend::HeapCreate(4096, kMaximum);
};

TEST_F(PrivateHeapContract, NeverHoldsMoreThanItsMaximum)
{
    constexpr uint32_t kSize = 100;
    std::vector<void*> blocks;
    while (void* block = Backend::HeapAllocate(heap_, kSize, false)) {
        blocks.push_back(block);
        ASSERT_LE(blocks.size() * kSize, kMaximum) << "the heap grew past its maximum";
    }
    // Room for most of the maximum, once each block's own overhead is paid.
    EXPECT_GT(blocks.size() * (kSize + 32u), kMaximum * 3u / 4u);
    for (void* block : blocks) {
        EXPECT_TRUE(Backend::HeapRelease(heap_, block));
    }
    EXPECT_NE(Backend::HeapAllocate(heap_, kSize, false), nullptr) << "released room is used again";
}

TEST_F(PrivateHeapContract, ZeroFillClearsMemoryThatWasUsedBefore)
{
    constexpr uint32_t kSize = 4000;
    std::vector<void*> dirty;
    for (int i = 0; i < 8; ++i) {
        dirty.push_back(Backend::HeapAllocate(heap_, kSize, false));
        ASSERT_NE(dirty.back(), nullptr);
        std::memset(dirty.back(), 0xAB, kSize);
    }
    for (void* block : dirty) {
        ASSERT_TRUE(Backend::HeapRelease(heap_, block));
    }
    for (int i = 0; i < 8; ++i) {
        void* block = Backend::HeapAllocate(heap_, kSize, true);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(NonZero(block, kSize), 0u) << "block " << i;
    }
}

TEST_F(PrivateHeapContract, AnUnclearedAllocationLeavesOnlyItsFirstBytesToClear)
{
    // Memory used before, then blocks of several sizes taken with the fill left to the caller:
    // every byte past the reported count is zero already, so clearing that count gives the block
    // a zero-filled allocation would have given. The block is a live block like any other.
    for (const uint32_t size : {1u, 16u, 4000u, 8192u}) {
        SCOPED_TRACE(size);
        std::vector<void*> dirty;
        while (void* block = Backend::HeapAllocate(heap_, 4000, false)) {
            std::memset(block, 0xAB, 4000);
            dirty.push_back(block);
        }
        for (void* block : dirty) {
            ASSERT_TRUE(Backend::HeapRelease(heap_, block));
        }
        std::vector<void*> taken;
        uint32_t toClear = UINT32_MAX;
        while (void* block = Backend::HeapAllocateUncleared(heap_, size, &toClear)) {
            ASSERT_LE(toClear, size);
            const auto* bytes = static_cast<const uint8_t*>(block);
            EXPECT_EQ(NonZero(bytes + toClear, size - toClear), 0u) << "block " << taken.size();
            std::memset(block, 0, toClear);
            EXPECT_EQ(Backend::HeapBlockSize(heap_, block), size);
            taken.push_back(block);
            toClear = UINT32_MAX;
        }
        EXPECT_EQ(toClear, 0u) << "a refusal leaves nothing to clear";
        EXPECT_GT(taken.size() * (size + 32u), kMaximum / 2u) << "the whole heap was offered";
        for (void* block : taken) {
            EXPECT_TRUE(Backend::HeapRelease(heap_, block));
        }
    }
}

TEST_F(PrivateHeapContract, ReAllocateKeepsTheBytesUpToTheSmallerSize)
{
    struct Step {
        uint32_t size;
        uint32_t kept; // bytes that must still hold the first pattern
    };
    const Step steps[] = {{5000, 100}, {40, 40}, {8192, 40}, {8192, 40}};
    void* block = Backend::HeapAllocate(heap_, 100, false);
    ASSERT_NE(block, nullptr);
    Fill(block, 100, 3);
    for (const Step& step : steps) {
        block = Backend::HeapReAllocate(heap_, block, step.size);
        ASSERT_NE(block, nullptr) << step.size;
        EXPECT_EQ(Mismatches(block, step.kept, 3), 0u) << step.size;
        EXPECT_EQ(Backend::HeapBlockSize(heap_, block), step.size) << "the size last asked for";
    }
    EXPECT_TRUE(Backend::HeapRelease(heap_, block));
}

TEST_F(PrivateHeapContract, AReAllocateThatDoesNotFitLeavesTheBlockIntact)
{
    void* block = Backend::HeapAllocate(heap_, 300, false);
    ASSERT_NE(block, nullptr);
    Fill(block, 300, 9);
    EXPECT_EQ(Backend::HeapReAllocate(heap_, block, kMaximum * 2), nullptr);
    EXPECT_EQ(Backend::HeapBlockSize(heap_, block), 300u);
    EXPECT_EQ(Mismatches(block, 300, 9), 0u);
    EXPECT_EQ(Backend::HeapAllocate(heap_, kMaximum * 2, false), nullptr);
    EXPECT_TRUE(Backend::HeapRelease(heap_, block));
}

// A sized release reports what the size query said and releases as a plain release does. Only
// live blocks are asked here: the system heap's release of a block already released is undefined,
// and the private heap's refusal of one is checked with that heap's own tests.
TEST_F(PrivateHeapContract, ASizedReleaseReportsTheBlockSizeAndReleasesOnce)
{
    for (const uint32_t size : {1u, 100u, 4000u}) {
        void* block = Backend::HeapAllocate(heap_, size, false);
        ASSERT_NE(block, nullptr);
        void* neighbour = Backend::HeapAllocate(heap_, 64, false); // keeps the block's place a block
        const uint32_t reported = Backend::HeapBlockSize(heap_, block);
        uint32_t released = 0;
        EXPECT_TRUE(Backend::HeapReleaseSized(heap_, block, &released)) << size;
        EXPECT_EQ(released, reported) << size;
        EXPECT_TRUE(Backend::HeapRelease(heap_, neighbour));
    }
}

// The release that comes just before the heap's destruction reports what the size query said and
// succeeds for a live block, as a sized release does.
TEST(PrivateHeapContractLifetime, AReleaseBeforeTheDestructionAnswersAsASizedRelease)
{
    for (const uint32_t size : {1u, 100u, 4000u}) {
        HeapHandle heap = Backend::HeapCreate(4096, kMaximum);
        ASSERT_NE(heap, nullptr);
        void* block = Backend::HeapAllocate(heap, size, true);
        ASSERT_NE(block, nullptr);
        const uint32_t reported = Backend::HeapBlockSize(heap, block);
        uint32_t released = 0;
        EXPECT_TRUE(Backend::HeapReleaseBeforeDestroy(heap, block, &released)) << size;
        EXPECT_EQ(released, reported) << size;
        Backend::HeapDestroy(heap);
    }
}

// What the heap says it can place is either unknown or exact: that size is granted and one byte
// more is refused, in a fresh heap and in a nearly full one.
TEST_F(PrivateHeapContract, TheLargestPlaceableRequestIsUnknownOrExact)
{
    std::vector<void*> blocks;
    for (int round = 0; round < 2; ++round) {
        const uint32_t placeable = Backend::HeapLargestPlaceable(heap_);
        if (placeable == Memory::Platform::kPlaceableUnknown) {
            GTEST_SKIP() << "this backend's heap does not tell";
        }
        EXPECT_EQ(Backend::HeapAllocate(heap_, placeable + 1, false), nullptr) << placeable;
        void* block = Backend::HeapAllocate(heap_, placeable, false);
        ASSERT_NE(block, nullptr) << placeable;
        EXPECT_TRUE(Backend::HeapRelease(heap_, block));
        while (void* b = Backend::HeapAllocate(heap_, 1000, false)) {
            blocks.push_back(b);
        }
    }
    for (void* block : blocks) {
        EXPECT_TRUE(Backend::HeapRelease(heap_, block));
    }
}

TEST(PrivateHeapContractLifetime, DestroyReleasesTheHeapWithTheBlocksStillInIt)
{
    // Each heap may reserve its whole maximum, so 4 GiB of heaps that destroy left behind would
    // exhaust a 32-bit address space long before the last round.
    constexpr uint32_t kLargeMaximum = 1u << 20;
    for (int round = 0; round < 4096; ++round) {
        HeapHandle heap = Backend::HeapCreate(4096, kLargeMaximum);
        ASSERT_NE(heap, nullptr) << "round " << round;
        ASSERT_NE(Backend::HeapAllocate(heap, 100000, true), nullptr) << "round " << round;
        ASSERT_NE(Backend::HeapAllocate(heap, 100, false), nullptr) << "round " << round;
        Backend::HeapDestroy(heap);
    }
}

// A heap made with its owner's header holds that header as a live block of the size asked for,
// and has the room left that a heap made by HeapCreate and then given the same block has; one
// destruction with the header gives everything back (4,096 rounds would exhaust a 32-bit address
// space otherwise). A header larger than the maximum is refused and the heap is made all the same.
TEST(PrivateHeapContractLifetime, AHeapMadeWithItsHeaderIsTheHeapMadeAndThenGivenIt)
{
    constexpr uint32_t kHeader = 40;
    constexpr uint32_t kSize = 100;
    auto fill = [](HeapHandle heap) {
        std::vector<void*> blocks;
        while (void* block = Backend::HeapAllocate(heap, kSize, true)) {
            EXPECT_EQ(NonZero(block, kSize), 0u);
            blocks.push_back(block);
        }
        return blocks.size();
    };
    HeapHandle plain = Backend::HeapCreate(4096, kMaximum);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(Backend::HeapAllocate(plain, kHeader, false), nullptr);
    const std::size_t room = fill(plain);
    Backend::HeapDestroy(plain);
    EXPECT_GT(room * (kSize + 32u), kMaximum * 3u / 4u);

    for (int round = 0; round < 4096; ++round) {
        void* header = nullptr;
        HeapHandle heap = Backend::HeapCreateWithHeader(4096, kMaximum, kHeader, &header);
        ASSERT_NE(heap, nullptr) << "round " << round;
        ASSERT_NE(header, nullptr) << "round " << round;
        EXPECT_EQ(Backend::HeapBlockSize(heap, header), kHeader);
        Fill(header, kHeader, 4);
        if (round % 1024 == 0) {
            EXPECT_EQ(fill(heap), room) << "round " << round;
            EXPECT_EQ(Mismatches(header, kHeader, 4), 0u) << "the other blocks leave the header alone";
        }
        Backend::HeapDestroyWithHeader(heap, header);
    }

    void* header = reinterpret_cast<void*>(uintptr_t{1});
    HeapHandle heap = Backend::HeapCreateWithHeader(4096, kMaximum, kMaximum * 2, &header);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(header, nullptr);
    EXPECT_NE(Backend::HeapAllocate(heap, kSize, false), nullptr) << "the heap is usable all the same";
    Backend::HeapDestroy(heap);
}

// The block asked for right after the header, in heaps whose regions were dirtied by earlier
// heaps: the size asked for, zero past the bytes left to the caller, writable without touching
// the header, released as any block; a request past the room is refused with nothing to clear.
TEST(PrivateHeapContractLifetime, TheBlockAfterTheHeaderIsAZeroFilledBlockLikeAnyOther)
{
    constexpr uint32_t kHeader = 40;
    const uint32_t sizes[] = {100, 1, 8192, 3000};
    for (int round = 0; round < 64; ++round) {
        const uint32_t size = sizes[round % 4];
        SCOPED_TRACE(testing::Message() << "round " << round << ", size " << size);
        void* header = nullptr;
        HeapHandle heap = Backend::HeapCreateWithHeader(4096, kMaximum, kHeader, &header);
        ASSERT_NE(heap, nullptr);
        ASSERT_NE(header, nullptr);
        Fill(header, kHeader, 4);
        uint32_t toClear = UINT32_MAX;
        auto* block = static_cast<unsigned char*>(Backend::HeapAllocateUnclearedAfterHeader(heap, size, &toClear));
        ASSERT_NE(block, nullptr);
        ASSERT_LE(toClear, size);
        EXPECT_EQ(NonZero(block + toClear, size - toClear), 0u);
        EXPECT_EQ(Backend::HeapBlockSize(heap, block), size);
        std::memset(block, 0xEE, size); // dirties the region for the rounds after
        EXPECT_EQ(Mismatches(header, kHeader, 4), 0u) << "the block leaves the header alone";
        EXPECT_TRUE(Backend::HeapRelease(heap, block));
        Backend::HeapDestroyWithHeader(heap, header);
    }
    void* header = nullptr;
    HeapHandle heap = Backend::HeapCreateWithHeader(4096, kMaximum, kHeader, &header);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(header, nullptr);
    uint32_t toClear = UINT32_MAX;
    EXPECT_EQ(Backend::HeapAllocateUnclearedAfterHeader(heap, kMaximum, &toClear), nullptr);
    EXPECT_EQ(toClear, 0u);
    EXPECT_NE(Backend::HeapAllocate(heap, 100, true), nullptr) << "the heap is usable all the same";
    Backend::HeapDestroyWithHeader(heap, header);
}

class MovableContract : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (object_ != nullptr) {
            Backend::MovableRelease(object_);
        }
    }
    MovableHandle object_ = nullptr;
};

TEST_F(MovableContract, LocksNestAndTheAddressLeadsBackToTheObject)
{
    object_ = Backend::MovableAllocate(20000);
    ASSERT_NE(object_, nullptr);
    void* address = Backend::MovableLock(object_);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(Backend::MovableLock(object_), address) << "a second lock keeps the address";
    EXPECT_EQ(Backend::MovableFromAddress(address), object_);
    Backend::MovableUnlock(object_);
    EXPECT_EQ(Backend::MovableFromAddress(address), object_);
    Backend::MovableUnlock(object_);
}

TEST_F(MovableContract, ALockedObjectMayMoveWhenResizedAndKeepsItsBytes)
{
    object_ = Backend::MovableAllocate(10000);
    ASSERT_NE(object_, nullptr);
    void* address = Backend::MovableLock(object_);
    ASSERT_NE(address, nullptr);
    Fill(address, 10000, 5);
    struct Step {
        uint32_t size;
        uint32_t kept;
    };
    const Step steps[] = {{1u << 20, 10000}, {12000, 10000}, {64, 64}, {300000, 64}};
    for (const Step& step : steps) {
        MovableHandle resized = Backend::MovableReAllocate(object_, step.size);
        ASSERT_NE(resized, nullptr) << step.size;
        object_ = resized;
        address = Backend::MovableLock(object_);
        ASSERT_NE(address, nullptr) << step.size;
        EXPECT_EQ(Mismatches(address, step.kept, 5), 0u) << step.size;
        EXPECT_EQ(Backend::MovableFromAddress(address), object_) << step.size;
        std::memset(static_cast<char*>(address) + step.kept, 0x5A, step.size - step.kept);
        Backend::MovableUnlock(object_);
    }
}

TEST_F(MovableContract, AResizeThatCannotBeServedLeavesTheObjectIntact)
{
#if defined(_WIN64)
    GTEST_SKIP() << "64-bit Windows serves a movable object of every 32-bit size: no real refusal to provoke";
#endif
    constexpr uint32_t kHuge = UINT32_MAX; // more than a 32-bit process can hold, and than our backend serves
    EXPECT_EQ(Backend::MovableAllocate(kHuge), nullptr);
    object_ = Backend::MovableAllocate(500);
    ASSERT_NE(object_, nullptr);
    void* address = Backend::MovableLock(object_);
    ASSERT_NE(address, nullptr);
    Fill(address, 500, 1);
    EXPECT_EQ(Backend::MovableReAllocate(object_, kHuge), nullptr);
    EXPECT_EQ(Backend::MovableLock(object_), address) << "neither moved nor released";
    EXPECT_EQ(Mismatches(address, 500, 1), 0u);
    Backend::MovableUnlock(object_);
    Backend::MovableUnlock(object_);
}

} // namespace
