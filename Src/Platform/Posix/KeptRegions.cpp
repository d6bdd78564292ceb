// Regions the system would not unmap, kept for reuse (KeptRegions.h).
#include "Platform/Posix/KeptRegions.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace Memory::Platform::Posix {

// The first bytes of a kept region.
struct KeptRegion {
    KeptRegion* next;
    std::size_t bytes;
};

bool UnmapKeepingErrno(void* region, std::size_t bytes)
{
    const int callerErrno = errno;
    if (munmap(region, bytes) == 0) {
        return true;
    }
    errno = callerErrno;
    return false;
}

void KeepRegion(KeptRegions& kept, void* region, std::size_t bytes)
{
    const int callerErrno = errno;
    // Changes no mapping, so it cannot fail for the reason the unmapping did; the pages read as
    // zero afterwards. Where the system refuses (pages locked in memory) they are cleared instead,
    // as a taker counts on zeros.
    if (madvise(region, bytes, MADV_DONTNEED) != 0) {
        std::memset(region, 0, bytes);
    }
    errno = callerErrno;
    auto* entry = static_cast<KeptRegion*>(region);
    entry->next = kept.head;
    entry->bytes = bytes;
    kept.head = entry;
    kept.count.store(kept.count.load(std::memory_order_relaxed) + 1u, std::memory_order_relaxed);
}

void* TakeKeptRegion(KeptRegions& kept, std::size_t bytes)
{
    for (KeptRegion** link = &kept.head; *link != nullptr; link = &(*link)->next) {
        KeptRegion* entry = *link;
        if (entry->bytes == bytes) {
            *link = entry->next;
            kept.count.store(kept.count.load(std::memory_order_relaxed) - 1u, std::memory_order_relaxed);
            std::memset(entry, 0, sizeof(KeptRegion)); // the rest of the region is zero already
            return entry;
        }
    }
    return nullptr;
}

} // namespace Memory::Platform::Posix
