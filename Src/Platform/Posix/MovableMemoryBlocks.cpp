// Storage blocks of movable objects under the region threshold. Each class keeps, in one compact
// table, the head of its list of given back blocks and the part of its current span never handed
// out; a take pops the list or carves from the span, a give pushes. The table stays in the cache
// where headers spread over the spans would not, so a take or a give costs no miss of its own
// beyond the block itself. The one lock guards the table and the lists; spans are mapped outside it.
#include "Platform/Posix/MovableMemoryBlocks.h"

#include "Platform/Posix/ForkLocks.h"
#include "Platform/Posix/MovableMemoryRegions.h"

#include <atomic>
#include <bit>
#include <mutex>

namespace Memory::Platform::Posix {

namespace {

// Classes in units of kBlockAlignment: 1 to 8 units one class each, then four classes for each
// power of two, up to kLargestBlockBytes. (Four rather than eight: fewer classes leave fewer
// given back blocks idle in classes that the next requests do not ask for, which costs more memory
// than the larger rounding saves.)
constexpr uint32_t kLinearUnits = 8;
constexpr uint32_t UnitsOf(std::size_t bytes)
{
    return static_cast<uint32_t>((bytes + kBlockAlignment - 1) / kBlockAlignment);
}

constexpr uint32_t ClassOfUnits(uint32_t units)
{
    if (units <= kLinearUnits) {
        return units - 1u;
    }
    // 2^t < units <= 2^(t + 1), t >= 3; that range has four classes 2^(t - 2) units apart.
    const uint32_t t = static_cast<uint32_t>(std::bit_width(units - 1u)) - 1u;
    const uint32_t shift = t - 2u;
    return kLinearUnits + (shift - 1u) * 4u + (((units - 1u) >> shift) - 4u);
}

constexpr uint32_t CapacityUnitsOf(uint32_t index)
{
    if (index < kLinearUnits) {
        return index + 1u;
    }
    const uint32_t shift = (index - kLinearUnits) / 4u + 1u;
    return ((index - kLinearUnits) % 4u + 5u) << shift;
}

constexpr uint32_t kClassCount = ClassOfUnits(UnitsOf(kLargestBlockBytes)) + 1u;
static_assert(CapacityUnitsOf(kClassCount - 1u) * kBlockAlignment == kLargestBlockBytes);
static_assert(ClassOfUnits(9) == 8 && CapacityUnitsOf(8) == 10 && ClassOfUnits(17) == 12 && CapacityUnitsOf(12) == 20);
static_assert(CapacityUnitsOf(ClassOfUnits(512 / kBlockAlignment)) * kBlockAlignment == 512 &&
                  CapacityUnitsOf(ClassOfUnits(512 / kBlockAlignment + 1)) * kBlockAlignment % 64 == 0,
              "classes from 512 bytes on are multiples of 64 bytes");

struct FreeBlock {
    FreeBlock* next;
};

// Invariants under the lock: `free` lists exactly the given back blocks of the class, `freeCount`
// their number; the bytes from `cursor` to `end` of the class's current span were never handed out.
struct BlockClass {
    FreeBlock* free = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    uint64_t freeCount = 0;
};

struct Blocks {
    std::mutex lock;
    BlockClass classes[kClassCount];
};

Blocks& State()
{
    // Never destroyed: objects may be released by static destructors of other units.
    static Blocks* blocks = new Blocks;
    return *blocks;
}

std::atomic<uint64_t> gSpansMapped{0};

// Mappings are page-aligned and spans start with a block, so every block is aligned to the
// largest power of two that divides its class's capacity, up to the page size. Called without the
// lock, since a refusal first gives back the cache of released regions (MapFreshPages).
char* MapSpan()
{
    void* mapped = MapFreshPages(kBlockSpanBytes);
    if (mapped == nullptr) {
        return nullptr;
    }
    gSpansMapped.fetch_add(1, std::memory_order_relaxed);
    return static_cast<char*>(mapped);
}

// A block of class c, from its list or its span; null when both are used up.
void* Pop(BlockClass& c, std::size_t capacity)
{
    if (FreeBlock* block = c.free) {
        c.free = block->next;
        --c.freeCount;
        return block;
    }
    if (static_cast<std::size_t>(c.end - c.cursor) >= capacity) {
        char* block = c.cursor;
        c.cursor += capacity;
        return block;
    }
    return nullptr;
}

} // namespace

std::mutex& MovableBlocksLock() { return State().lock; }

std::size_t BlockClassCapacity(std::size_t bytes)
{
    return std::size_t{CapacityUnitsOf(ClassOfUnits(UnitsOf(bytes)))} * kBlockAlignment;
}

void* BlockTake(std::size_t bytes)
{
    const uint32_t index = ClassOfUnits(UnitsOf(bytes));
    const std::size_t capacity = std::size_t{CapacityUnitsOf(index)} * kBlockAlignment;
    Blocks& blocks = State();
    {
        std::lock_guard<std::mutex> guard(blocks.lock);
        if (void* block = Pop(blocks.classes[index], capacity)) {
            return block;
        }
    }
    char* span = MapSpan();
    if (span == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(blocks.lock);
    BlockClass& c = blocks.classes[index];
    // Another thread may have refilled the class meanwhile; the rest of its span is then left
    // unused (untouched pages cost no memory), as is the tail of a used-up span under one block.
    c.cursor = span;
    c.end = span + kBlockSpanBytes;
    return Pop(c, capacity);
}

void BlockGive(void* block, std::size_t capacity)
{
    if (block == nullptr) {
        return;
    }
    const uint32_t index = ClassOfUnits(UnitsOf(capacity));
    Blocks& blocks = State();
    std::lock_guard<std::mutex> guard(blocks.lock);
    BlockClass& c = blocks.classes[index];
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = c.free;
    c.free = freed;
    ++c.freeCount;
}

BlockStats BlockStatistics(std::size_t capacity)
{
    Blocks& blocks = State();
    std::lock_guard<std::mutex> guard(blocks.lock);
    return BlockStats{gSpansMapped.load(std::memory_order_relaxed),
                      blocks.classes[ClassOfUnits(UnitsOf(capacity))].freeCount};
}

} // namespace Memory::Platform::Posix
