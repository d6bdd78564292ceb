// Page-granular regions for large movable objects: mapped from the system in size classes, grown
// and shrunk by remapping, and kept in a small bounded cache when released so that a steady
// create/dispose pattern makes no system call. RegionTake/RegionResize/RegionGive; the cache has
// a lock of its own, so these are safe to call from any thread.
#ifndef MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORYREGIONS_H
#define MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORYREGIONS_H

#include <cstddef>
#include <cstdint>

#include <unistd.h>

// Growth past a region's capacity remaps its pages where the system can (Linux). ThreadSanitizer
// does not see mremap: the range a remap leaves would keep its access history, and a later mapping
// there would seem to race with it; its builds move a region by mapping, copying and unmapping.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(thread_sanitizer)
#define MEMORY_REGIONS_REMAP 1
#endif
#else
#define MEMORY_REGIONS_REMAP 1
#endif
#endif

namespace Memory::Platform::Posix {

#if defined(MEMORY_REGIONS_REMAP)
inline constexpr bool kRegionGrowthRemaps = true;
#else
inline constexpr bool kRegionGrowthRemaps = false;
#endif

// A mapping of `capacity` bytes at `base`, page-aligned. `dirty` bounds the bytes at its start
// that may be resident: the most that any user has been given since it was mapped or its pages
// were last given back. Invariant: dirty <= capacity, both multiples of the page size. `lent` is
// the part of dirty that the cache's budget still counts while the region is in use (see RegionTake).
struct Region {
    char* base;
    std::size_t capacity;
    std::size_t dirty;
    std::size_t lent;
};

// Storage of at least this many bytes is a region of its own; smaller storage is a block of the
// C allocator.
inline constexpr std::size_t kRegionThreshold = std::size_t{64} * 1024;
// At most this many released regions are kept for reuse...
inline constexpr uint32_t kRegionCacheCount = 16;
// ...holding at most this many possibly resident bytes between them, counting what they lend (see
// RegionTake); beyond it the pages of the oldest are given back (the mapping stays, for reuse
// without a new mapping)...
inline constexpr std::size_t kRegionCacheDirtyLimit = std::size_t{sizeof(void*) == 8 ? 64 : 32} << 20;
// ...and at most this much address space, which a 32-bit process has little of...
inline constexpr std::size_t kRegionCacheAddressLimit = std::size_t{sizeof(void*) == 8 ? 256 : 96} << 20;
// ...and no region larger than this is kept at all.
inline constexpr std::size_t kRegionCacheLargest = std::size_t{16} << 20;
// A cached region that this many later cache operations pass by without taking it is unmapped:
// the pattern of requests has moved on, so it is no longer worth its address space. (Nothing
// runs while the library is not called: the bounds above are what hold then.)
inline constexpr uint32_t kRegionCacheIdleOperations = 16384;

// The capacity a region gets for `bytes`: two size classes per power of two (2^k and 1.5 * 2^k),
// so that growth by small steps remaps rarely and a released region fits a later request of about
// the same size; very large sizes are rounded to pages only. 0 when no region can be that large.
std::size_t RegionCapacityFor(std::size_t bytes);

// `bytes` of fresh private pages, readable and writable, or null when the system refuses them even
// after the cache has gone back to it (see the definition). Also for other storage of this backend.
void* MapFreshPages(std::size_t bytes);

// A region of at least `bytes` bytes, from the cache when one fits, otherwise freshly mapped. A
// cached region fits when its capacity is at least `bytes` and at most twice the class's
// capacity; failing that, a larger one fits when its resident bytes beyond the class's capacity
// still fit the cache's budget, which then counts them as lent until the region comes back: so a
// region whose pages are resident serves a request that will likely grow into it, and the bytes
// held that way and in the cache together never pass kRegionCacheDirtyLimit. A mapping the
// system refuses is asked again after every cached region has gone back to it, so the cache never
// holds what a request needs. False when the system has no room even then. Under ASan the whole
// region is poisoned.
bool RegionTake(std::size_t bytes, Region* region);

// Resizes `region`, which holds `oldBytes`, in place or by remapping so that it holds `bytes`:
// growth past the capacity remaps (possibly moving, the first oldBytes kept), a shrink whose class
// capacity is at most half the region's gives the tail back, anything else changes nothing. A
// remapping the system refuses is asked again after the cache has gone back to it, as in
// RegionTake. False, with the region as it was, when the system refuses even then. The poisoning
// under ASan is the caller's to set afterwards.
bool RegionResize(Region* region, std::size_t oldBytes, std::size_t bytes);

// The system's page size.
inline std::size_t RegionPageSize()
{
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Notes that the first `bytes` bytes of the region are handed to a user (they may become
// resident), and gives back to the cache's budget what the region no longer lends.
void RegionNoteUse(Region* region, std::size_t bytes);

// The same for a growth that stays within the capacity: the dirty bound only, so that a long growth
// by small steps costs a comparison (the page size is read only when the bound moves); what the
// region lends is settled when it comes back.
inline void RegionNoteGrowth(Region* region, std::size_t bytes)
{
    if (bytes > region->dirty) {
        const std::size_t page = RegionPageSize();
        region->dirty = (bytes + page - 1) & ~(page - 1);
    }
}

// Gives a released region to the cache, or back to the system when the cache will not keep it.
void RegionGive(const Region& region);

// Counts for tests and benchmarks. Counters only grow; cached* are the current contents.
struct RegionStats {
    uint64_t mapped;   // regions mapped from the system
    uint64_t unmapped; // regions unmapped
    uint64_t remapped; // growths done by remapping, and shrinks that unmapped a region's tail
    uint64_t reused;   // takes served from the cache
    uint64_t purged;   // cached regions whose pages were given back while the mapping stayed
    uint32_t cachedRegions;
    std::size_t cachedBytes;      // capacity of the cached regions
    std::size_t cachedDirtyBytes; // possibly resident bytes of the cached regions
    std::size_t lentBytes;        // resident bytes lent with regions in use
};
RegionStats RegionStatistics();

// Unmaps every cached region; whether there was one. Also for other storage whose mapping the
// system refuses: the cache's address space may be what it lacks.
bool RegionCacheFlush();

} // namespace Memory::Platform::Posix

#endif
