// Storage blocks for movable objects under the region threshold: size classes, four per power of
// two, each with one list of free blocks, most recently given back first, and carved from spans of
// its own when the list is empty, so that taking and giving back a block is a pop and a push under
// one short lock. BlockTake/BlockGive/BlockClassCapacity; safe to call from any thread. Spans are
// kept for the life of the process, like the C allocator's arenas: a given back block serves the
// next request of its class.
#ifndef MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORYBLOCKS_H
#define MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORYBLOCKS_H

#include <cstddef>
#include <cstdint>

namespace Memory::Platform::Posix {

// Every block is aligned to this and its capacity is a multiple of it; blocks of 512 bytes and
// more are 64-byte aligned (a copy between two of them runs at full speed).
inline constexpr std::size_t kBlockAlignment = 16;
// The largest capacity of a block; larger storage is a region of its own.
inline constexpr std::size_t kLargestBlockBytes = std::size_t{64} * 1024;
// Blocks are carved from mappings of this size, one class to each.
inline constexpr std::size_t kBlockSpanBytes = std::size_t{1} << 20;

// The capacity of the block that a request of `bytes` (1 to kLargestBlockBytes) gets: the
// smallest class at or above it. Every capacity is its own class's.
std::size_t BlockClassCapacity(std::size_t bytes);

// A block of BlockClassCapacity(bytes) bytes, contents undefined; null when the system has no
// room. Precondition: 1 <= bytes <= kLargestBlockBytes.
void* BlockTake(std::size_t bytes);

// Gives back a block that BlockTake returned for a request of the class of `capacity` (its
// BlockClassCapacity). Null is ignored.
void BlockGive(void* block, std::size_t capacity);

// Counts for tests: spans mapped so far, and the free blocks of the class of `capacity`.
struct BlockStats {
    uint64_t spansMapped;
    uint64_t freeBlocks;
};
BlockStats BlockStatistics(std::size_t capacity);

} // namespace Memory::Platform::Posix

#endif
