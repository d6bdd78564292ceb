// Tests of the storage blocks under movable objects: the size classes over every request size,
// blocks that are aligned, disjoint and handed out again last in first out within their class
// only, and many threads taking and giving back blocks at once.
#include "Platform/Posix/MovableMemoryBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

bool AlignedTo(const void* address, std::size_t alignment)
{
    return reinterpret_cast<uintptr_t>(address) % alignment == 0;
}

TEST(MovableMemoryBlocks, EveryRequestSizeGetsTheSmallestFittingClassWithAtMostAQuarterMore)
{
    std::size_t previous = 0;
    uint32_t broken = 0;
    for (std::size_t bytes = 1; bytes <= kLargestBlockBytes && broken < 10; ++bytes) {
        const std::size_t capacity = BlockClassCapacity(bytes);
        const bool fits = capacity >= bytes && capacity % kBlockAlignment == 0;
        const bool ownClass = BlockClassCapacity(capacity) == capacity;
        // The class of a size is at least the class of any smaller size, and moves on only when the
        // previous capacity no longer holds the size.
        const bool ordered = capacity == previous ? bytes <= previous : previous < bytes;
        const bool tight = capacity - bytes < kBlockAlignment || (capacity - bytes) * 4 < bytes;
        const bool lineMultiple = capacity < 512 || capacity % 64 == 0;
        if (!(fits && ownClass && ordered && tight && lineMultiple)) {
            ADD_FAILURE() << "size " << bytes << ": capacity " << capacity << " (fits " << fits << ", own class "
                          << ownClass << ", ordered " << ordered << ", tight " << tight << ", line multiple "
                          << lineMultiple << ")";
            ++broken;
        }
        previous = capacity;
    }
    EXPECT_EQ(BlockClassCapacity(kLargestBlockBytes), kLargestBlockBytes);
}

class MovableMemoryBlocksOfClass : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MovableMemoryBlocksOfClass, AreAlignedDisjointAndReusedLastInFirstOutWithinTheirClass)
{
    const std::size_t capacity = BlockClassCapacity(GetParam());
    const std::size_t alignment = capacity % 64 == 0 ? 64 : kBlockAlignment;
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 3; ++i) {
        auto* block = static_cast<unsigned char*>(BlockTake(GetParam()));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AlignedTo(block, alignment)) << static_cast<void*>(block);
        std::memset(block, 0xA0 + i, capacity); // the whole capacity is the caller's
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t j = 0; j < blocks.size(); ++j) {
            EXPECT_TRUE(i == j || blocks[i] + capacity <= blocks[j] || blocks[j] + capacity <= blocks[i]);
        }
        for (std::size_t k = 0; k < capacity; k += 61) {
            ASSERT_EQ(blocks[i][k], 0xA0 + i) << "block " << i << " byte " << k;
        }
    }

    const uint64_t freeBefore = BlockStatistics(capacity).freeBlocks;
    BlockGive(blocks[1], capacity);
    EXPECT_EQ(BlockStatistics(capacity).freeBlocks, freeBefore + 1);
    if (capacity < kLargestBlockBytes) {
        void* other = BlockTake(capacity + 1); // the next class up
        EXPECT_NE(other, blocks[1]);
        BlockGive(other, BlockClassCapacity(capacity + 1));
    }
    EXPECT_EQ(BlockTake(capacity), blocks[1]) << "the block given back last serves the next request";
    EXPECT_EQ(BlockStatistics(capacity).freeBlocks, freeBefore);
    for (unsigned char* block : blocks) {
        BlockGive(block, capacity);
    }
    BlockGive(nullptr, capacity); // ignored
    EXPECT_EQ(BlockStatistics(capacity).freeBlocks, freeBefore + 3);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MovableMemoryBlocksOfClass,
                         ::testing::Values(std::size_t{1}, std::size_t{48}, std::size_t{129}, std::size_t{577},
                                           std::size_t{8209}, std::size_t{20016}, kLargestBlockBytes));

// Blocks go back on other threads than took them, and nobody ever gets a block another still holds.
TEST(MovableMemoryBlocks, ThreadsTakingAndGivingBackNeverShareABlock)
{
    constexpr uint32_t kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(kThreads, 0);
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            struct Held {
                unsigned char* block;
                std::size_t bytes;
            };
            std::vector<Held> held;
            uint32_t state = 2654435761u * (t + 1);
            for (uint32_t round = 0; round < 20'000; ++round) {
                state = state * 1103515245u + 12345u;
                const std::size_t bytes = 1 + (state >> 8) % (round % 4 == 0 ? kLargestBlockBytes : 2048);
                auto* block = static_cast<unsigned char*>(BlockTake(bytes));
                if (block == nullptr) {
                    ++failures[t];
                    continue;
                }
                std::memset(block, static_cast<int>(t + 1), bytes);
                held.push_back({block, bytes});
                if (held.size() > 16) {
                    const Held& old = held[(state >> 4) % held.size()];
                    failures[t] += old.block[0] == t + 1 && old.block[old.bytes - 1] == t + 1 ? 0u : 1u;
                    BlockGive(old.block, BlockClassCapacity(old.bytes));
                    held[(state >> 4) % held.size()] = held.back();
                    held.pop_back();
                }
            }
            for (const Held& h : held) {
                failures[t] += h.block[0] == t + 1 && h.block[h.bytes - 1] == t + 1 ? 0u : 1u;
                BlockGive(h.block, BlockClassCapacity(h.bytes));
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
