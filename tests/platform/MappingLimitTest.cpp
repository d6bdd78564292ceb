// Regions given back while the process holds as many mappings as the system allows: the unmapping
// of a region that splits a mapping is refused then. The test reaches the limit with mappings of
// its own (one page each, of alternating protections, so that none merges with the next) and
// releases them at the end; it runs in a child process of its own, so that no other test meets
// the limit.
#include "../core/support/SanitizerBuild.h"
#include "Platform/Posix/MovableMemoryRegions.h"
#include "Platform/Posix/PrivateHeap.h"
#include "Platform/Posix/RegionChunks.h"
#include "ProcNumbers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace Memory::Platform::Posix;

#if defined(MEMORY_REGION_CHUNKS)

constexpr uint32_t kZoneMaximum = 261'376; // a zone's budget plus 256
constexpr uint32_t kPerChunk = static_cast<uint32_t>(kRegionChunkBytes / (256u * 1024u));
constexpr uint32_t kWritten = 200'000; // bytes written in each zone heap, so that its pages are resident
constexpr std::size_t kLargeBytes = kRegionCacheLargest + (std::size_t{1} << 20); // never cached

// The mappings that hold the process at its limit.
class Filler {
public:
    explicit Filler(std::size_t limit) { pages_.reserve(limit + 16u); }
    ~Filler()
    {
        for (void* page : pages_) {
            munmap(page, Page());
        }
    }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    // Maps pages until the system refuses one.
    void Fill()
    {
        while (pages_.size() < pages_.capacity()) {
            const int protection = pages_.size() % 2 == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
            void* page = mmap(nullptr, Page(), protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) {
                return;
            }
            pages_.push_back(page);
        }
    }

    static std::size_t Page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

private:
    std::vector<void*> pages_;
};

std::size_t MappingLimit()
{
    const long limit = FirstNumberIn("/proc/sys/vm/max_map_count");
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

// Resident pages of a region of `bytes` at `at`; -1 when it is not mapped.
int ResidentPages(const void* at, std::size_t bytes)
{
    unsigned char resident[512];
    const std::size_t pages = bytes / Filler::Page();
    if (pages > sizeof resident || mincore(const_cast<void*>(at), bytes, resident) != 0) {
        return -1;
    }
    int count = 0;
    for (std::size_t i = 0; i < pages; ++i) {
        count += resident[i] & 1;
    }
    return count;
}

// Zone heaps and large movable regions given back at the limit: errno stays as it was, a region
// whose unmapping is refused costs no memory, and zones and regions are still made from those
// regions while the limit holds. Exit code 0: all well; 1: a fault, named on standard error.
[[noreturn]] void GiveBackRegionsAtTheLimit(std::size_t limit)
{
    // Three chunks of zone heaps, their pages written.
    std::vector<PrivateHeap*> heaps;
    for (uint32_t i = 0; i < 3 * kPerChunk; ++i) {
        PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
        void* block = heap != nullptr ? PrivateHeapAllocate(heap, kWritten, false) : nullptr;
        if (block == nullptr) {
            std::_Exit(1);
        }
        std::memset(block, 0x5A, kWritten);
        heaps.push_back(heap);
    }
    // Three movable regions too large for their cache, mapped one below the other: the system
    // merges them into one mapping, whose middle one cannot be unmapped alone at the limit.
    Region large[3];
    for (Region& region : large) {
        if (!RegionTake(kLargeBytes, &region)) {
            std::_Exit(1);
        }
    }
    const bool largeAdjacent =
        large[1].base + large[1].capacity == large[0].base && large[2].base + large[2].capacity == large[1].base;
    std::vector<PrivateHeap*> remade;
    remade.reserve(3 * kPerChunk);

    // The first chunk's regions fill the region cache; the others go back from the middles of
    // their chunks first, so that most of them split a mapping.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kPerChunk; ++i) {
        order.push_back(i);
    }
    for (uint32_t parity : {1u, 0u}) {
        for (uint32_t i = kPerChunk; i < 3 * kPerChunk; ++i) {
            if (i % 2 == parity) {
                order.push_back(i);
            }
        }
    }

    const char* fault = nullptr;
    {
        Filler filler(limit);
        const std::size_t page = Filler::Page();
        auto* probe = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        filler.Fill();
        if (probe == MAP_FAILED || munmap(probe + page, page) == 0 || errno != ENOMEM) {
            std::fputs("the system refused no split of a mapping once the test held its limit", stderr);
            std::_Exit(1);
        }

        const PrivateHeapRegionStats before = PrivateHeapRegionStatistics();
        for (uint32_t i : order) {
            errno = EINTR; // nothing the destruction does may change it
            PrivateHeapDestroy(heaps[i]);
            if (errno != EINTR && fault == nullptr) {
                fault = "destroying a zone heap changed errno";
            }
        }
        const uint64_t unmapped = PrivateHeapRegionStatistics().unmapped - before.unmapped;
        const auto kept = static_cast<uint32_t>(2 * kPerChunk - unmapped);
        if (kept == 0 && fault == nullptr) {
            fault = "no unmapping of a zone's region was refused: the test provoked nothing";
        }
        for (uint32_t i = kPerChunk; i < 3 * kPerChunk; ++i) {
            if (ResidentPages(heaps[i], 256u * 1024u) > 1 && fault == nullptr) {
                fault = "a region that the system kept still holds its pages";
            }
        }
        // As many zone heaps again as were cached and kept, while the limit still holds.
        for (uint32_t i = 0; i < kPerChunk + kept && fault == nullptr; ++i) {
            PrivateHeap* heap = PrivateHeapCreate(0, kZoneMaximum);
            void* block = heap != nullptr ? PrivateHeapAllocate(heap, kWritten, true) : nullptr;
            if (block == nullptr || PrivateHeapCheck(heap) != 0) {
                fault = "no sound zone heap was made from the regions given back";
                break;
            }
            std::memset(block, 0xA5, kWritten);
            remade.push_back(heap);
        }

        if (largeAdjacent && fault == nullptr) {
            const uint64_t regionsUnmapped = RegionStatistics().unmapped;
            errno = EINTR;
            RegionGive(large[1]);
            if (errno != EINTR) {
                fault = "giving back a large movable region changed errno";
            } else if (RegionStatistics().unmapped != regionsUnmapped) {
                fault = "the unmapping of a merged mapping's middle was not refused: the test provoked nothing";
            } else if (!RegionTake(kLargeBytes, &large[1]) || large[1].base + large[1].capacity != large[0].base) {
                fault = "a large movable region that the system kept was not taken again";
            }
        }
    }
    for (PrivateHeap* heap : remade) {
        PrivateHeapDestroy(heap);
    }
    for (const Region& region : large) {
        RegionGive(region);
    }
    if (!largeAdjacent) {
        std::fputs("note: the large regions were not mapped one below the other; their part was not run\n", stderr);
    }
    if (fault != nullptr) {
        std::fputs(fault, stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(MappingLimit, RegionsGivenBackAtTheLimitKeepErrnoAndAreMadeAgain)
{
#if defined(MEMORY_TEST_TSAN)
    // Its runtime maps and unmaps memory of its own as it goes, and aborts when the system refuses.
    GTEST_SKIP() << "ThreadSanitizer's runtime cannot work at the system's limit on mappings";
#endif
    const std::size_t limit = MappingLimit();
    if (limit == 0 || limit > 1'000'000) {
        GTEST_SKIP() << "the system's limit on mappings (" << limit << ") is out of the test's reach";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GiveBackRegionsAtTheLimit(limit), ::testing::ExitedWithCode(0), "");
}

#endif // regions are mapped one by one where there are no chunks

} // namespace
