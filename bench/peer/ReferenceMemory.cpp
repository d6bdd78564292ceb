// The reference handles: the same results as the library for every call the workloads make, with
// the C allocator underneath. A disposed record goes back to the allocator at once, so unlike the
// library's pooled records a disposed value must not be passed again; its signature is cleared
// before the free so that a record-shaped value without it is refused as the library refuses one.
#include "ReferenceMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Reference {

namespace {

// Implements handles as pointers to the first field of a malloc'ed record, and plain pointers as
// blocks with their size stored just in front. Creating, resizing, emptying and disposing of
// handles take one global mutex and reset the shared last error before they work. The item and
// copy functions are built on those calls and on MxGetHandleSize, so they take no lock themselves.
// A zero-sized handle has a record but a null block, a state that each function touching the
// contents has to allow for.
constexpr uint16_t kLocked = 0x0002;
constexpr uint16_t kSizeBias = 0x0004;
constexpr uint16_t kLowFlags = 0x000F;
// The pointer handed out lies this many bytes past the allocator's own, so each free has to
// subtract it again.
constexpr uint32_t kPrefixBytes = 4;

// Not recursive: a function that calls MxNewHandle, MxSetHandleSize or MxDisposeHandle must not
// already hold it, or it would deadlock.
std::mutex gLock;
std::atomic<int32_t> gLastError{kErrNone};

// Relaxed ordering is enough because the code stands alone; no other data is published through it.
void SetError(int32_t code) { gLastError.store(code, std::memory_order_relaxed); }

// Valid because a handle is the address of the record's block field and that field comes first.
// Moving it within Record would break this cast.
Record* RecordOf(Handle h) { return reinterpret_cast<Record*>(h); }

// A fresh block for size bytes (size > 0): zero-filled up to kZeroFilledLimit, as the library's
// zone blocks are, indeterminate above, as its movable blocks are.
char* FreshBlock(uint32_t size)
{
    void* block = size <= kZeroFilledLimit ? std::calloc(1, size) : std::malloc(size);
    return static_cast<char*>(block);
}

// Copies the bytes instead of reading through a uint32_t pointer, which avoids any alignment or
// aliasing assumption. p must come from NewPrefixedBlock.
uint32_t PrefixOf(const void* p)
{
    uint32_t size = 0;
    std::memcpy(&size, static_cast<const char*>(p) - kPrefixBytes, sizeof size);
    return size;
}

void* NewPrefixedBlock(uint32_t size, bool clear)
{
    // Refuses sizes whose total with the prefix would not fit in 32 bits. Size 0 is accepted and
    // yields a valid, non-null pointer to an empty block.
    if (size > UINT32_MAX - kPrefixBytes) {
        return nullptr;
    }
    const size_t bytes = size_t{size} + kPrefixBytes;
    char* block = static_cast<char*>(clear ? std::calloc(1, bytes) : std::malloc(bytes));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + kPrefixBytes;
}

} // namespace

// The record is allocated first and freed again if the block fails, so a failed call leaks
// nothing. Size 0 succeeds with a null block.
Handle MxNewHandle(uint32_t size)
{
    std::lock_guard<std::mutex> guard(gLock);
    SetError(kErrNone);
    auto* record = static_cast<Record*>(std::malloc(sizeof(Record)));
    if (record == nullptr) {
        SetError(kErrMemFull);
        return nullptr;
    }
    char* block = nullptr;
    if (size != 0) {
        block = FreshBlock(size);
        if (block == nullptr) {
            std::free(record);
            SetError(kErrMemFull);
            return nullptr;
        }
    }
    *record = Record{block, size, 0, 0, kRecordSignature, 0};
    return &record->block;
}

Handle MxNewHandleClear(uint32_t size)
{
    Handle h = MxNewHandle(size);
    // Clears explicitly because FreshBlock leaves blocks above its limit indeterminate; at size 0
    // there is no block to write to.
    if (h != nullptr && size != 0) {
        std::memset(*h, 0, size);
    }
    return h;
}

void MxDisposeHandle(Handle h)
{
    std::lock_guard<std::mutex> guard(gLock);
    SetError(kErrNone);
    // The null test must come first, since the signature is read through the handle.
    if (h == nullptr || RecordOf(h)->signature != kRecordSignature) {
        SetError(kErrNilHandle);
        return;
    }
    Record* record = RecordOf(h);
    std::free(record->block);
    record->signature = 0;
    std::free(record);
}

Handle NilHandle(Handle h)
{
    if (h != nullptr) {
        MxDisposeHandle(h);
    }
    return nullptr;
}

// Frees the contents but keeps the record, so the handle stays usable and MxSetHandleSize can give
// it a new block. The lock flag is cleared even when there was no block, the other low flags only
// when one was freed.
void MxEmptyHandle(Handle h)
{
    std::lock_guard<std::mutex> guard(gLock);
    SetError(kErrNone);
    if (h == nullptr) {
        SetError(kErrNilHandle);
        return;
    }
    Record* record = RecordOf(h);
    record->flags = static_cast<uint16_t>(record->flags & ~kLocked);
    if (record->block != nullptr) {
        std::free(record->block);
        record->block = nullptr;
        record->size = 0;
        record->flags = static_cast<uint16_t>(record->flags & ~kLowFlags);
    }
}

void MxHLock(Handle h)
{
    SetError(kErrNone);
    if (h == nullptr) {
        SetError(kErrBlock);
        return;
    }
    RecordOf(h)->flags = static_cast<uint16_t>(RecordOf(h)->flags | kLocked);
}

void MxHLockHi(Handle) {}

void MxHUnlock(Handle h)
{
    SetError(kErrNone);
    if (h == nullptr) {
        SetError(kErrBlock);
        return;
    }
    RecordOf(h)->flags = static_cast<uint16_t>(RecordOf(h)->flags & ~kLocked);
}

uint32_t MxGetHandleSize(Handle h)
{
    if (h == nullptr) {
        return 0;
    }
    const Record* record = RecordOf(h);
    // Testing for a nonzero size first keeps an empty handle at 0, where subtracting 10 would
    // wrap.
    if (record->size != 0 && (record->flags & kSizeBias) != 0) {
        return record->size - 10;
    }
    return record->size;
}

// Replaces the variable with a copy and does not free the source, which the caller must still
// reach through another reference. On failure the variable is unchanged. A null or empty source
// yields a new empty handle.
int32_t MxHandToHand(Handle* variable)
{
    Handle source = *variable;
    const uint32_t size = MxGetHandleSize(source);
    Handle copy = MxNewHandle(size);
    if (copy == nullptr) {
        return kErrMemFull;
    }
    if (size != 0) {
        std::memcpy(*copy, *source, size);
    }
    *variable = copy;
    return kErrNone;
}

int16_t MxSetHandleSize(Handle h, uint32_t size)
{
    std::lock_guard<std::mutex> guard(gLock);
    SetError(kErrNone);
    if (h == nullptr) {
        SetError(kErrBlock);
        return 1;
    }
    Record* record = RecordOf(h);
    // Handled apart from realloc, whose result for size 0 varies; here the block is always null
    // afterwards and the call succeeds.
    if (size == 0) {
        std::free(record->block);
        record->block = nullptr;
        record->size = 0;
        return 0;
    }
    // The result goes into a local first because a failed realloc leaves the old block allocated,
    // so the record still describes it correctly. Bytes gained by growing are indeterminate.
    char* block = record->block == nullptr ? FreshBlock(size) : static_cast<char*>(std::realloc(record->block, size));
    if (block == nullptr) {
        SetError(kErrMemFull);
        return 1;
    }
    record->block = block;
    record->size = size;
    return 0;
}

int16_t MxReallocateHandle(Handle h, uint32_t size) { return MxSetHandleSize(h, size); }

// Inserts before the given index; -1 or an index beyond the end appends. Only whole items count:
// 10 bytes of 4-byte items are n = 2, and the new size is 12. A null handle counts as empty and is
// then refused by the resize.
void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item)
{
    if (itemSize <= 0 || index < -1) {
        return;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const uint32_t n = MxGetHandleSize(h) / s;
    const uint32_t i =
        (index == -1 || static_cast<int64_t>(index) > static_cast<int64_t>(n)) ? n : static_cast<uint32_t>(index);
    // Computed in 64 bits so the limit test sees the true size; once it passes, the 32-bit offsets
    // below cannot overflow.
    const uint64_t newSize = (static_cast<uint64_t>(n) + 1) * s;
    if (newSize > UINT32_MAX) {
        SetError(kErrMemFull);
        return;
    }
    if (MxSetHandleSize(h, static_cast<uint32_t>(newSize)) != 0) {
        return;
    }
    // The resize comes first to make room, and pointers are taken from *h afterwards because the
    // block may have moved. Source and target overlap, hence memmove.
    if (i < n) {
        std::memmove(*h + (i + 1) * s, *h + i * s, (n - i) * s);
    }
    std::memmove(*h + i * s, item, s);
}

// Closes the gap before shrinking, since the resize cuts off the tail. An index past the end moves
// nothing, so the last item goes: index 7 of 3 items leaves the first 2.
int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize)
{
    if (itemSize <= 0 || index < 0) {
        return 1;
    }
    const uint32_t s = static_cast<uint32_t>(itemSize);
    const uint32_t n = MxGetHandleSize(h) / s;
    if (n == 0) {
        if (h == nullptr) {
            return MxSetHandleSize(h, 0);
        }
        SetError(kErrMemFull);
        return 1;
    }
    const uint32_t i = static_cast<uint32_t>(index);
    if (i + 1 < n) {
        std::memmove(*h + i * s, *h + (i + 1) * s, (n - i - 1) * s);
    }
    return MxSetHandleSize(h, (n - 1) * s);
}

// Copies into the block at the cursor and advances it, or does nothing at all if the range does
// not fit. With 100 bytes and the cursor at 96, a count of 4 fits and 5 is refused with the cursor
// unmoved.
void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source)
{
    if (h == nullptr || *h == nullptr || cursor == nullptr || *cursor < 0 || count < 0 ||
        static_cast<uint32_t>(*cursor) + static_cast<uint32_t>(count) > RecordOf(h)->size) {
        return;
    }
    std::memmove(*h + *cursor, source, static_cast<size_t>(count));
    *cursor = static_cast<int16_t>(static_cast<uint16_t>(*cursor) + static_cast<uint16_t>(count));
}

// The reading counterpart of PackHandle, with the same bounds and cursor rules, so a sequence of
// equal counts reads back what was packed.
void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination)
{
    if (h == nullptr || *h == nullptr || cursor == nullptr || *cursor < 0 || count < 0 ||
        static_cast<uint32_t>(*cursor) + static_cast<uint32_t>(count) > RecordOf(h)->size) {
        return;
    }
    std::memmove(destination, *h + *cursor, static_cast<size_t>(count));
    *cursor = static_cast<int16_t>(static_cast<uint16_t>(*cursor) + static_cast<uint16_t>(count));
}

void MxBlockMove(const void* source, void* destination, uint32_t count)
{
    // A zero count returns without touching either pointer, so both may then be null.
    if (count != 0) {
        std::memmove(destination, source, count);
    }
}

void FillMem(void* destination, uint32_t count, uint8_t fill)
{
    if (count != 0) {
        std::memset(destination, fill, count);
    }
}

void* MxNewPtr(uint32_t size) { return NewPrefixedBlock(size, false); }

void* MxNewPtrClear(uint32_t size) { return NewPrefixedBlock(size, true); }

void MxDisposePtr(void* p)
{
    if (p != nullptr) {
        std::free(static_cast<char*>(p) - kPrefixBytes);
    }
}

uint32_t MxGetPtrSize(const void* p) { return p == nullptr ? 0 : PrefixOf(p); }

// Always a new block, as the library's pointer resize: the old one stays intact on failure.
void MxSetPtrSize(void** variable, uint32_t size)
{
    if (variable == nullptr) {
        return;
    }
    void* fresh = NewPrefixedBlock(size, false);
    if (fresh == nullptr) {
        return;
    }
    void* old = *variable;
    if (old != nullptr) {
        const uint32_t oldSize = PrefixOf(old);
        if (oldSize != 0) {
            std::memcpy(fresh, old, oldSize < size ? oldSize : size);
        }
        std::free(static_cast<char*>(old) - kPrefixBytes);
    }
    *variable = fresh;
}

int32_t InitMemoryMgr() { return kErrNone; }

void MemoryTerminate() {}

} // namespace Reference
