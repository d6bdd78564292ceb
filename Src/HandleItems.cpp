// Handles as arrays of fixed-size items (InsertHandItem, DeleteHandItem) and as byte streams read
// and written through a caller's cursor (PackHandle, UnpackHandle), with the two byte utilities
// under them. These reach handle storage only through MxGetHandleSize and MxSetHandleSize.
#include "HandleInterface.h"
#include "ModuleFrame.h"

#include <cstdint>
#include <cstring>

using namespace Memory;

namespace {

// Item sizes are 1 to 32767 and indexes at least -1 (append) for an insertion, at least 0 for a
// deletion. Values outside those ranges are refused before any byte is touched.
bool IsValidItemSize(int16_t itemSize) { return itemSize > 0; }

// Whether count bytes at the cursor lie inside the handle's block. Sizes are taken from the record,
// so the check holds whatever the size flags say.
bool CursorRangeInBlock(Handle h, const int16_t* cursor, int16_t count)
{
    if (h == nullptr || *h == nullptr || cursor == nullptr || *cursor < 0 || count < 0) {
        return false;
    }
    return static_cast<uint32_t>(*cursor) + static_cast<uint32_t>(count) <= RecordOf(h)->size;
}

void AdvanceCursor(int16_t* cursor, int16_t count)
{
    *cursor = static_cast<int16_t>(static_cast<uint16_t>(*cursor) + static_cast<uint16_t>(count));
}

} // namespace

extern "C" {

MEMORY_API void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item)
{
    if (!IsValidItemSize(itemSize) || index < -1) {
        return;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const uint32_t n = MxGetHandleSize(h) / s;
    const uint32_t i = (index == -1 || static_cast<int64_t>(index) > static_cast<int64_t>(n))
                           ? n
                           : static_cast<uint32_t>(index);
    const uint64_t newSize = (static_cast<uint64_t>(n) + 1) * s;
    if (newSize > UINT32_MAX) {
        // One more item would not fit a 32-bit size (so h holds nearly 4 GiB and is not null):
        // refused as no memory, instead of wrapping to a small size.
        SetLastMemoryError(kErrMemFull);
        return;
    }
    if (MxSetHandleSize(h, static_cast<uint32_t>(newSize)) != 0) {
        return; // nothing moved; the code of MxSetHandleSize stands
    }
    // *h is read after the resize: the block may have moved. The caller's item is read last.
    if (i < n) {
        MxBlockMove(*h + i * s, *h + (i + 1) * s, (n - i) * s);
    }
    MxBlockMove(item, *h + i * s, s);
}

MEMORY_API int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize)
{
    if (!IsValidItemSize(itemSize) || index < 0) {
        return 1;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const uint32_t n = MxGetHandleSize(h) / s;
    if (n == 0) {
        // No whole item: (0 - 1) * s would wrap to a block of nearly 4 GiB, which a 64-bit host may
        // really grant. Fail as the wrapped size fails on a 32-bit host, without trying it.
        if (h == nullptr) {
            return MxSetHandleSize(h, 0); // result 1 and kErrBlock
        }
        SetLastMemoryError(kErrMemFull);
        return 1;
    }
    const uint32_t i = static_cast<uint32_t>(index);
    if (i + 1 < n) {
        MxBlockMove(*h + (i + 1) * s, *h + i * s, (n - i - 1) * s);
    }
    return MxSetHandleSize(h, (n - 1) * s);
}

MEMORY_API void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source)
{
    if (!CursorRangeInBlock(h, cursor, count)) {
        return;
    }
    MxBlockMove(source, *h + *cursor, static_cast<uint32_t>(count));
    AdvanceCursor(cursor, count);
}

MEMORY_API void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination)
{
    if (!CursorRangeInBlock(h, cursor, count)) {
        return;
    }
    MxBlockMove(*h + *cursor, destination, static_cast<uint32_t>(count));
    AdvanceCursor(cursor, count);
}

MEMORY_API void MxBlockMove(const void* source, void* destination, uint32_t count)
{
    if (count != 0) {
        std::memmove(destination, source, count);
    }
}

MEMORY_API void FillMem(void* destination, uint32_t count, uint8_t fill)
{
    if (count != 0) {
        std::memset(destination, fill, count);
    }
}

} // extern "C"
