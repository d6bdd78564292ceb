// Regions of one fixed size, carved in address order from chunks of one huge page each, so that a
// process holding many of them can have them mapped by huge pages: callers read the zones' blocks
// at random, and over many zones with 4 KiB pages nearly every such read misses the TLB.
// A chunk is advised for huge pages only when the process already holds a chunk's worth of
// regions, and against them before. A process with few zones keeps small pages and the memory
// they save, also where the system gives huge pages to every mapping that can take them; a larger
// one commits at most one chunk ahead of its regions. The first touch of an advised chunk commits
// the whole huge page in one fault (where small pages take 512), and the system may compact memory
// to find one: that is the price, paid once per chunk. In a process with threads the next chunk is
// mapped as soon as the cursor enters one, so that a thread with time to spare can pay it before
// any region of it is handed out (TakeChunkToCommit).
#ifndef MEMORY_SRC_PLATFORM_POSIX_REGIONCHUNKS_H
#define MEMORY_SRC_PLATFORM_POSIX_REGIONCHUNKS_H

#include <cstddef>
#include <cstdint>

namespace Memory::Platform::Posix {

// The huge page size the chunks are aligned to; 0 where regions are mapped one by one (32-bit
// processes, whose address space is better spent region by region, and systems other than Linux).
#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
#define MEMORY_REGION_CHUNKS 1
inline constexpr std::size_t kRegionChunkBytes = std::size_t{2} << 20;
#else
inline constexpr std::size_t kRegionChunkBytes = 0;
#endif
// Regions held (mapped and not yet given back) when a chunk is mapped, from which on it is
// advised for huge pages: one chunk's worth.
inline constexpr uint32_t kRegionsBeforeHugePages = 8;

// A region of `bytes`, a divisor of kRegionChunkBytes, that no one has used: zero, readable and
// writable, its pages not yet committed; mapped alone when the system has room for it but not for
// a chunk. Null when it has no room even for the region. errno is kept unless null is returned.
// Thread-safe, as is the return.
void* CarveRegion(uint32_t bytes);
// A region of `bytes` in a mapping of its own, with the same guarantees as CarveRegion's; null
// when the system has no room.
void* MapRegionAlone(std::size_t bytes);
// The chunk mapped ahead of the cursor's (see above), the first time it is asked for after its
// mapping: a range that anyone may commit (CommitPagesAhead) before regions of it are handed out.
// Null, with *bytes 0, when there is none or it was given out already. It stays mapped until its
// regions are handed out and given back. Thread-safe.
void* TakeChunkToCommit(uint32_t* bytes);
// Makes the chunk that TakeChunkToCommit gave available to it again, if it is still ahead.
void ReturnChunkToCommit(const void* chunk);
// The chunk mapped ahead of the cursor's, given out or not; null for none. For tests.
const void* ChunkAhead();
// Gives back to the system a region that CarveRegion returned, of the same `bytes`. Its pages are
// unmapped at once; the rest of its chunk is untouched. False, with the region still the caller's
// and errno kept, when the system refuses (see KeptRegions.h).
bool ReturnCarvedRegion(void* region, uint32_t bytes);

} // namespace Memory::Platform::Posix

#endif
