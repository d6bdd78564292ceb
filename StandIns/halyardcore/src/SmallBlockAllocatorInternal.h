// The size classes of the small-block allocator and the counts its tests read. Internal to
// halyardcore; exported only so that tests can check the classes and where blocks wait.
#ifndef HALYARD_SRC_SMALLBLOCKALLOCATORINTERNAL_H
#define HALYARD_SRC_SMALLBLOCKALLOCATORINTERNAL_H

#include <halyard/CoreExport.h>
#include <halyard/utility/SmallBlockAllocator.h>

#include <cstddef>
#include <cstdint>

namespace halyard::utility::SmallBlockAllocator::detail {

// Whether blocks come from the size classes at all: AddressSanitizer builds hand every block to
// the C++ runtime's allocator instead, so that it sees each block's bounds, its release and the
// size given back.
#if defined(HALYARD_SMALL_BLOCKS_ASAN)
inline constexpr bool kClassesInUse = false;
#else
inline constexpr bool kClassesInUse = true;
#endif

// Index of the class that serves `size` (1..kLargestClassSize); size 0 is served as 1.
HALYARD_CORE_API unsigned ClassOf(unsigned size) noexcept;
// Bytes of every block of class `index`.
HALYARD_CORE_API unsigned ClassSize(unsigned index) noexcept;

// Counts of class `index`: blocks free in the calling thread's cache, and free in the central
// list shared by all threads (taken under its lock).
HALYARD_CORE_API uint32_t ThreadCachedBlocks(unsigned index) noexcept;
HALYARD_CORE_API uint64_t CentralFreeBlocks(unsigned index) noexcept;

} // namespace halyard::utility::SmallBlockAllocator::detail

#endif
