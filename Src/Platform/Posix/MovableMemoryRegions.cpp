// Regions of large movable objects and the cache of released ones. The cache is a short array in
// order of release, oldest first; a take picks the smallest fitting region, newest on a tie. Its
// lock guards only the array and its counts (and the kept regions): system calls on regions that
// have left the array run outside it, and the one call made on a region that stays cached or kept
// (giving its pages back) inside.
#include "Platform/Posix/MovableMemoryRegions.h"

#include "Platform/Posix/ForkLocks.h"
#include "Platform/Posix/KeptRegions.h"
#include "Platform/Posix/SanitizerTracking.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace Memory::Platform::Posix {

namespace {

// Sizes up to this get a size class; larger ones only whole pages, so that a huge object does not
// reserve half as much again of a 32-bit address space.
constexpr uint64_t kClassedLimit = uint64_t{64} << 20;

struct CachedRegion {
    Region region;
    uint64_t releasedAt; // value of RegionCache::operations when it was given
};

// Invariants under `lock`: entries[0..count) in order of release; bytes and dirtyBytes are the
// sums of their capacity and dirty; lentBytes is the sum of `lent` over the regions in use;
// after every give, dirtyBytes + lentBytes <= kRegionCacheDirtyLimit and
// bytes <= kRegionCacheAddressLimit. Apart from them, and from every bound, the regions that the
// system would not take back (KeptRegions.h).
struct RegionCache {
    std::mutex lock;
    CachedRegion entries[kRegionCacheCount];
    uint32_t count = 0;
    uint64_t operations = 0; // takes and gives so far
    std::size_t bytes = 0;
    std::size_t dirtyBytes = 0;
    std::size_t lentBytes = 0;
    uint64_t reused = 0;
    uint64_t purged = 0;
    KeptRegions kept;
};

RegionCache& Cache()
{
    // Never destroyed: objects may be released by static destructors of other units.
    static RegionCache* cache = new RegionCache;
    return *cache;
}

std::atomic<uint64_t> gMapped{0};
std::atomic<uint64_t> gUnmapped{0};
std::atomic<uint64_t> gRemapped{0};

void Unmap(const Region& region)
{
    TrackUnpoison(region.base, region.capacity); // the system may hand these addresses to others
    if (UnmapKeepingErrno(region.base, region.capacity)) {
        gUnmapped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    RegionCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    KeepRegion(cache.kept, region.base, region.capacity);
}

// Removes entries[index], keeping the order of the rest. Caller holds the lock.
void RemoveEntry(RegionCache& cache, uint32_t index)
{
    cache.bytes -= cache.entries[index].region.capacity;
    cache.dirtyBytes -= cache.entries[index].region.dirty;
    for (uint32_t i = index + 1; i < cache.count; ++i) {
        cache.entries[i - 1] = cache.entries[i];
    }
    --cache.count;
}

// Gives back the pages of the oldest dirty entries until the dirty limit holds. Caller holds the
// lock: a purged region must not be taken while its pages are being dropped. The system refuses
// to drop pages that the host has locked in memory (mlock, mlockall): such a region leaves the
// cache, onto `unmapNow` for the caller to unmap outside the lock, since its pages would stay
// resident uncounted. errno stays as the caller had it.
void PurgeOverLimit(RegionCache& cache, Region* unmapNow, uint32_t& unmapCount)
{
    const int callerErrno = errno;
    for (uint32_t i = 0; i < cache.count && cache.dirtyBytes + cache.lentBytes > kRegionCacheDirtyLimit;) {
        Region& region = cache.entries[i].region;
        if (region.dirty == 0) {
            ++i;
            continue;
        }
        if (madvise(region.base, region.dirty, MADV_DONTNEED) != 0) {
            unmapNow[unmapCount++] = region;
            RemoveEntry(cache, i);
            continue;
        }
        cache.dirtyBytes -= region.dirty;
        region.dirty = 0;
        ++cache.purged;
        ++i;
    }
    errno = callerErrno;
}

} // namespace

std::mutex& MovableRegionCacheLock() { return Cache().lock; }

void RegionNoteUse(Region* region, std::size_t bytes)
{
    const std::size_t page = RegionPageSize();
    const std::size_t used = (bytes + page - 1) / page * page;
    if (used > region->dirty) {
        region->dirty = used;
    }
    if (region->lent != 0) {
        // What the region lends is its resident bytes beyond the class capacity of what it holds.
        const std::size_t capacity = RegionCapacityFor(bytes);
        const std::size_t excess = region->dirty > capacity ? region->dirty - capacity : 0;
        if (excess < region->lent) {
            RegionCache& cache = Cache();
            std::lock_guard<std::mutex> guard(cache.lock);
            cache.lentBytes -= region->lent - excess;
            region->lent = excess;
        }
    }
}

std::size_t RegionCapacityFor(std::size_t bytes)
{
    uint64_t capacity = bytes;
    if (capacity <= kClassedLimit && capacity > kRegionThreshold) {
        const uint64_t power = std::bit_floor(capacity);
        const uint64_t middle = power + power / 2;
        capacity = capacity == power ? power : (capacity <= middle ? middle : 2 * power);
    }
    const uint64_t page = RegionPageSize();
    capacity = (capacity + page - 1) / page * page;
    // A mapping must also be addressable with a signed offset.
    if (capacity > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return 0;
    }
    return static_cast<std::size_t>(capacity);
}

// A request the system refuses while released regions lie in the cache is asked again once they
// are given back: their address space, or for a host that locks its memory their locked pages,
// may be what it lacks. Without this the cache would refuse what the system could serve. errno is
// left as the caller had it when the second request is served.
void* MapFreshPages(std::size_t bytes)
{
    const int callerErrno = errno;
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED && RegionCacheFlush()) {
        base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            errno = callerErrno;
        }
    }
    return base == MAP_FAILED ? nullptr : base;
}

bool RegionTake(std::size_t bytes, Region* region)
{
    const std::size_t capacity = RegionCapacityFor(bytes);
    if (capacity == 0) {
        return false;
    }
    const std::size_t largestFit = capacity > kRegionCacheLargest ? capacity : 2 * capacity;
    {
        RegionCache& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        ++cache.operations;
        uint32_t best = cache.count;      // smallest that fits closely
        uint32_t oversized = cache.count; // smallest larger one
        for (uint32_t i = cache.count; i-- > 0;) {
            const std::size_t candidate = cache.entries[i].region.capacity;
            if (candidate < bytes) {
                continue;
            }
            uint32_t& pick = candidate <= largestFit ? best : oversized;
            if (pick == cache.count || candidate < cache.entries[pick].region.capacity) {
                pick = i;
            }
        }
        std::size_t lend = 0;
        if (best == cache.count && oversized != cache.count) {
            const Region& large = cache.entries[oversized].region;
            lend = large.dirty > capacity ? large.dirty - capacity : 0;
            if (cache.dirtyBytes - large.dirty + cache.lentBytes + lend <= kRegionCacheDirtyLimit) {
                best = oversized;
            } else {
                lend = 0;
            }
        }
        if (best != cache.count) {
            *region = cache.entries[best].region;
            RemoveEntry(cache, best);
            region->lent = lend;
            cache.lentBytes += lend;
            ++cache.reused;
            return true;
        }
        if (void* kept = TakeKeptRegion(cache.kept, capacity)) {
            ++cache.reused;
            TrackPoison(kept, capacity);
            *region = Region{static_cast<char*>(kept), capacity, 0, 0};
            return true;
        }
    }
    void* base = MapFreshPages(capacity);
    if (base == nullptr) {
        return false;
    }
    gMapped.fetch_add(1, std::memory_order_relaxed);
    TrackPoison(base, capacity);
    *region = Region{static_cast<char*>(base), capacity, 0, 0};
    return true;
}

bool RegionResize(Region* region, std::size_t oldBytes, std::size_t bytes)
{
    const std::size_t capacity = RegionCapacityFor(bytes);
    if (capacity == 0) {
        return false;
    }
    const bool shrinkTail = bytes < oldBytes && capacity * 2 <= region->capacity;
    if (bytes <= region->capacity && !shrinkTail) {
        return true;
    }
    if (shrinkTail) {
        // Shrinking never moves; the tail's pages and addresses go back to the system.
        TrackUnpoison(region->base + capacity, region->capacity - capacity);
        if (!UnmapKeepingErrno(region->base + capacity, region->capacity - capacity)) {
            TrackPoison(region->base + capacity, region->capacity - capacity);
            return true; // the region still holds `bytes`; keeping the tail is harmless
        }
        gRemapped.fetch_add(1, std::memory_order_relaxed);
        region->capacity = capacity;
        if (region->dirty > capacity) {
            region->dirty = capacity;
        }
        return true;
    }
#if defined(MEMORY_REGIONS_REMAP)
    // The pages move with their mapping: nothing is copied, and the old addresses go away.
    TrackUnpoison(region->base, region->capacity);
    const int callerErrno = errno;
    void* moved = mremap(region->base, region->capacity, capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED && RegionCacheFlush()) { // as for fresh pages (MapFreshPages)
        moved = mremap(region->base, region->capacity, capacity, MREMAP_MAYMOVE);
        if (moved != MAP_FAILED) {
            errno = callerErrno;
        }
    }
    if (moved == MAP_FAILED) {
        TrackPoison(region->base, region->capacity);
        return false;
    }
    gRemapped.fetch_add(1, std::memory_order_relaxed);
    TrackPoison(moved, capacity);
    region->base = static_cast<char*>(moved);
    region->capacity = capacity;
    return true;
#else
    // Without remapping: a new region, the bytes copied, the old region released.
    Region grown;
    if (!RegionTake(bytes, &grown)) {
        return false;
    }
    TrackUnpoison(grown.base, oldBytes);
    TrackUnpoison(region->base, oldBytes);
    std::memcpy(grown.base, region->base, oldBytes);
    TrackPoison(grown.base, grown.capacity);
    RegionGive(*region);
    *region = grown;
    return true;
#endif
}

void RegionGive(const Region& region)
{
    if (region.capacity > kRegionCacheLargest) {
        if (region.lent != 0) {
            RegionCache& cache = Cache();
            std::lock_guard<std::mutex> guard(cache.lock);
            cache.lentBytes -= region.lent;
        }
        Unmap(region);
        return;
    }
    TrackPoison(region.base, region.capacity); // a use after release is reported, not served
    // Every entry and the one given, at most: those that make room, then those the purge drops.
    Region unmapNow[kRegionCacheCount + 1];
    uint32_t unmapCount = 0;
    {
        RegionCache& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        ++cache.operations;
        cache.lentBytes -= region.lent;
        // Regions that no request has wanted for a while, and the oldest while the array is full
        // or the address space taken would pass its limit.
        while (cache.count > 0 &&
               (cache.count == kRegionCacheCount || cache.bytes + region.capacity > kRegionCacheAddressLimit ||
                cache.operations - cache.entries[0].releasedAt > kRegionCacheIdleOperations)) {
            unmapNow[unmapCount++] = cache.entries[0].region;
            RemoveEntry(cache, 0);
        }
        cache.entries[cache.count++] =
            CachedRegion{Region{region.base, region.capacity, region.dirty, 0}, cache.operations};
        cache.bytes += region.capacity;
        cache.dirtyBytes += region.dirty;
        PurgeOverLimit(cache, unmapNow, unmapCount);
    }
    for (uint32_t i = 0; i < unmapCount; ++i) {
        Unmap(unmapNow[i]);
    }
}

RegionStats RegionStatistics()
{
    RegionCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return RegionStats{gMapped.load(std::memory_order_relaxed),
                       gUnmapped.load(std::memory_order_relaxed),
                       gRemapped.load(std::memory_order_relaxed),
                       cache.reused,
                       cache.purged,
                       cache.count,
                       cache.bytes,
                       cache.dirtyBytes,
                       cache.lentBytes};
}

bool RegionCacheFlush()
{
    Region unmapNow[kRegionCacheCount];
    uint32_t unmapCount = 0;
    {
        RegionCache& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        while (cache.count > 0) {
            unmapNow[unmapCount++] = cache.entries[0].region;
            RemoveEntry(cache, 0);
        }
    }
    for (uint32_t i = 0; i < unmapCount; ++i) {
        Unmap(unmapNow[i]);
    }
    return unmapCount != 0;
}

} // namespace Memory::Platform::Posix
