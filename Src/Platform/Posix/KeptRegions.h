// Mappings that the system would not take back. munmap fails (ENOMEM) where it would split a mapping
// while the process holds as many mappings as the system allows (vm.max_map_count): a region carved
// from a chunk, or one that the system merged with its neighbours. Such a region is not lost: its
// pages are dropped, so that it costs no memory, and it is kept, linked through its first bytes,
// for the next request of its length. errno stays as the caller had it throughout.
#ifndef MEMORY_SRC_PLATFORM_POSIX_KEPTREGIONS_H
#define MEMORY_SRC_PLATFORM_POSIX_KEPTREGIONS_H

#include <atomic>
#include <cstddef>

namespace Memory::Platform::Posix {

struct KeptRegion;

// The regions one cache keeps, last in first out. Read and written under that cache's lock; `count`
// may be read without it, as a hint that the list is worth a look.
struct KeptRegions {
    KeptRegion* head = nullptr;
    std::atomic<std::size_t> count{0};
};

// Unmaps the page-aligned [region, region + bytes); true when the system took it back.
bool UnmapKeepingErrno(void* region, std::size_t bytes);

// Drops the pages of a region that UnmapKeepingErrno could not give back and adds it to `kept`.
void KeepRegion(KeptRegions& kept, void* region, std::size_t bytes);

// A kept region of exactly `bytes`, taken off `kept`: zero, readable and writable, as a fresh
// mapping. Null when there is none.
void* TakeKeptRegion(KeptRegions& kept, std::size_t bytes);

} // namespace Memory::Platform::Posix

#endif
