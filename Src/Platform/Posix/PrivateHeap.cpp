// The private heap: one region per heap, its control structure at the start and the arena of
// blocks after it, managed as a two-level segregated fit (bitmaps over size classes, constant-time
// search, immediate coalescing). Regions of the standard zone size are carved from huge-page chunks
// and kept in a small cache; larger ones are mappings of their own.
#include "Platform/Posix/PrivateHeap.h"

#include "Platform/Posix/ForkLocks.h"
#include "Platform/Posix/KeptRegions.h"
#include "Platform/Posix/MovableMemoryRegions.h"
#include "Platform/Posix/ProcessThreads.h"
#include "Platform/Posix/RegionChunks.h"
#include "Platform/Posix/SanitizerTracking.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace Memory::Platform::Posix {

namespace {

// --- Layout constants ----------------------------------------------------------------------------

constexpr uint32_t kAlign = kHeapAlignment;
constexpr uint32_t kAlignShift = kAlign == 16 ? 4u : 3u;
constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kMinListedBytes = 16; // header plus the two 32-bit links of a free block
// A free block smaller than this (8 bytes, only with 8-byte alignment) is a fragment: it holds no
// links, sits on no list and is reclaimed when a neighbour is released or grows into it.
constexpr uint32_t kMinListedUnits = kMinListedBytes / kAlign;

// Size classes, in units of kAlign: below kLinearUnits one class per unit; above, each power of
// two is split into kSlCount classes.
constexpr uint32_t kSlShift = 3;
constexpr uint32_t kSlCount = 1u << kSlShift;
constexpr uint32_t kLinearUnits = kSlCount;
constexpr uint32_t kFlCount = 18;

// When the rounded-up search finds nothing, this many blocks of the request's own class are tried.
constexpr uint32_t kFallbackScan = 8;

constexpr uint32_t kHeapMagic = 0x50484541u;
constexpr uint32_t kStandardRegionBytes = 256u * 1024u;
constexpr uint32_t kRegionCacheSlots = 8;

// Block header, 8 bytes just before the payload:
//   bits  0-19  block size in units of kAlign, header included
//   bits 20-39  size of the physically previous block in units (0 only for the first block)
//   bits 40-61  slack: the block's capacity less the size last asked for, in bytes (live blocks;
//               0 in free ones)
//   bit  62     the physically previous block is free (never in a free block, as no two touch)
//   bit  63     live
// A release reads the previous block's header only when bit 62 says it must merge with it, so a
// block's release touches its own header and its successor's. Every change of a block between free
// and live writes its successor's header anyway (its prev field), and keeps bit 62 there.
// A free block keeps its links after the header: next and previous block of its class list, as
// 32-bit region offsets (0 = none). The head of a list has no previous block, and its prev link is
// not read: whether a block heads its list is told by the list's head, so taking the head leaves
// the next block's link alone (one store fewer, into a line that is seldom in the cache).
constexpr uint32_t kUnitBits = 20;
constexpr uint32_t kSlackBits = 22;
constexpr uint64_t kUnitMask = (uint64_t{1} << kUnitBits) - 1u;
constexpr uint32_t kPrevShift = 20;
constexpr uint32_t kSlackShift = 40;
constexpr uint64_t kPrevFreeBit = uint64_t{1} << 62;
constexpr uint64_t kLiveBit = uint64_t{1} << 63;

// A live block holds its request rounded up to the footprint (at least PrivateHeapFootprint(0)),
// more by a fragment too small to list that an in-place shrink left in it, and, when a resize
// moved it, the room given for growth: under an eighth of its units and one more, rounded up to a
// class boundary (under an eighth again), so under 17/64 of the largest block and two units.
constexpr uint32_t kRoundingSlack = PrivateHeapFootprint(0) - kHeaderBytes > kAlign - 1u
                                        ? PrivateHeapFootprint(0) - kHeaderBytes
                                        : kAlign - 1u;
constexpr uint32_t kMaxSlack = kRoundingSlack + (kMinListedUnits - 1u) * kAlign;
constexpr uint64_t kMaxMovedSlack = uint64_t{kHeapLargestMaximum} * 17u / 64u + uint64_t{kAlign} * 2u + kMaxSlack;

static_assert(kHeaderBytes + 2 * sizeof(uint32_t) == kMinListedBytes);
static_assert(kSlackShift + kSlackBits == 62, "the header packs into exactly 64 bits");
static_assert(kMaxMovedSlack < (uint64_t{1} << kSlackBits), "every slack fits its field");
static_assert(kHeapLargestMaximum / kAlign <= kUnitMask, "every block size fits a unit field");
static_assert(static_cast<uint32_t>(std::bit_width(kHeapLargestMaximum / kAlign)) - 1u - 2u < kFlCount,
              "the largest block has a first-level class");
static_assert(PrivateHeapFootprint(0) == 16 && PrivateHeapFootprint(100) == 112);
static_assert(PrivateHeapFootprint(1) <= 1 + (kAlign == 16 ? 24u : 16u));

#if defined(NDEBUG)
constexpr bool kDebugFill = false;
#else
constexpr bool kDebugFill = true;
#endif
constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;

// The hot paths are a handful of small steps; forcing them inline keeps an allocate/release pair
// to straight-line code without calls and register spills.
#define HOT_INLINE [[gnu::always_inline]] inline

// Fill patterns would hide from the checkers the bytes they must see as untouched, so they stay off
// while tracking is active.
HOT_INLINE bool DebugFill() { return kDebugFill && !TrackingActive(); }

} // namespace

// The control structure at the start of a heap's region. Offsets are from the region's start.
// Invariants (verified by PrivateHeapCheck):
//   the blocks tile [kArenaStart, arenaEnd); each block's prev field is its predecessor's size;
//   no two free blocks touch; usedBytes and liveBlocks sum the live blocks;
//   bit s of slBitmap[f] is set iff the list heads[f][s] is not empty, and heads[f][s] is read only
//   then (the heads of empty lists are left as they are, so creating a heap does not clear them);
//   bit f of flBitmap iff slBitmap[f] != 0;
//   the free block that ends the arena, if any, is the top block: top is its offset (arenaEnd
//   when the last block is live) and it sits on no list; every other free block of at least
//   kMinListedBytes is on the list of its size class, and every listed block but a head has the
//   block before it on the list as its prev link;
//   every byte in [highWater, arenaEnd) is zero and nothing at or above highWater is in use;
//   every page that holds a byte below highWater, if the mark reached it while the process had
//   threads, was first accessed by a write (see Touch); the pages of a cached region stay mapped,
//   so this holds for a heap made from one too;
//   unless listFigure is kNoFigure, it is the lists' part of the largest-placeable figure in units
//   (ListFigure), and figureFloor and figureCeiling are the lower boundaries of the highest class
//   with a listed block and of the class after it (all three 0 when no block is listed).
struct PrivateHeap {
    uint32_t magic;       // kHeapMagic while the heap lives
    uint32_t regionBytes; // length of the mapping that starts here
    uint32_t arenaEnd;    // offset just past the last byte a block may use
    uint32_t arenaBytes;  // arenaEnd - kArenaStart: the maximum rounded down to kAlign
    uint32_t usedBytes;   // bytes of live blocks, headers included
    uint32_t liveBlocks;  // number of live blocks
    uint32_t highWater;   // nothing at or above this offset was written since the region was mapped
    uint32_t top;         // offset of the free block that ends the arena, or arenaEnd
    // The lists' part of the largest-placeable figure, kept across the changes that cannot alter it
    // or that alter it in a way known without a block read, and the bounds of the class it
    // depends on.
    uint32_t listFigure;
    uint32_t figureFloor;
    uint32_t figureCeiling;
    uint32_t flBitmap;
    uint8_t slBitmap[kFlCount];
    uint32_t heads[kFlCount][kSlCount];
};

namespace {

// First block header: placed so that payloads (header + 8) are kAlign-aligned.
constexpr uint32_t kArenaStart =
    static_cast<uint32_t>((sizeof(PrivateHeap) + kHeaderBytes + kAlign - 1) & ~std::size_t{kAlign - 1}) - kHeaderBytes;
static_assert((kArenaStart + kHeaderBytes) % kAlign == 0);
static_assert(kArenaStart + 261'376u <= kStandardRegionBytes,
              "a zone-sized heap and its bookkeeping fill one standard region");

// A header as a structure, for the walker and the rarely taken paths. The hot paths work on the
// packed word directly through the accessors below, so that a field is extracted only where used.
struct Header {
    uint32_t units;
    uint32_t prevUnits;
    uint32_t slack;
    bool followsFree;
    bool live;
};

struct Links {
    uint32_t next;
    uint32_t prev;
};

char* Base(PrivateHeap* heap) { return reinterpret_cast<char*>(heap); }
const char* Base(const PrivateHeap* heap) { return reinterpret_cast<const char*>(heap); }

constexpr uint32_t kUnitMask32 = static_cast<uint32_t>(kUnitMask);
constexpr uint32_t kSlackMask32 = (1u << kSlackBits) - 1u;

HOT_INLINE uint32_t UnitsOf(uint64_t word) { return static_cast<uint32_t>(word) & kUnitMask32; }
HOT_INLINE uint32_t PrevUnitsOf(uint64_t word) { return static_cast<uint32_t>(word >> kPrevShift) & kUnitMask32; }
HOT_INLINE uint32_t SlackOf(uint64_t word) { return static_cast<uint32_t>(word >> kSlackShift) & kSlackMask32; }
// A live block's requested size (its slack is never more than its capacity).
HOT_INLINE uint32_t RequestedOf(uint64_t word) { return UnitsOf(word) * kAlign - kHeaderBytes - SlackOf(word); }
HOT_INLINE bool IsLive(uint64_t word) { return (word & kLiveBit) != 0; }
HOT_INLINE bool FollowsFree(uint64_t word) { return (word & kPrevFreeBit) != 0; }
HOT_INLINE uint64_t FreeWord(uint32_t units, uint32_t prevUnits)
{
    return uint64_t{units} | (uint64_t{prevUnits} << kPrevShift);
}
// `prevFree` is kPrevFreeBit or 0. The block's capacity holds `requested`, with at most
// kMaxMovedSlack to spare.
HOT_INLINE uint64_t LiveWord(uint32_t units, uint32_t prevUnits, uint32_t requested, uint64_t prevFree)
{
    const uint32_t slack = units * kAlign - kHeaderBytes - requested;
    return FreeWord(units, prevUnits) | (uint64_t{slack} << kSlackShift) | prevFree | kLiveBit;
}

Header Unpack(uint64_t word)
{
    return Header{UnitsOf(word), PrevUnitsOf(word), SlackOf(word), FollowsFree(word), IsLive(word)};
}

// Every read and write of bookkeeping inside the arena goes through these, which open the 8-byte
// granule to the memory checker for the access only. Writes do not move the high-water mark: only a
// new block's end and a split-off rest can reach past it, and those places move it themselves.
HOT_INLINE uint64_t LoadWord(const PrivateHeap* heap, uint32_t offset)
{
    const char* at = Base(heap) + offset;
    uint64_t word;
    TrackBookkeeping(at, sizeof word, [&] { std::memcpy(&word, at, sizeof word); });
    return word;
}

HOT_INLINE void StoreWord(PrivateHeap* heap, uint32_t offset, uint64_t word)
{
    char* at = Base(heap) + offset;
    TrackBookkeeping(at, sizeof word, [&] { std::memcpy(at, &word, sizeof word); });
}

// Writes one 32-bit half of the 8-byte granule at `offset` (half 0 at the lower address). The
// whole granule is opened to ASan, which cannot describe a granule open only in its upper half.
HOT_INLINE void StoreHalf(PrivateHeap* heap, uint32_t offset, uint32_t half, uint32_t value)
{
    char* at = Base(heap) + offset;
    TrackBookkeeping(at, sizeof(uint64_t), [&] { std::memcpy(at + half * sizeof value, &value, sizeof value); });
}

// Reads a header word at an offset that a caller's pointer or a damaged chain produced. Under ASan
// a granule that callers may touch is user data, never a header, and is not read (so that its
// shadow is not disturbed).
HOT_INLINE bool LoadWordChecked(const PrivateHeap* heap, uint32_t offset, uint64_t& word)
{
    if (TrackCallerMayTouch(Base(heap) + offset)) {
        return false;
    }
    word = LoadWord(heap, offset);
    return true;
}

bool LoadHeaderChecked(const PrivateHeap* heap, uint32_t offset, Header& header)
{
    uint64_t word = 0;
    if (!LoadWordChecked(heap, offset, word)) {
        return false;
    }
    header = Unpack(word);
    return true;
}

// A free block's links sit in the granule after its header: next in the lower half, prev in the
// upper one.
HOT_INLINE Links LoadLinks(const PrivateHeap* heap, uint32_t offset)
{
    const uint64_t word = LoadWord(heap, offset + kHeaderBytes);
    return Links{static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
}

HOT_INLINE void StoreLinks(PrivateHeap* heap, uint32_t offset, const Links& links)
{
    StoreWord(heap, offset + kHeaderBytes, uint64_t{links.next} | (uint64_t{links.prev} << 32));
}

HOT_INLINE void StoreNextLink(PrivateHeap* heap, uint32_t offset, uint32_t next)
{
    StoreHalf(heap, offset + kHeaderBytes, 0, next);
}
HOT_INLINE void StorePrevLink(PrivateHeap* heap, uint32_t offset, uint32_t prev)
{
    StoreHalf(heap, offset + kHeaderBytes, 1, prev);
}

// While the process has threads, the first access to each page of the arena is a write, made when
// the high-water mark first reaches the page. A caller may read a zero-filled block before it
// writes it; had its read been the page's first access, the system would have mapped its shared
// zero page there, and the first write (a later block's header, or the clearing of a reused block)
// would then have had to replace that mapping and flush it from every CPU running a thread of the
// process. With one thread there is no other CPU to flush, and a page that is only ever read costs
// no memory as the zero page, so the pages are then left to their first access. One zero stored
// per page keeps every byte above the mark zero. The step is the smallest page size there is, so
// it reaches every page whatever the system's page size.
constexpr uint32_t kFirstWriteStep = 4096;

[[gnu::noinline]] void WriteFreshPages(PrivateHeap* heap, uint32_t from, uint32_t end)
{
    if (!ProcessHasThreads()) {
        return;
    }
    // The mark may pass the arena's end by a fragment's header (8-byte units): the pages end there.
    const uint32_t limit = end < heap->arenaEnd ? end : heap->arenaEnd;
    for (uint32_t at = from; at < limit; at += kFirstWriteStep) {
        // The whole 8-byte granule is opened, as for every bookkeeping access.
        TrackBookkeeping(Base(heap) + at, sizeof(uint64_t),
                         [&] { *(static_cast<volatile char*>(Base(heap)) + at) = 0; });
    }
}

// Moves the high-water mark up to `end`, writing first to the pages it reaches (see above).
HOT_INLINE void Touch(PrivateHeap* heap, uint32_t end)
{
    const uint32_t mark = heap->highWater;
    if (end > mark) {
        const uint32_t firstFresh = (mark + kFirstWriteStep - 1u) & ~(kFirstWriteStep - 1u);
        if (end > firstFresh) {
            WriteFreshPages(heap, firstFresh, end);
        }
        heap->highWater = end;
    }
}

HOT_INLINE uint32_t UnitsFor(uint32_t size) { return PrivateHeapFootprint(size) >> kAlignShift; }

// --- Size classes -------------------------------------------------------------------------------

struct SizeClass {
    uint32_t fl;
    uint32_t sl;
};

HOT_INLINE SizeClass ClassOf(uint32_t units)
{
    if (units < kLinearUnits) {
        return SizeClass{0, units};
    }
    const uint32_t top = static_cast<uint32_t>(std::bit_width(units)) - 1u;
    return SizeClass{top - 2u, (units >> (top - kSlShift)) & (kSlCount - 1u)};
}

// The smallest class boundary at or above `units`: every block of that class is large enough.
HOT_INLINE uint32_t RoundUpToClass(uint32_t units)
{
    if (units < kLinearUnits) {
        return units;
    }
    const uint32_t step = 1u << (static_cast<uint32_t>(std::bit_width(units)) - 1u - kSlShift);
    return (units + step - 1u) & ~(step - 1u);
}

// A class's place in the order of all classes.
constexpr std::size_t ClassIndex(uint32_t fl, uint32_t sl) { return std::size_t{fl} * kSlCount + sl; }

// The lower boundary, in units, of every class in order, and one past the last: the entry after a
// class is the boundary of the next one, where its blocks end.
struct ClassBoundaries {
    uint32_t units[ClassIndex(kFlCount, 0) + 1];
};

constexpr ClassBoundaries MakeClassBoundaries()
{
    ClassBoundaries table{};
    for (uint32_t fl = 0; fl < kFlCount; ++fl) {
        for (uint32_t sl = 0; sl < kSlCount; ++sl) {
            table.units[ClassIndex(fl, sl)] = fl == 0 ? sl : (kSlCount + sl) << (fl - 1u);
        }
    }
    table.units[ClassIndex(kFlCount, 0)] = kSlCount << (kFlCount - 1u);
    return table;
}

constexpr ClassBoundaries kClassBoundaries = MakeClassBoundaries();
static_assert(kClassBoundaries.units[ClassIndex(1, 0)] == kLinearUnits &&
              kClassBoundaries.units[ClassIndex(1, 1)] == kLinearUnits + 1 &&
              kClassBoundaries.units[ClassIndex(2, 0)] == 2 * kLinearUnits &&
              kClassBoundaries.units[ClassIndex(3, 1)] == 4 * kLinearUnits + 4);

// --- The kept largest-placeable figure -------------------------------------------------------------

// The figure in units is the larger of the top's size and the lists' part: the lower boundary of
// the highest class with a listed block and the largest of the first kFallbackScan blocks of that
// class's list (ListFigure), 0 when no block is listed. Only the lists at or above that class enter
// the lists' part, so every other change leaves it as it is; the changes below keep it exact where
// that needs no block read, and drop it (kNoFigure) otherwise, to be worked out again when next
// asked. The top's size is read afresh at every question.
constexpr uint32_t kNoFigure = UINT32_MAX;

// A block of `units` units joins the list of class `c`.
HOT_INLINE void NoteListed(PrivateHeap* heap, uint32_t units, const SizeClass& c)
{
    if (units < heap->figureFloor) {
        return; // below the highest class: nothing the figure depends on moves
    }
    if (units < heap->figureCeiling || heap->listFigure == kNoFigure) {
        heap->listFigure = kNoFigure; // a new head of that class: its first blocks change
        return;
    }
    // Above it: the block's class becomes the highest, its list holding this block alone, so the
    // lists' part is that block's size (at least its class's boundary).
    heap->figureFloor = kClassBoundaries.units[ClassIndex(c.fl, c.sl)];
    heap->figureCeiling = kClassBoundaries.units[ClassIndex(c.fl, c.sl) + 1u];
    heap->listFigure = units;
}

// A block of `units` units leaves a list. At or above the floor it is of the highest class, whose
// first blocks, or which itself, may change: the figure and its bounds are worked out again.
HOT_INLINE void NoteUnlisted(PrivateHeap* heap, uint32_t units)
{
    if (units >= heap->figureFloor) {
        heap->listFigure = kNoFigure;
    }
}

// --- Free lists ---------------------------------------------------------------------------------

// Puts a free block of at least kMinListedUnits units, not the top, at the head of its list.
HOT_INLINE void ListInsert(PrivateHeap* heap, uint32_t offset, uint32_t units)
{
    const SizeClass c = ClassOf(units);
    NoteListed(heap, units, c);
    const uint32_t head = ((uint32_t{heap->slBitmap[c.fl]} >> c.sl) & 1u) != 0 ? heap->heads[c.fl][c.sl] : 0u;
    StoreLinks(heap, offset, Links{head, 0});
    if (head != 0) {
        StorePrevLink(heap, head, offset);
    }
    heap->heads[c.fl][c.sl] = offset;
    heap->slBitmap[c.fl] = static_cast<uint8_t>(heap->slBitmap[c.fl] | (1u << c.sl));
    heap->flBitmap |= 1u << c.fl;
}

// Clears the bitmap bits of a class whose list just became empty.
HOT_INLINE void MarkEmpty(PrivateHeap* heap, const SizeClass& c)
{
    const uint32_t slMap = heap->slBitmap[c.fl] & ~(1u << c.sl);
    heap->slBitmap[c.fl] = static_cast<uint8_t>(slMap);
    if (slMap == 0) {
        heap->flBitmap &= ~(1u << c.fl);
    }
}

// Takes a listed free block off its list (which is therefore not empty, so its head is current).
HOT_INLINE void ListRemove(PrivateHeap* heap, uint32_t offset, uint32_t units)
{
    NoteUnlisted(heap, units);
    const Links links = LoadLinks(heap, offset);
    const SizeClass c = ClassOf(units);
    if (heap->heads[c.fl][c.sl] == offset) {
        heap->heads[c.fl][c.sl] = links.next; // the new head's prev link goes unread
        if (links.next == 0) {
            MarkEmpty(heap, c);
        }
        return;
    }
    StoreNextLink(heap, links.prev, links.next);
    if (links.next != 0) {
        StorePrevLink(heap, links.next, links.prev);
    }
}

// The top block is kept apart from the lists: allocations carve it and releases beside it merge
// into it without any list work, which is the common case while a heap fills. Fragments (smaller
// than kMinListedUnits) sit on no list.
HOT_INLINE void InsertFree(PrivateHeap* heap, uint32_t offset, uint32_t units)
{
    if (offset + units * kAlign == heap->arenaEnd) {
        heap->top = offset;
    } else if (units >= kMinListedUnits) {
        ListInsert(heap, offset, units);
    }
}

HOT_INLINE void RemoveFree(PrivateHeap* heap, uint32_t offset, uint32_t units)
{
    if (offset == heap->top) {
        heap->top = heap->arenaEnd;
    } else if (units >= kMinListedUnits) {
        ListRemove(heap, offset, units);
    }
}

// Sets the prev field of the block at `offset`, which must lie inside the arena, and marks its
// predecessor free: every caller has just made a free block of `prevUnits` end there.
HOT_INLINE void SetPrevUnitsAt(PrivateHeap* heap, uint32_t offset, uint32_t prevUnits)
{
    const uint64_t word = LoadWord(heap, offset) & ~(kUnitMask << kPrevShift);
    StoreWord(heap, offset, word | (uint64_t{prevUnits} << kPrevShift) | kPrevFreeBit);
}

HOT_INLINE void SetPrevUnits(PrivateHeap* heap, uint32_t offset, uint32_t prevUnits)
{
    if (offset < heap->arenaEnd) {
        SetPrevUnitsAt(heap, offset, prevUnits);
    }
}

// A free block taken off its list: its offset (0 = none) and header word.
struct Span {
    uint32_t offset;
    uint64_t word;
};

// Nothing above the class boundary and the top too small: a block of the request's own class may
// still be large enough. Only reached when the heap is nearly full, and bounded, so the cost stays
// constant.
HOT_INLINE Span TakeFreeOfOwnClass(PrivateHeap* heap, uint32_t units)
{
    const SizeClass own = ClassOf(units);
    if (own.fl >= kFlCount) {
        return Span{0, 0};
    }
    uint32_t offset = ((uint32_t{heap->slBitmap[own.fl]} >> own.sl) & 1u) != 0 ? heap->heads[own.fl][own.sl] : 0u;
    for (uint32_t tried = 0; offset != 0 && tried < kFallbackScan; ++tried) {
        const uint64_t word = LoadWord(heap, offset);
        if (UnitsOf(word) >= units) {
            ListRemove(heap, offset, UnitsOf(word));
            return Span{offset, word};
        }
        offset = LoadLinks(heap, offset).next;
    }
    return Span{0, 0};
}

// Takes off its list a free block of at least `units` units; offset 0 when none is found. Good
// fit: the search starts at the class boundary above the request so that the first block found
// fits; the top block is used only when no list has one, so that it stays large. The scan of the
// request's own class is left to the caller.
HOT_INLINE Span TakeFree(PrivateHeap* heap, uint32_t units)
{
    const SizeClass want = ClassOf(RoundUpToClass(units));
    if (want.fl < kFlCount) [[likely]] {
        uint32_t fl = want.fl;
        uint32_t slMap = heap->slBitmap[fl] & (~0u << want.sl);
        if (slMap == 0) {
            const uint32_t flMap = heap->flBitmap & (~0u << (fl + 1u));
            if (flMap != 0) {
                fl = static_cast<uint32_t>(std::countr_zero(flMap));
                slMap = heap->slBitmap[fl];
            }
        }
        if (slMap != 0) {
            // The head of a list: no predecessor, and never the top block.
            const uint32_t sl = static_cast<uint32_t>(std::countr_zero(slMap));
            const uint32_t offset = heap->heads[fl][sl];
            const uint64_t word = LoadWord(heap, offset);
            NoteUnlisted(heap, UnitsOf(word));
            const uint32_t next = LoadLinks(heap, offset).next;
            heap->heads[fl][sl] = next; // its prev link goes unread while it heads the list
            if (next == 0) {
                MarkEmpty(heap, SizeClass{fl, sl});
            }
            return Span{offset, word};
        }
    }
    // The top's size is its distance to the arena's end, 0 when there is no top block.
    const uint32_t top = heap->top;
    if ((heap->arenaEnd - top) >> kAlignShift >= units) {
        heap->top = heap->arenaEnd;
        return Span{top, LoadWord(heap, top)};
    }
    return Span{0, 0};
}

// Makes the span [offset, offset + total units), already off every list and whose successor's prev
// field already reads `total`, a live block of `units` units; the rest becomes a free block (a
// fragment when it is one 8-byte unit). The successor is live or the arena's end, so the rest
// needs no merging. `prevFree` (kPrevFreeBit or 0) tells whether the span's predecessor is free.
// Moves the high-water mark over the block and the rest's bookkeeping.
HOT_INLINE void Carve(PrivateHeap* heap, uint32_t offset, uint32_t prevUnits, uint64_t prevFree, uint32_t total,
                      uint32_t units, uint32_t requested)
{
    const uint32_t rest = total - units;
    const uint32_t restOffset = offset + units * kAlign;
    if (rest != 0) {
        Touch(heap, restOffset + kMinListedBytes); // its header, and its links if it gets listed
        StoreWord(heap, restOffset, FreeWord(rest, units));
        const uint32_t restEnd = restOffset + rest * kAlign;
        if (restEnd == heap->arenaEnd) {
            heap->top = restOffset;
        } else {
            SetPrevUnitsAt(heap, restEnd, rest);
            if (rest >= kMinListedUnits) {
                ListInsert(heap, restOffset, rest);
            }
        }
    } else {
        Touch(heap, restOffset);
        if (restOffset != heap->arenaEnd) {
            // The live successor now follows a live block.
            StoreWord(heap, restOffset, LoadWord(heap, restOffset) & ~kPrevFreeBit);
        }
    }
    StoreWord(heap, offset, LiveWord(units, prevUnits, requested, prevFree));
}

// Turns a span taken off the lists into a live block of `units` units for `size` bytes. `cleanFrom`
// is the high-water mark from before the span was taken: bytes at or above it are still zero. With
// zero fill and `toClear` given, the bytes below it are counted there instead of zeroed.
HOT_INLINE void* Hand(PrivateHeap* heap, Span span, uint32_t units, uint32_t size, bool zeroFill, uint32_t cleanFrom,
                      uint32_t* toClear)
{
    // A free span follows a live block (or none).
    Carve(heap, span.offset, PrevUnitsOf(span.word), 0, UnitsOf(span.word), units, size);
    heap->usedBytes += units * kAlign;
    heap->liveBlocks += 1;

    const uint32_t payload = span.offset + kHeaderBytes;
    char* block = Base(heap) + payload;
    if (zeroFill) {
        const uint32_t dirty = cleanFrom > payload ? (cleanFrom - payload < size ? cleanFrom - payload : size) : 0u;
        // The bytes below `dirty` count as written only once they are zeroed, here or by the caller.
        TrackBlockAllocated(heap, block, size, dirty);
        if (toClear != nullptr) {
            *toClear = dirty;
        } else if (dirty != 0) {
            // memset returns the block: a tail call, with nothing to keep across it.
            return std::memset(block, 0, dirty);
        }
    } else {
        TrackBlockAllocated(heap, block, size, size);
        if (DebugFill()) {
            std::memset(block, kFreshFill, size);
        }
    }
    return block;
}

// The allocation that the lists and the top could not serve. Out of line, so that the common path
// keeps no registers for it.
[[gnu::noinline, gnu::cold]] void* AllocateFromOwnClass(PrivateHeap* heap, uint32_t units, uint32_t size, bool zeroFill,
                                                        uint32_t* toClear)
{
    const uint32_t cleanFrom = heap->highWater;
    const Span span = TakeFreeOfOwnClass(heap, units);
    return span.offset == 0 ? nullptr : Hand(heap, span, units, size, zeroFill, cleanFrom, toClear);
}

// A live block of `units` units for a request of `size` bytes, or null (see Hand for `toClear`,
// which is left alone on failure).
HOT_INLINE void* AllocateUnits(PrivateHeap* heap, uint32_t units, uint32_t size, bool zeroFill,
                               uint32_t* toClear = nullptr)
{
    const uint32_t cleanFrom = heap->highWater;
    const Span span = TakeFree(heap, units);
    if (span.offset == 0) [[unlikely]] {
        return AllocateFromOwnClass(heap, units, size, zeroFill, toClear);
    }
    return Hand(heap, span, units, size, zeroFill, cleanFrom, toClear);
}

// A live block with its physical neighbours' header words as they stand. A missing neighbour (at
// either end of the arena), and a live predecessor, whose header is left unread, read as a live
// block of 0 units, so that nothing merges with them.
struct Located {
    uint32_t offset;
    uint64_t self;
    uint64_t next;
    uint64_t prev;
};

constexpr uint64_t kNoNeighbour = kLiveBit;

HOT_INLINE Located LocateKnown(const PrivateHeap* heap, uint32_t offset)
{
    Located at{offset, LoadWord(heap, offset), kNoNeighbour, kNoNeighbour};
    const uint32_t nextOffset = offset + UnitsOf(at.self) * kAlign;
    if (nextOffset < heap->arenaEnd) {
        at.next = LoadWord(heap, nextOffset);
    }
    if (FollowsFree(at.self)) {
        at.prev = LoadWord(heap, offset - PrevUnitsOf(at.self) * kAlign);
    }
    return at;
}

// Releases a live block and merges it with its free neighbours.
HOT_INLINE void ReleaseAt(PrivateHeap* heap, const Located& at)
{
    uint32_t units = UnitsOf(at.self);
    uint32_t prevUnits = PrevUnitsOf(at.self);
    heap->usedBytes -= units * kAlign;
    heap->liveBlocks -= 1;

    char* payload = Base(heap) + at.offset + kHeaderBytes;
    const uint32_t capacity = units * kAlign - kHeaderBytes;
    if (DebugFill()) {
        std::memset(payload, kFreedFill, capacity);
    }
    TrackBlockReleased(heap, payload, capacity);

    if (!IsLive(at.next)) {
        RemoveFree(heap, at.offset + units * kAlign, UnitsOf(at.next));
        units += UnitsOf(at.next);
    }
    uint32_t start = at.offset;
    if (!IsLive(at.prev)) {
        start -= prevUnits * kAlign;
        RemoveFree(heap, start, UnitsOf(at.prev));
        StoreWord(heap, at.offset, 0); // the absorbed header must no longer read as a live block
        units += UnitsOf(at.prev);
        prevUnits = PrevUnitsOf(at.prev);
    }
    StoreWord(heap, start, FreeWord(units, prevUnits));
    const uint32_t end = start + units * kAlign;
    if (end == heap->arenaEnd) {
        heap->top = start;
    } else {
        // The successor is live: both free neighbours were merged.
        SetPrevUnitsAt(heap, end, units);
        if (units >= kMinListedUnits) {
            ListInsert(heap, start, units);
        }
    }
}

// Takes a released block's bytes off the counters and out of the caller's reach.
HOT_INLINE void Unhand(PrivateHeap* heap, const Located& at)
{
    const uint32_t capacity = UnitsOf(at.self) * kAlign - kHeaderBytes;
    heap->usedBytes -= UnitsOf(at.self) * kAlign;
    heap->liveBlocks -= 1;
    char* payload = Base(heap) + at.offset + kHeaderBytes;
    if (DebugFill()) {
        std::memset(payload, kFreedFill, capacity);
    }
    TrackBlockReleased(heap, payload, capacity);
}

// The release of a block whose neighbours are both live (or absent): nothing to merge.
HOT_INLINE void ReleaseBeforeLive(PrivateHeap* heap, const Located& at)
{
    Unhand(heap, at);
    const uint32_t units = UnitsOf(at.self);
    StoreWord(heap, at.offset, FreeWord(units, PrevUnitsOf(at.self)));
    const uint32_t end = at.offset + units * kAlign;
    if (end == heap->arenaEnd) {
        heap->top = at.offset;
        return;
    }
    StoreWord(heap, end, at.next | kPrevFreeBit); // read by FindLiveBlock, so in the cache
    if (units >= kMinListedUnits) {
        ListInsert(heap, at.offset, units);
    }
}

// The release of a block with a live predecessor whose successor is the top block: the block
// becomes the top, with no list work.
HOT_INLINE void ReleaseBeforeTop(PrivateHeap* heap, const Located& at)
{
    Unhand(heap, at);
    StoreWord(heap, at.offset, FreeWord(UnitsOf(at.self) + UnitsOf(at.next), PrevUnitsOf(at.self)));
    heap->top = at.offset;
}

// The release of a block with a free neighbour. Out of line so that the release between live
// neighbours keeps few registers.
// The block comes as scalars, which travel in registers.
[[gnu::noinline]] bool ReleaseMerging(PrivateHeap* heap, uint32_t offset, uint64_t self, uint64_t next, uint64_t prev)
{
    ReleaseAt(heap, Located{offset, self, next, prev});
    return true;
}

// Releases a located live block by the cheapest path its neighbours allow.
HOT_INLINE bool ReleaseLocated(PrivateHeap* heap, const Located& at)
{
    if (IsLive(at.prev)) [[likely]] {
        if (IsLive(at.next)) {
            ReleaseBeforeLive(heap, at);
            return true;
        }
        if (at.offset + UnitsOf(at.self) * kAlign == heap->top) {
            ReleaseBeforeTop(heap, at);
            return true;
        }
    }
    return ReleaseMerging(heap, at.offset, at.self, at.next, at.prev);
}

// Finds the live block whose payload is `block`. Checks everything a stray pointer could get
// wrong: range, alignment, live bit, sizes, and both neighbours' agreement with its header.
HOT_INLINE bool FindLiveBlock(const PrivateHeap* heap, const void* block, Located& at)
{
    // Range and alignment in one comparison: rotating the distance from the first payload moves
    // any misaligned low bits to the top, far above the arena's size in units.
    const uintptr_t delta =
        reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(heap) - (kArenaStart + kHeaderBytes);
    if (std::rotr(delta, static_cast<int>(kAlignShift)) >= heap->arenaBytes >> kAlignShift) [[unlikely]] {
        return false;
    }
    at.offset = static_cast<uint32_t>(delta) + kArenaStart;
    if (!LoadWordChecked(heap, at.offset, at.self) || !IsLive(at.self)) [[unlikely]] {
        return false;
    }
    // The slack is within the capacity, so the block has at least one unit, and the block ends in
    // the arena.
    const uint32_t bytes = UnitsOf(at.self) * kAlign;
    const uint32_t end = at.offset + bytes;
    if (SlackOf(at.self) + kHeaderBytes > bytes || end > heap->arenaEnd) [[unlikely]] {
        return false;
    }
    // The successor's prev field reads this block's size, and its bit 62 says it follows a live one.
    at.next = kNoNeighbour;
    if (end < heap->arenaEnd) [[likely]] {
        constexpr uint64_t kAgreement = (kUnitMask << kPrevShift) | kPrevFreeBit;
        if (!LoadWordChecked(heap, end, at.next) ||
            ((at.next ^ (uint64_t{UnitsOf(at.self)} << kPrevShift)) & kAgreement) != 0) [[unlikely]] {
            return false;
        }
    }
    // The predecessor ends where this block starts; its header is read only when it is free, to
    // be merged, and must then agree.
    at.prev = kNoNeighbour;
    const uint32_t prevBytes = PrevUnitsOf(at.self) * kAlign;
    if (prevBytes == 0) [[unlikely]] {
        return at.offset == kArenaStart && !FollowsFree(at.self);
    }
    if (prevBytes > at.offset - kArenaStart) [[unlikely]] {
        return false;
    }
    if (!FollowsFree(at.self)) [[likely]] {
        return true;
    }
    return LoadWordChecked(heap, at.offset - prevBytes, at.prev) && !IsLive(at.prev) &&
           UnitsOf(at.prev) == PrevUnitsOf(at.self);
}

// --- Regions ------------------------------------------------------------------------------------

// Regions of the standard size that heaps gave back, kept for the next heaps, last in first out:
// a small cache that any thread may use under its lock, and in front of it one hot region that only
// the serialised pair (PrivateHeapCreateSerialised, PrivateHeapDestroySerialised) touches, with no
// lock and no atomic operation, since its callers never make two of those calls at once.
// Behind it, the regions of any size that the system would not take back (KeptRegions.h), under
// the same lock.
struct RegionCache {
    std::mutex lock;
    void* slots[kRegionCacheSlots];
    uint32_t count;
    KeptRegions kept;
};

constinit RegionCache gRegionCache{};
constinit void* gHotRegion = nullptr; // the serialised callers' region, or null
std::atomic<uint64_t> gRegionsMapped{0};
std::atomic<uint64_t> gRegionsReused{0};    // written under the cache's lock
std::atomic<uint64_t> gHotRegionsReused{0}; // written by the serialised callers only
std::atomic<uint64_t> gRegionsUnmapped{0};

// One writer at a time (the cache's lock or the serialised callers' own), readers anywhere: a
// relaxed load and store, with no locked instruction.
void CountByTheOnlyWriter(std::atomic<uint64_t>& counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1u, std::memory_order_relaxed);
}

uint32_t PageBytes()
{
    static const uint32_t bytes = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// Regions of the standard size, the zones', are carved from huge-page chunks (RegionChunks.h);
// larger ones are mapped one by one.
static_assert(kRegionChunkBytes % kStandardRegionBytes == 0, "standard regions tile a chunk");

// A region of `bytes` that the system would not take back, or null.
[[gnu::noinline]] void* ReuseKeptRegion(uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(gRegionCache.lock);
    void* region = TakeKeptRegion(gRegionCache.kept, bytes);
    if (region != nullptr) {
        CountByTheOnlyWriter(gRegionsReused);
    }
    return region;
}

void* MapRegion(uint32_t bytes)
{
    if (gRegionCache.kept.count.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        if (void* region = ReuseKeptRegion(bytes)) {
            return region;
        }
    }
    const int callerErrno = errno;
    void* region = bytes == kStandardRegionBytes ? CarveRegion(bytes) : MapRegionAlone(bytes);
    // Refused: the released large regions that the movable-memory cache keeps may hold the address
    // space (or the locked pages) it lacks, so they go back and the system is asked once more.
    if (region == nullptr && RegionCacheFlush()) {
        region = bytes == kStandardRegionBytes ? CarveRegion(bytes) : MapRegionAlone(bytes);
        if (region != nullptr) {
            errno = callerErrno;
        }
    }
    if (region == nullptr) {
        return nullptr;
    }
    gRegionsMapped.fetch_add(1, std::memory_order_relaxed);
    return region;
}

void UnmapRegion(void* region, uint32_t bytes)
{
    TrackUnpoison(region, bytes); // the system may hand these addresses to someone else
    if (bytes == kStandardRegionBytes ? ReturnCarvedRegion(region, bytes) : UnmapKeepingErrno(region, bytes)) {
        gRegionsUnmapped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> guard(gRegionCache.lock);
    KeepRegion(gRegionCache.kept, region, bytes);
}

void* TakeCachedRegion()
{
    std::lock_guard<std::mutex> guard(gRegionCache.lock);
    if (gRegionCache.count == 0) {
        return nullptr;
    }
    CountByTheOnlyWriter(gRegionsReused);
    return gRegionCache.slots[--gRegionCache.count];
}

bool PutCachedRegion(void* region)
{
    std::lock_guard<std::mutex> guard(gRegionCache.lock);
    if (gRegionCache.count == kRegionCacheSlots) {
        return false;
    }
    gRegionCache.slots[gRegionCache.count++] = region;
    return true;
}

// The bytes a heap of `maximum` needs, its control structure included; 0 when the maximum is out
// of range.
uint32_t RegionNeed(uint32_t maximum)
{
    const uint32_t arenaBytes = maximum & ~(kAlign - 1u);
    if (arenaBytes < kMinListedBytes || maximum > kHeapLargestMaximum) {
        return 0;
    }
    return kArenaStart + arenaBytes;
}

// The control structure of a heap with `arenaBytes` of arena in `region`, of `regionBytes`, whose
// bytes at and above `dirtyEnd` are zero: every field but the list heads (read only under a set
// bitmap bit) cleared, and the region's figures and the high-water mark set. Lists and top are the
// caller's to lay out.
HOT_INLINE PrivateHeap* InitialiseControl(void* region, uint32_t regionBytes, uint32_t arenaBytes, uint32_t dirtyEnd)
{
    auto* heap = static_cast<PrivateHeap*>(region);
    std::memset(heap, 0, offsetof(PrivateHeap, heads));
    heap->magic = kHeapMagic;
    heap->regionBytes = regionBytes;
    heap->arenaEnd = kArenaStart + arenaBytes;
    heap->arenaBytes = arenaBytes;
    heap->highWater = dirtyEnd > kArenaStart ? dirtyEnd : kArenaStart;
    return heap;
}

// Makes a heap of `maximum` bytes (within range) in `region`, of `regionBytes`, whose bytes at and
// above `dirtyEnd` are zero and closed to the memory checkers, and those below it (a reused
// region's) closed too but for the control structure.
PrivateHeap* InitialiseHeap(void* region, uint32_t regionBytes, uint32_t dirtyEnd, uint32_t maximum)
{
    const uint32_t arenaBytes = maximum & ~(kAlign - 1u);
    PrivateHeap* heap = InitialiseControl(region, regionBytes, arenaBytes, dirtyEnd);
    heap->top = heap->arenaEnd;
    const uint32_t units = arenaBytes >> kAlignShift;
    Touch(heap, kArenaStart + kHeaderBytes);
    StoreWord(heap, kArenaStart, FreeWord(units, 0));
    InsertFree(heap, kArenaStart, units);
    TrackHeapCreated(heap, kHeaderBytes); // a header lies before every block and after most
    return heap;
}

// The first block of a heap that InitialiseHeap has just made, placed where AllocateUnits would
// place it: every list is empty and the top block is the whole arena, so the block is carved from
// its start and the rest (if any) is the new top block. Null when it does not fit, as
// PrivateHeapAllocate would answer.
void* PlaceFirstBlock(PrivateHeap* heap, uint32_t size)
{
    if (size > heap->arenaBytes - kHeaderBytes) [[unlikely]] {
        return nullptr;
    }
    const uint32_t units = UnitsFor(size);
    const uint32_t rest = (heap->arenaBytes >> kAlignShift) - units;
    const uint32_t restOffset = kArenaStart + units * kAlign;
    if (rest != 0) {
        Touch(heap, restOffset + kMinListedBytes); // the rest's header, and its links if it were listed
        StoreWord(heap, restOffset, FreeWord(rest, units));
        heap->top = restOffset; // the rest ends the arena
    } else {
        Touch(heap, restOffset); // the block fills the arena: no top block
        heap->top = heap->arenaEnd;
    }
    StoreWord(heap, kArenaStart, LiveWord(units, 0, size, 0));
    heap->usedBytes = units * kAlign;
    heap->liveBlocks = 1;
    char* block = Base(heap) + kArenaStart + kHeaderBytes;
    TrackBlockAllocated(heap, block, size, size);
    if (DebugFill()) {
        std::memset(block, kFreshFill, size);
    }
    return block;
}

// InitialiseHeap, PlaceFirstBlock of `headerSize` and PrivateHeapAllocateUnclearedAfterFirst of
// `size`, with the same heap, blocks and answers (*header, *block and *toClear as those calls
// leave them, null or 0 when they fail). When both blocks fit with room after them, which is every
// zone's case, they are laid out at once: each word and counter is written once, with its final
// value, and the high-water mark moves once, over the same pages. Otherwise the three calls run.
PrivateHeap* InitialiseHeapWithBlocks(void* region, uint32_t regionBytes, uint32_t dirtyEnd, uint32_t maximum,
                                      uint32_t headerSize, void** header, uint32_t size, void** block,
                                      uint32_t* toClear)
{
    const uint32_t arenaBytes = maximum & ~(kAlign - 1u);
    const uint32_t arenaUnits = arenaBytes >> kAlignShift;
    const bool bothFit = headerSize <= arenaBytes - kHeaderBytes && size <= arenaBytes - kHeaderBytes &&
                         UnitsFor(headerSize) + UnitsFor(size) < arenaUnits;
    if (!bothFit) [[unlikely]] {
        PrivateHeap* heap = InitialiseHeap(region, regionBytes, dirtyEnd, maximum);
        *header = PlaceFirstBlock(heap, headerSize);
        *block = *header != nullptr ? PrivateHeapAllocateUnclearedAfterFirst(heap, size, toClear) : nullptr;
        return heap;
    }
    PrivateHeap* heap = InitialiseControl(region, regionBytes, arenaBytes, dirtyEnd);
    const uint32_t mark = heap->highWater;
    const uint32_t headerUnits = UnitsFor(headerSize);
    const uint32_t units = UnitsFor(size);
    const uint32_t offset = kArenaStart + headerUnits * kAlign; // the block's header
    const uint32_t restOffset = offset + units * kAlign;        // the top block's
    // The mark as the header's carving leaves it (over the rest's header and links, which the
    // block's header and first bytes now are): the block's bytes below it may be dirty.
    const uint32_t cleanFrom = mark > offset + kMinListedBytes ? mark : offset + kMinListedBytes;
    // The three moves of the mark reach the pages this one move reaches, and end where it ends.
    Touch(heap, restOffset + kMinListedBytes);
    StoreWord(heap, kArenaStart, LiveWord(headerUnits, 0, headerSize, 0));
    TrackHeapCreated(heap, kHeaderBytes);
    StoreWord(heap, restOffset, FreeWord(arenaUnits - headerUnits - units, units));
    StoreWord(heap, offset, LiveWord(units, headerUnits, size, 0));
    heap->top = restOffset;
    heap->usedBytes = (headerUnits + units) * kAlign;
    heap->liveBlocks = 2;
    char* headerBlock = Base(heap) + kArenaStart + kHeaderBytes;
    TrackBlockAllocated(heap, headerBlock, headerSize, headerSize);
    if (DebugFill()) {
        std::memset(headerBlock, kFreshFill, headerSize);
    }
    const uint32_t payload = offset + kHeaderBytes;
    const uint32_t dirty = cleanFrom > payload ? (cleanFrom - payload < size ? cleanFrom - payload : size) : 0u;
    char* placed = Base(heap) + payload;
    TrackBlockAllocated(heap, placed, size, dirty);
    *header = headerBlock;
    *block = placed;
    *toClear = dirty;
    return heap;
}

// Ends a heap whose region is then cached: poisoned as a whole while it waits, its control
// structure kept for the highWater.
void RetireToCache(PrivateHeap* heap)
{
    TrackHeapDestroyed(heap);
    heap->magic = 0;
    TrackPoison(heap, kStandardRegionBytes);
}

} // namespace

std::mutex& RegionCacheLock() { return gRegionCache.lock; }

// --- Service ------------------------------------------------------------------------------------

namespace {

// A region for a heap that needs `needed` bytes (RegionNeed, not 0), readied for InitialiseHeap,
// with its length and the end of its dirty bytes; null when none can be had. From the hot region
// when `serialised` (the caller serialises its creations), else from the cache, else mapped.
void* ReadyRegion(uint32_t needed, bool serialised, uint32_t* regionBytes, uint32_t* dirtyEnd)
{
    if (needed <= kStandardRegionBytes) {
        void* region = nullptr;
        if (serialised && gHotRegion != nullptr) {
            region = gHotRegion;
            gHotRegion = nullptr;
            CountByTheOnlyWriter(gHotRegionsReused);
        } else {
            region = TakeCachedRegion();
        }
        if (region != nullptr) {
            // Its control structure, which stayed in it, tells through its highWater which bytes
            // are dirty.
            TrackUnpoison(region, sizeof(PrivateHeap));
            *regionBytes = kStandardRegionBytes;
            *dirtyEnd = static_cast<PrivateHeap*>(region)->highWater;
            return region;
        }
    }
    const uint32_t bytes =
        needed <= kStandardRegionBytes ? kStandardRegionBytes : (needed + PageBytes() - 1u) & ~(PageBytes() - 1u);
    void* region = MapRegion(bytes);
    if (region == nullptr) {
        return nullptr;
    }
    TrackPoison(static_cast<char*>(region) + kArenaStart, bytes - kArenaStart);
    *regionBytes = bytes;
    *dirtyEnd = 0;
    return region;
}

// A region ready for a heap of `maximum` bytes, or null when no region can be had for it.
void* ReadyRegionFor(uint32_t maximum, bool serialised, uint32_t* regionBytes, uint32_t* dirtyEnd)
{
    const uint32_t needed = RegionNeed(maximum);
    return needed != 0 ? ReadyRegion(needed, serialised, regionBytes, dirtyEnd) : nullptr;
}

PrivateHeap* CreateHeap(uint32_t maximum, bool serialised)
{
    uint32_t regionBytes = 0;
    uint32_t dirtyEnd = 0;
    void* region = ReadyRegionFor(maximum, serialised, &regionBytes, &dirtyEnd);
    return region != nullptr ? InitialiseHeap(region, regionBytes, dirtyEnd, maximum) : nullptr;
}

} // namespace

PrivateHeap* PrivateHeapCreate(uint32_t /*initialCommit*/, uint32_t maximum) { return CreateHeap(maximum, false); }

PrivateHeap* PrivateHeapCreateSerialised(uint32_t /*initialCommit*/, uint32_t maximum)
{
    return CreateHeap(maximum, true);
}

PrivateHeap* PrivateHeapCreateSerialisedWithBlocks(uint32_t /*initialCommit*/, uint32_t maximum, uint32_t headerSize,
                                                   void** header, uint32_t size, void** block, uint32_t* toClear)
{
    *header = nullptr;
    *block = nullptr;
    *toClear = 0;
    uint32_t regionBytes = 0;
    uint32_t dirtyEnd = 0;
    void* region = ReadyRegionFor(maximum, true, &regionBytes, &dirtyEnd);
    if (region == nullptr) {
        return nullptr;
    }
    return InitialiseHeapWithBlocks(region, regionBytes, dirtyEnd, maximum, headerSize, header, size, block, toClear);
}

PrivateHeap* PrivateHeapCreateSerialisedWithBlock(uint32_t initialCommit, uint32_t maximum, uint32_t firstSize,
                                                  void** firstBlock)
{
    *firstBlock = nullptr;
    PrivateHeap* heap = PrivateHeapCreateSerialised(initialCommit, maximum);
    if (heap != nullptr) {
        *firstBlock = PlaceFirstBlock(heap, firstSize);
    }
    return heap;
}

void* PrivateHeapAllocate(PrivateHeap* heap, uint32_t size, bool zeroFill)
{
    if (size > heap->arenaBytes - kHeaderBytes) [[unlikely]] {
        return nullptr;
    }
    return AllocateUnits(heap, UnitsFor(size), size, zeroFill);
}

void* PrivateHeapAllocateUncleared(PrivateHeap* heap, uint32_t size, uint32_t* toClear)
{
    *toClear = 0;
    if (size > heap->arenaBytes - kHeaderBytes) [[unlikely]] {
        return nullptr;
    }
    return AllocateUnits(heap, UnitsFor(size), size, true, toClear);
}

void* PrivateHeapAllocateUnclearedAfterFirst(PrivateHeap* heap, uint32_t size, uint32_t* toClear)
{
    *toClear = 0;
    if (size > heap->arenaBytes - kHeaderBytes) [[unlikely]] {
        return nullptr;
    }
    // No list holds a block (nothing was released yet), so TakeFree would find the top or nothing,
    // and the scan of the request's own class nothing either.
    const uint32_t units = UnitsFor(size);
    const uint32_t top = heap->top;
    if ((heap->arenaEnd - top) >> kAlignShift < units) [[unlikely]] {
        return nullptr;
    }
    const uint32_t cleanFrom = heap->highWater;
    heap->top = heap->arenaEnd;
    return Hand(heap, Span{top, LoadWord(heap, top)}, units, size, true, cleanFrom, toClear);
}

namespace {

// A growth of the live block `at` into the top block right after it, which holds the added units:
// the common step of a block grown step by step at the end of its heap, taken inline. It is the
// growth into a free successor of ReAllocateElsewhere with that successor the top: taking the top
// leaves no list to change and no successor's prev field to set, since the top ends the arena.
HOT_INLINE void* GrowIntoTop(PrivateHeap* heap, const Located& at, char* payload, uint32_t units, uint32_t newSize)
{
    const uint32_t offset = at.offset;
    const uint32_t oldUnits = UnitsOf(at.self);
    const uint32_t span = oldUnits + UnitsOf(at.next);
    const uint32_t requested = RequestedOf(at.self);
    const uint32_t restOffset = offset + units * kAlign;
    if (span != units) {
        Touch(heap, restOffset + kMinListedBytes); // the new top's header, and its links if it gets listed
        StoreWord(heap, restOffset, FreeWord(span - units, units));
        heap->top = restOffset;
    } else {
        Touch(heap, restOffset);
        heap->top = heap->arenaEnd;
    }
    StoreWord(heap, offset, LiveWord(units, PrevUnitsOf(at.self), newSize, at.self & kPrevFreeBit));
    heap->usedBytes += (units - oldUnits) * kAlign;
    TrackBlockResized(heap, payload, requested, newSize, oldUnits * kAlign - kHeaderBytes);
    if (DebugFill()) {
        std::memset(payload + requested, kFreshFill, newSize - requested);
    }
    return payload;
}

// Every resize, out of line. The block is found again rather than passed in, so that the inline
// caller keeps what it found in registers.
[[gnu::noinline]] void* ReAllocateElsewhere(PrivateHeap* heap, void* block, uint32_t newSize)
{
    Located at{};
    if (!FindLiveBlock(heap, block, at) || newSize > heap->arenaBytes - kHeaderBytes) {
        return nullptr;
    }
    const uint32_t offset = at.offset;
    const uint32_t oldUnits = UnitsOf(at.self);
    const uint32_t prevUnits = PrevUnitsOf(at.self);
    const uint64_t prevFree = at.self & kPrevFreeBit;
    const uint32_t requested = RequestedOf(at.self);
    const uint32_t units = UnitsFor(newSize);
    char* payload = static_cast<char*>(block);
    const uint32_t oldCapacity = oldUnits * kAlign - kHeaderBytes;

    if (units <= oldUnits) {
        // Within capacity. A tail large enough to be listed goes back, merged with a free successor.
        uint32_t kept = oldUnits;
        const uint32_t rest = oldUnits - units;
        if (rest >= kMinListedUnits) {
            const uint32_t restOffset = offset + units * kAlign;
            uint32_t restUnits = rest;
            if (!IsLive(at.next)) {
                RemoveFree(heap, offset + oldUnits * kAlign, UnitsOf(at.next));
                restUnits += UnitsOf(at.next);
            }
            StoreWord(heap, restOffset, FreeWord(restUnits, units));
            SetPrevUnits(heap, restOffset + restUnits * kAlign, restUnits);
            InsertFree(heap, restOffset, restUnits);
            heap->usedBytes -= rest * kAlign;
            kept = units;
        }
        StoreWord(heap, offset, LiveWord(kept, prevUnits, newSize, prevFree));
        TrackBlockResized(heap, payload, requested, newSize, oldCapacity);
        if (DebugFill() && newSize > requested) {
            std::memset(payload + requested, kFreshFill, newSize - requested);
        }
        return payload;
    }

    const uint32_t span = oldUnits + UnitsOf(at.next);
    if (!IsLive(at.next) && span >= units) {
        // Grow into the free successor; its own successor is live, so no merge follows. That
        // successor's prev field is made to read the whole span, as carving expects.
        RemoveFree(heap, offset + oldUnits * kAlign, UnitsOf(at.next));
        SetPrevUnits(heap, offset + span * kAlign, span);
        Carve(heap, offset, prevUnits, prevFree, span, units, newSize);
        heap->usedBytes += (units - oldUnits) * kAlign;
        TrackBlockResized(heap, payload, requested, newSize, oldCapacity);
        if (DebugFill()) {
            std::memset(payload + requested, kFreshFill, newSize - requested);
        }
        return payload;
    }

    // Move. A block that outgrew its place gets an eighth more room, rounded up to its class
    // boundary, so that a caller growing it step by step moves it a logarithmic number of times,
    // not at every step. The room is given only while a quarter of the heap stays free, so a
    // nearly full heap packs exactly.
    void* moved = nullptr;
    const uint32_t roomy = RoundUpToClass(units + units / 8u + 1u);
    if (heap->usedBytes + roomy * kAlign + heap->arenaBytes / 4u <= heap->arenaBytes) {
        moved = AllocateUnits(heap, roomy, newSize, false);
    }
    if (moved == nullptr) {
        moved = AllocateUnits(heap, units, newSize, false);
    }
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, payload, requested < newSize ? requested : newSize);
    // The new block may have been carved from a free predecessor, so the neighbours are read again.
    ReleaseAt(heap, LocateKnown(heap, offset));
    return moved;
}

} // namespace

void* PrivateHeapReAllocate(PrivateHeap* heap, void* block, uint32_t newSize)
{
    Located at{};
    if (!FindLiveBlock(heap, block, at) || newSize > heap->arenaBytes - kHeaderBytes) [[unlikely]] {
        return nullptr;
    }
    const uint32_t units = UnitsFor(newSize);
    const uint32_t oldUnits = UnitsOf(at.self);
    if (units == oldUnits) {
        // The same footprint (a growth by a few bytes, most often): only the header's requested size
        // changes, as in ReAllocateElsewhere's resize within the capacity with no tail to give back.
        const uint32_t requested = RequestedOf(at.self);
        StoreWord(heap, at.offset, LiveWord(units, PrevUnitsOf(at.self), newSize, at.self & kPrevFreeBit));
        TrackBlockResized(heap, block, requested, newSize, oldUnits * kAlign - kHeaderBytes);
        if (DebugFill() && newSize > requested) {
            std::memset(static_cast<char*>(block) + requested, kFreshFill, newSize - requested);
        }
        return block;
    }
    // A free successor at the block's end that is the top lies at heap->top; the top ends the arena.
    if (units > oldUnits && at.offset + oldUnits * kAlign == heap->top && !IsLive(at.next) &&
        oldUnits + UnitsOf(at.next) >= units) [[likely]] {
        return GrowIntoTop(heap, at, static_cast<char*>(block), units, newSize);
    }
    return ReAllocateElsewhere(heap, block, newSize);
}

uint32_t PrivateHeapBlockSize(const PrivateHeap* heap, const void* block)
{
    Located at{};
    return FindLiveBlock(heap, block, at) ? RequestedOf(at.self) : kHeapBadBlockSize;
}

bool PrivateHeapRelease(PrivateHeap* heap, void* block)
{
    Located at{};
    if (!FindLiveBlock(heap, block, at)) [[unlikely]] {
        return false;
    }
    return ReleaseLocated(heap, at);
}

bool PrivateHeapReleaseSized(PrivateHeap* heap, void* block, uint32_t* size)
{
    Located at{};
    if (!FindLiveBlock(heap, block, at)) [[unlikely]] {
        *size = kHeapBadBlockSize;
        return false;
    }
    *size = RequestedOf(at.self);
    return ReleaseLocated(heap, at);
}

bool PrivateHeapReleaseBeforeDestroy(PrivateHeap* heap, void* block, uint32_t* size)
{
    if (DebugFill()) {
        return PrivateHeapReleaseSized(heap, block, size);
    }
    Located at{};
    if (!FindLiveBlock(heap, block, at)) [[unlikely]] {
        *size = kHeapBadBlockSize;
        return false;
    }
    *size = RequestedOf(at.self);
    return true;
}

namespace {

// The lists' part of the figure in units worked out afresh: the lower boundary of the highest
// class with a listed block and the largest of the blocks the fallback scan of that class would try
// (the scan only when a block of that class can be larger than the boundary), 0 when no block is
// listed. *floor and *ceiling get the bounds of that class (0 when no block is listed).
uint32_t ListFigure(const PrivateHeap* heap, uint32_t* floor, uint32_t* ceiling)
{
    uint32_t units = 0;
    *floor = 0;
    *ceiling = 0;
    if (heap->flBitmap != 0) {
        const uint32_t fl = static_cast<uint32_t>(std::bit_width(heap->flBitmap)) - 1u;
        const uint32_t sl = static_cast<uint32_t>(std::bit_width(static_cast<uint32_t>(heap->slBitmap[fl]))) - 1u;
        const uint32_t boundary = kClassBoundaries.units[ClassIndex(fl, sl)];
        const uint32_t nextBoundary = kClassBoundaries.units[ClassIndex(fl, sl) + 1u];
        *floor = boundary;
        *ceiling = nextBoundary;
        units = boundary;
        uint32_t offset = boundary + 1u < nextBoundary ? heap->heads[fl][sl] : 0u;
        for (uint32_t tried = 0; offset != 0 && tried < kFallbackScan; ++tried) {
            const uint32_t blockUnits = UnitsOf(LoadWord(heap, offset));
            units = blockUnits > units ? blockUnits : units;
            offset = LoadLinks(heap, offset).next;
        }
    }
    return units;
}

} // namespace

uint32_t PrivateHeapLargestPlaceable(PrivateHeap* heap, uint32_t limit)
{
    // A request of u units is placed when a list at or above the class boundary over u is not
    // empty, else when the top holds u units, else when one of the first kFallbackScan blocks of
    // u's own class holds it (TakeFree, then TakeFreeOfOwnClass). So the largest placeable block is
    // the larger of the top and the lists' part, which the heap keeps between calls while it stays
    // known.
    if (heap->listFigure == kNoFigure) [[unlikely]] {
        heap->listFigure = ListFigure(heap, &heap->figureFloor, &heap->figureCeiling);
    }
    const uint32_t topUnits = (heap->arenaEnd - heap->top) >> kAlignShift;
    const uint32_t units = topUnits > heap->listFigure ? topUnits : heap->listFigure;
    // The largest size whose footprint is that many units; a block smaller than the minimal
    // footprint holds no request.
    const uint32_t bytes = units * kAlign;
    const uint32_t placeable = bytes >= PrivateHeapFootprint(0) ? bytes - kHeaderBytes : 0u;
    return placeable < limit ? placeable : limit;
}

void PrivateHeapDestroy(PrivateHeap* heap)
{
    if (heap == nullptr) {
        return;
    }
    if (heap->regionBytes == kStandardRegionBytes) {
        RetireToCache(heap);
        if (PutCachedRegion(heap)) {
            return;
        }
        UnmapRegion(heap, kStandardRegionBytes);
        return;
    }
    TrackHeapDestroyed(heap);
    const uint32_t regionBytes = heap->regionBytes;
    heap->magic = 0;
    UnmapRegion(heap, regionBytes);
}

void PrivateHeapDestroySerialised(PrivateHeap* heap)
{
    if (heap == nullptr || heap->regionBytes != kStandardRegionBytes) {
        PrivateHeapDestroy(heap);
        return;
    }
    RetireToCache(heap);
    // Regions are reused last in, first out: the one given back last waits in the hot slot, and
    // the one it displaces goes to the shared cache.
    void* displaced = gHotRegion;
    gHotRegion = heap;
    if (displaced != nullptr && !PutCachedRegion(displaced)) {
        UnmapRegion(displaced, kStandardRegionBytes);
    }
}

void PrivateHeapDestroySerialisedWithBlock(PrivateHeap* heap, void* firstBlock)
{
    if (DebugFill()) {
        static_cast<void>(PrivateHeapRelease(heap, firstBlock)); // it gets the pattern of released blocks
    }
    PrivateHeapDestroySerialised(heap);
}

uint32_t PrivateHeapCheck(const PrivateHeap* heap)
{
    uint32_t broken = 0;
    if (heap->magic != kHeapMagic) {
        return 1;
    }
    if (heap->arenaEnd != kArenaStart + heap->arenaBytes || heap->arenaEnd > heap->regionBytes) {
        return 1;
    }

    // Physical chain.
    uint32_t offset = kArenaStart;
    uint32_t prevUnits = 0;
    bool prevFree = false;
    uint32_t usedBytes = 0;
    uint32_t liveBlocks = 0;
    uint32_t listedFree = 0;
    bool chainIntact = true;
    while (offset < heap->arenaEnd) {
        Header header{};
        if (!LoadHeaderChecked(heap, offset, header)) {
            ++broken; // a header open to callers
            chainIntact = false;
            break;
        }
        if (header.units == 0 || header.units * kAlign > heap->arenaEnd - offset) {
            ++broken; // a block size that leaves the arena
            chainIntact = false;
            break;
        }
        if (header.prevUnits != prevUnits) {
            ++broken; // prev field disagrees with the predecessor's size
        }
        if (header.followsFree != prevFree) {
            ++broken; // bit 62 disagrees with whether the predecessor is free
        }
        if (header.live) {
            usedBytes += header.units * kAlign;
            liveBlocks += 1;
            if (header.slack + kHeaderBytes > header.units * kAlign || header.slack > kMaxMovedSlack) {
                ++broken; // a request beyond the block's capacity, or more slack than a move leaves
            }
            if (offset + header.units * kAlign > heap->highWater) {
                ++broken; // live bytes above the high-water mark
            }
        } else {
            if (prevFree) {
                ++broken; // two free blocks touch: a merge was missed
            }
            if (header.slack != 0) {
                ++broken; // a free block keeps a slack
            }
            if (offset + header.units * kAlign == heap->arenaEnd) {
                if (heap->top != offset) {
                    ++broken; // the free block that ends the arena is not the top block
                }
            } else if (header.units >= kMinListedUnits) {
                ++listedFree;
                const SizeClass c = ClassOf(header.units);
                if ((heap->slBitmap[c.fl] & (1u << c.sl)) == 0) {
                    ++broken; // a free block whose class list is marked empty
                }
            }
        }
        prevFree = !header.live;
        prevUnits = header.units;
        offset += header.units * kAlign;
    }
    if (chainIntact && !prevFree && heap->top != heap->arenaEnd) {
        ++broken; // a top block while the last block is live
    }
    if (usedBytes != heap->usedBytes) {
        ++broken;
    }
    if (liveBlocks != heap->liveBlocks) {
        ++broken;
    }

    // Free lists and bitmaps.
    if ((heap->flBitmap >> kFlCount) != 0) {
        ++broken; // a first-level bit beyond the last class
    }
    uint32_t listed = 0;
    const uint32_t maxSteps = heap->arenaBytes / kMinListedBytes + 1u;
    for (uint32_t fl = 0; fl < kFlCount; ++fl) {
        if (((heap->flBitmap >> fl) & 1u) != (heap->slBitmap[fl] != 0 ? 1u : 0u)) {
            ++broken; // first-level bit disagrees with its second-level map
        }
        for (uint32_t sl = 0; sl < kSlCount; ++sl) {
            const bool marked = ((heap->slBitmap[fl] >> sl) & 1u) != 0;
            uint32_t at = marked ? heap->heads[fl][sl] : 0u;
            if (marked && at == 0) {
                ++broken; // second-level bit set over an empty list
            }
            uint32_t prev = 0;
            for (uint32_t steps = 0; at != 0; ++steps) {
                Header header{};
                if (steps == maxSteps || at < kArenaStart || at >= heap->arenaEnd ||
                    ((at - kArenaStart) & (kAlign - 1u)) != 0 || !LoadHeaderChecked(heap, at, header)) {
                    ++broken; // a link out of the arena, misaligned, or a cycle
                    chainIntact = false;
                    break;
                }
                const SizeClass c = ClassOf(header.units);
                if (header.live || header.units < kMinListedUnits || c.fl != fl || c.sl != sl || at == heap->top) {
                    ++broken; // a listed block that is live, a fragment, the top or of another class
                }
                const Links links = LoadLinks(heap, at);
                if (steps != 0 && links.prev != prev) {
                    ++broken; // back link disagrees (a head's is never read)
                }
                ++listed;
                prev = at;
                at = links.next;
            }
        }
    }
    if (listed != listedFree) {
        ++broken; // free blocks missing from their lists, or listed twice
    }

    // The kept largest-placeable figure and its class bounds, against those worked out afresh.
    uint32_t floor = 0;
    uint32_t ceiling = 0;
    const uint32_t figure = ListFigure(heap, &floor, &ceiling);
    if (heap->listFigure != kNoFigure &&
        (heap->listFigure != figure || heap->figureFloor != floor || heap->figureCeiling != ceiling)) {
        ++broken; // a change that altered the figure or its class left them kept
    }

    // Never-written tail: zero fill relies on it.
    if (broken == 0 && chainIntact && heap->highWater < heap->arenaEnd) {
        static const char zeros[4096] = {};
        const char* tail = Base(heap) + heap->highWater;
        const uint32_t length = heap->arenaEnd - heap->highWater;
        TrackUnpoison(tail, length);
        for (uint32_t done = 0; done < length; done += sizeof zeros) {
            const uint32_t chunk = length - done < sizeof zeros ? length - done : uint32_t{sizeof zeros};
            if (std::memcmp(tail + done, zeros, chunk) != 0) {
                ++broken; // a byte above the high-water mark was written
                break;
            }
        }
        TrackPoison(tail, length);
    }
    return broken;
}

PrivateHeapRegionStats PrivateHeapRegionStatistics()
{
    return PrivateHeapRegionStats{gRegionsMapped.load(std::memory_order_relaxed),
                                  gRegionsReused.load(std::memory_order_relaxed) +
                                      gHotRegionsReused.load(std::memory_order_relaxed),
                                  gRegionsUnmapped.load(std::memory_order_relaxed)};
}

} // namespace Memory::Platform::Posix

#undef HOT_INLINE
