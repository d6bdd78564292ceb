// The POSIX backend's own locks, for the library's fork handlers (ForkHandlers.h), which take them
// before a fork, after ModuleLock, in the order below, and release them after it. Each is a leaf:
// no lock is taken while one is held, so any fixed order is safe.
#ifndef MEMORY_SRC_PLATFORM_POSIX_FORKLOCKS_H
#define MEMORY_SRC_PLATFORM_POSIX_FORKLOCKS_H

#include <mutex>

namespace Memory::Platform::Posix {

std::mutex& RegionCacheLock();        // PrivateHeap.cpp: the cache of zones' regions
std::mutex& ChunkCursorLock();        // RegionChunks.cpp: the chunk that regions are carved from
std::mutex& MovableRegionCacheLock(); // MovableMemoryRegions.cpp: the cache of released regions
std::mutex& MovableBlocksLock();      // MovableMemoryBlocks.cpp: the classes of movable blocks

} // namespace Memory::Platform::Posix

#endif
