// Handles as arrays of fixed-size items (InsertHandItem, DeleteHandItem) and as byte streams read
// and written through a caller's cursor (PackHandle, UnpackHandle), with the two byte utilities
// under them. These read a handle's size as MxGetHandleSize does and reach handle storage only
// through MxSetHandleSize (for a handle they have validated, its form that skips the validation).
#include "HandleInterface.h"
#include "ModuleFrame.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Memory;

namespace {

// MxBlockMove's copy: overlap-safe, source first. The item and cursor operations call it directly
// rather than through the export, which a shared library reaches through its symbol table.
inline void MoveBytes(const void* source, void* destination, uint32_t count)
{
    if (count != 0) {
        std::memmove(destination, source, count);
    }
}

// Item sizes are 1 to 32767 and indexes at least -1 (append) for an insertion, at least 0 for a
// deletion. Values outside those ranges are refused before any byte is touched.
bool IsValidItemSize(int16_t itemSize) { return itemSize > 0; }

// Whether count bytes at the cursor lie inside the handle's block. Sizes are taken from the record,
// so the check holds whatever the size flags say. A cursor in the record pool is a Handle (or a
// pointer into a record) given for it by mistake: it is neither read nor advanced, since advancing
// it would overwrite a record's field.
bool CursorRangeInBlock(Handle h, const int16_t* cursor, int16_t count)
{
    if (!IsLiveHandle(h) || *h == nullptr || cursor == nullptr ||
        MeetsRecordPool(reinterpret_cast<uintptr_t>(cursor), sizeof *cursor) || *cursor < 0 || count < 0) {
        return false;
    }
    return static_cast<uint32_t>(*cursor) + static_cast<uint32_t>(count) <= RecordOf(h)->size;
}

// size / s, unsigned. Item sizes are mostly powers of two, which a shift divides by without the
// latency of a division.
uint32_t DivideByItemSize(uint32_t size, uint32_t s)
{
    return (s & (s - 1)) == 0 ? size >> std::countr_zero(s) : size / s;
}

// The item count as MxGetHandleSize gives it, divided by s; 0 for a value that is not a live handle.
uint32_t ItemCount(Handle h, bool live, uint32_t s)
{
    return live ? DivideByItemSize(ReportedSize(RecordOf(h)), s) : 0;
}

// Copies s bytes, sizeof(Word) <= s <= 2 * sizeof(Word), as two possibly overlapping words: the
// first and the last. Both are read before either is written.
template <typename Word>
inline void CopyByEndWords(char* destination, const char* source, uint32_t s)
{
    Word first;
    Word last;
    std::memcpy(&first, source, sizeof(Word));
    std::memcpy(&last, source + s - sizeof(Word), sizeof(Word));
    std::memcpy(destination, &first, sizeof(Word));
    std::memcpy(destination + s - sizeof(Word), &last, sizeof(Word));
}

// Copies an item of s bytes to its place in the block, from outside the block. Items of up to 16
// bytes are copied here as two overlapping words, without a call.
inline void PlaceItem(char* destination, const void* item, uint32_t s)
{
    const auto* source = static_cast<const char*>(item);
    if (s > 16) {
        std::memcpy(destination, source, s);
    } else if (s >= 8) {
        CopyByEndWords<uint64_t>(destination, source, s);
    } else if (s >= 4) {
        CopyByEndWords<uint32_t>(destination, source, s);
    } else {
        for (uint32_t k = 0; k < s; ++k) {
            destination[k] = source[k];
        }
    }
}

// Whether the item's bytes share any byte with the block of h, a live handle. Such an item is
// changed by the insertion itself (the resize may move or free the block, the shift moves its
// bytes), so it is copied out first; any other item is read last, after the resize, and only when
// that succeeds.
bool ItemOverlapsBlock(Handle h, const void* item, uint32_t s)
{
    if (*h == nullptr) {
        return false;
    }
    const auto itemStart = reinterpret_cast<uintptr_t>(item);
    const auto blockStart = reinterpret_cast<uintptr_t>(*h);
    return itemStart < blockStart + RecordOf(h)->size && blockStart < itemStart + s;
}

// The address of item i of s bytes in h's block. The offset is reckoned in the pointer's width;
// callers have checked that it lies within the block's 32-bit size.
char* ItemAt(Handle h, uint32_t i, uint32_t s) { return *h + std::size_t{i} * s; }

// Sets the size of h, `live` when the caller has found it a live handle, as MxSetHandleSize does:
// a live handle is not validated a second time, and the bytes a move adds are left as they are for
// the caller, who overwrites every one of them (`fresh` says which). Any other value goes through
// MxSetHandleSize, to be refused there as null is.
int16_t ResizeItems(Handle h, bool live, uint32_t size, FreshBytes* fresh)
{
    return live ? ResizeLiveHandle(h, size, fresh) : MxSetHandleSize(h, size);
}

// Grows h to n + 1 items of s bytes and puts the item at index i (at most n), the items from i on
// moving up one place. *h is read after the resize: the block may have moved. Every byte from item
// i on is written, so the fresh bytes of a new block, which all lie there (the first n whole items
// are kept), need no zero fill.
void InsertItemAt(Handle h, bool live, uint32_t i, uint32_t n, uint32_t s, const void* item)
{
    FreshBytes fresh;
    if (ResizeItems(h, live, (n + 1) * s, &fresh) != 0) {
        return; // nothing moved; the code of the resize stands
    }
    MEMORY_ASSERT(fresh.count == 0 || fresh.at >= ItemAt(h, i, s));
    if (i < n) {
        MoveBytes(ItemAt(h, i, s), ItemAt(h, i + 1, s), (n - i) * s);
    }
    PlaceItem(ItemAt(h, i, s), item, s); // the item lies outside the block (see ItemOverlapsBlock)
}

// Items up to this size are copied in the caller's frame; larger ones (up to 32767 bytes) in a
// frame of their own, so the common call keeps a small stack.
constexpr uint32_t kFrameItemBytes = 256;
constexpr uint32_t kLargestItemBytes = INT16_MAX;

[[gnu::noinline]] void InsertLargeItemCopy(Handle h, uint32_t i, uint32_t n, uint32_t s, const void* item)
{
    char copy[kLargestItemBytes];
    std::memcpy(copy, item, s);
    InsertItemAt(h, true, i, n, s, copy);
}

// The insertion of an item that shares bytes with the block of h: copied out first, out of line so
// that the common insertion keeps no frame for the copy.
[[gnu::noinline]] void InsertOverlappingItem(Handle h, uint32_t i, uint32_t n, uint32_t s, const void* item)
{
    if (s > kFrameItemBytes) {
        InsertLargeItemCopy(h, i, n, s, item);
        return;
    }
    char copy[kFrameItemBytes];
    std::memcpy(copy, item, s);
    InsertItemAt(h, true, i, n, s, copy);
}

// Whether a caller's buffer of count bytes is null: nothing is read or written then, as for a count
// of 0, instead of faulting on the first byte.
bool IsMissingBuffer(const void* buffer, uint32_t count) { return count != 0 && buffer == nullptr; }

// Whether count bytes written at `destination` would reach into the record pool, where no caller's
// buffer lies: a Handle (or a pointer into a record) given for a buffer by mistake, perhaps h for
// *h. Such a write would overwrite the records of live handles, so the call writes nothing.
bool WritesRecordPool(const void* destination, uint32_t count)
{
    return MeetsRecordPool(reinterpret_cast<uintptr_t>(destination), count);
}

void AdvanceCursor(int16_t* cursor, int16_t count)
{
    *cursor = static_cast<int16_t>(static_cast<uint16_t>(*cursor) + static_cast<uint16_t>(count));
}

} // namespace

extern "C" {

// Flattened: an insertion makes one locked resize, inlined here with the resize in place, so that
// an append costs one call frame and the lock's two calls.
[[gnu::flatten]] MEMORY_API void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item)
{
    if (!IsValidItemSize(itemSize) || index < -1) {
        return;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const bool live = IsLiveHandle(h);
    if (live && item == nullptr) {
        // No item to read: refused before the handle is grown, rather than failing on the read
        // after. (Any other value is refused by the resize, which reads no item.)
        return;
    }
    const uint32_t n = ItemCount(h, live, s);
    const uint32_t i =
        (index == -1 || static_cast<int64_t>(index) > static_cast<int64_t>(n)) ? n : static_cast<uint32_t>(index);
    const uint64_t newSize = (static_cast<uint64_t>(n) + 1) * s;
    if (newSize > UINT32_MAX) {
        // One more item would not fit a 32-bit size (so h holds nearly 4 GiB and is not null):
        // refused as no memory, instead of wrapping to a small size.
        SetLastMemoryError(kErrMemFull);
        return;
    }
    if (!live || !ItemOverlapsBlock(h, item, s)) {
        InsertItemAt(h, live, i, n, s, item);
    } else {
        InsertOverlappingItem(h, i, n, s, item);
    }
}

MEMORY_API int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize)
{
    if (!IsValidItemSize(itemSize) || index < 0) {
        return 1;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const bool live = IsLiveHandle(h);
    const uint32_t n = ItemCount(h, live, s);
    if (n == 0) {
        // No whole item: (0 - 1) * s would wrap to a block of nearly 4 GiB, which a 64-bit host may
        // really grant. Fail as the wrapped size fails on a 32-bit host, without trying it.
        if (!live) {
            return MxSetHandleSize(h, 0); // refused as null: result 1 and kErrBlock
        }
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    const uint32_t i = static_cast<uint32_t>(index);
    if (i + 1 < n) {
        MoveBytes(ItemAt(h, i + 1, s), ItemAt(h, i, s), (n - i - 1) * s);
    }
    // A shrink keeps every byte of the smaller block, so a move leaves nothing to zero.
    FreshBytes fresh;
    const int16_t result = ResizeLiveHandle(h, (n - 1) * s, &fresh);
    MEMORY_ASSERT(fresh.count == 0);
    return result;
}

MEMORY_API void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source)
{
    if (!CursorRangeInBlock(h, cursor, count) || IsMissingBuffer(source, static_cast<uint32_t>(count))) {
        return;
    }
    MoveBytes(source, *h + *cursor, static_cast<uint32_t>(count));
    AdvanceCursor(cursor, count);
}

MEMORY_API void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination)
{
    if (!CursorRangeInBlock(h, cursor, count) || IsMissingBuffer(destination, static_cast<uint32_t>(count)) ||
        WritesRecordPool(destination, static_cast<uint32_t>(count))) {
        return;
    }
    MoveBytes(*h + *cursor, destination, static_cast<uint32_t>(count));
    AdvanceCursor(cursor, count);
}

MEMORY_API void MxBlockMove(const void* source, void* destination, uint32_t count)
{
    if (!IsMissingBuffer(source, count) && !IsMissingBuffer(destination, count) &&
        !WritesRecordPool(destination, count)) {
        MoveBytes(source, destination, count);
    }
}

MEMORY_API void FillMem(void* destination, uint32_t count, uint8_t fill)
{
    if (count != 0 && destination != nullptr && !WritesRecordPool(destination, count)) {
        std::memset(destination, fill, count);
    }
}

} // extern "C"
