// Chunks of huge-page size, aligned to it, handed out region by region with a cursor under a lock.
// A chunk is never reused: a region given back is unmapped, which splits a huge page under it, and
// a chunk whose regions have all been given back is gone. Only the cursor's chunk is remembered,
// and the one mapped ahead of it.
#include "Platform/Posix/RegionChunks.h"

#include "Platform/Posix/ForkLocks.h"
#include "Platform/Posix/KeptRegions.h"
#include "Platform/Posix/ProcessThreads.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

namespace Memory::Platform::Posix {

namespace {

struct ChunkCursor {
    std::mutex lock;
    char* next;      // the next region to hand out, or null
    char* end;       // the end of the cursor's chunk
    uint32_t held;   // regions handed out and not given back
    char* ahead;     // an advised chunk mapped for the cursor to move on to, or null
    bool aheadTaken; // whether TakeChunkToCommit gave `ahead` out
};

constinit ChunkCursor gCursor{};

// A mapping of kRegionChunkBytes aligned to that size: twice as much is reserved and the ends
// that fall outside the aligned chunk are unmapped.
char* MapAlignedChunk()
{
    auto* raw = static_cast<char*>(MapRegionAlone(2 * kRegionChunkBytes));
    if (raw == nullptr) {
        return nullptr;
    }
    const auto at = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (at + kRegionChunkBytes - 1u) & ~uintptr_t{kRegionChunkBytes - 1u};
    char* chunk = raw + (aligned - at);
    if (chunk != raw) {
        munmap(raw, static_cast<std::size_t>(chunk - raw));
    }
    char* const rawEnd = raw + 2 * kRegionChunkBytes;
    char* const chunkEnd = chunk + kRegionChunkBytes;
    if (rawEnd != chunkEnd) {
        munmap(chunkEnd, static_cast<std::size_t>(rawEnd - chunkEnd));
    }
    return chunk;
}

// Advises a fresh chunk for huge pages or against them (see CarveRegion). The advice is a hint: a
// system that refuses it maps the chunk with small pages, and the refusal is not the caller's
// error.
void AdviseChunk(char* chunk, bool hugePages)
{
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    const int callerErrno = errno;
    madvise(chunk, kRegionChunkBytes, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    errno = callerErrno;
#else
    static_cast<void>(chunk);
    static_cast<void>(hugePages);
#endif
}

// In a process with threads that holds a chunk's worth of regions, the chunk after the cursor's is
// mapped and advised for huge pages as soon as the cursor has one, so that a thread with time to
// spare can commit it (TakeChunkToCommit) before a region of it is first touched: that first touch
// faults in the whole huge page (0.15 ms, and some milliseconds when the system must first find
// the memory), and its caller holds the lock that every other thread of the library waits for.
// With one thread nobody could commit it sooner, and a chunk left to small pages costs no such
// fault: the cursor then maps its next chunk when it needs it.
void MapChunkAheadIfDue()
{
    if (gCursor.ahead != nullptr || gCursor.held < kRegionsBeforeHugePages || !ProcessHasThreads()) {
        return;
    }
    const int callerErrno = errno;
    gCursor.ahead = MapAlignedChunk(); // none when the system has no room: the cursor tries again
    gCursor.aheadTaken = false;
    errno = callerErrno;
    if (gCursor.ahead != nullptr) {
        AdviseChunk(gCursor.ahead, true);
    }
}

} // namespace

std::mutex& ChunkCursorLock() { return gCursor.lock; }

void* MapRegionAlone(std::size_t bytes)
{
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
}

void* CarveRegion(uint32_t bytes)
{
    if constexpr (kRegionChunkBytes == 0) {
        return MapRegionAlone(bytes);
    } else {
        std::lock_guard<std::mutex> guard(gCursor.lock);
        if (gCursor.next == gCursor.end && gCursor.ahead != nullptr) {
            gCursor.next = gCursor.ahead;
            gCursor.end = gCursor.ahead + kRegionChunkBytes;
            gCursor.ahead = nullptr;
        } else if (gCursor.next == gCursor.end) {
            const int callerErrno = errno;
            char* chunk = MapAlignedChunk();
            if (chunk == nullptr) {
                // A chunk is reserved at twice its size: a process near its address-space limit
                // may have room for a region but not for that. The region is then mapped alone,
                // and the next one tries a chunk again.
                void* region = MapRegionAlone(bytes);
                if (region != nullptr) {
                    errno = callerErrno;
                    ++gCursor.held;
                }
                return region;
            }
            errno = callerErrno;
            // A chunk mapped while the process holds few regions is advised against huge pages: a
            // system that gives them unasked would otherwise commit the whole aligned chunk at its
            // first zone's first write.
            AdviseChunk(chunk, gCursor.held >= kRegionsBeforeHugePages);
            gCursor.next = chunk;
            gCursor.end = chunk + kRegionChunkBytes;
        }
        char* region = gCursor.next;
        gCursor.next += bytes;
        ++gCursor.held;
        MapChunkAheadIfDue();
        return region;
    }
}

void* TakeChunkToCommit(uint32_t* bytes)
{
    *bytes = 0;
    if constexpr (kRegionChunkBytes == 0) {
        return nullptr;
    } else {
        std::lock_guard<std::mutex> guard(gCursor.lock);
        if (gCursor.ahead == nullptr || gCursor.aheadTaken) {
            return nullptr;
        }
        gCursor.aheadTaken = true;
        *bytes = static_cast<uint32_t>(kRegionChunkBytes);
        return gCursor.ahead;
    }
}

void ReturnChunkToCommit(const void* chunk)
{
    if constexpr (kRegionChunkBytes != 0) {
        std::lock_guard<std::mutex> guard(gCursor.lock);
        if (gCursor.ahead == chunk) {
            gCursor.aheadTaken = false;
        }
    }
}

const void* ChunkAhead()
{
    if constexpr (kRegionChunkBytes == 0) {
        return nullptr;
    } else {
        std::lock_guard<std::mutex> guard(gCursor.lock);
        return gCursor.ahead;
    }
}

bool ReturnCarvedRegion(void* region, uint32_t bytes)
{
    if (!UnmapKeepingErrno(region, bytes)) {
        return false; // still the caller's, and still counted as held
    }
    if constexpr (kRegionChunkBytes != 0) {
        std::lock_guard<std::mutex> guard(gCursor.lock);
        --gCursor.held;
    }
    return true;
}

} // namespace Memory::Platform::Posix
