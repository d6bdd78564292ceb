// Pointer blocks: non-relocatable blocks on the imported small-block allocator, each with its size
// in the 4 bytes before the data. They take no lock and never touch the last error code.
#include "HandleRecords.h"
#include "ImportedServices.h"
#include "Memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

namespace Allocator = halyard::utility::SmallBlockAllocator;

constexpr uint32_t kPrefixSize = 4;
// size + 4 must fit in 32 bits: larger sizes are refused, never served by an undersized block.
constexpr uint32_t kLargestPtrSize = UINT32_MAX - kPrefixSize;

// Whether `data` cannot be a pointer block because the block it would name, its prefix and the
// links the allocator writes over a released block's first bytes, meets the record pool: a Handle
// (or a pointer into a record) given by mistake, since no pointer block ever lies there. Read as a
// block it would give the allocator a record's bytes, to be handed out and overwritten as a pointer
// block while the handle lives on, so it is refused as null is, before anything is read at it.
constexpr uintptr_t kAllocatorLinkBytes = 2 * sizeof(void*);
bool IsNotPointerBlock(const void* data)
{
    return Memory::MeetsRecordPool(reinterpret_cast<uintptr_t>(data) - kPrefixSize, kPrefixSize + kAllocatorLinkBytes);
}

// Whether the caller's pointer variable at `variable` lies in the record pool: a Handle given for
// the variable's address by mistake, whose master pointer the call would read as a block and then
// overwrite.
bool IsRecordPoolVariable(void* const* variable)
{
    return Memory::MeetsRecordPool(reinterpret_cast<uintptr_t>(variable), sizeof *variable);
}

uint32_t PrefixOf(const void* data)
{
    uint32_t size;
    std::memcpy(&size, static_cast<const char*>(data) - kPrefixSize, sizeof size);
    return size;
}

// A new block of `size` data bytes with its prefix written, or null. An exception from the
// allocator passes through before anything is written.
char* AllocatePtrBlock(uint32_t size)
{
    if (size > kLargestPtrSize) {
        return nullptr;
    }
    auto* block = static_cast<char*>(Allocator::Allocate(size + kPrefixSize));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + kPrefixSize;
}

// Releases the block at `data`, which was made with `size` data bytes.
void DisposePtrBlock(void* data, uint32_t size)
{
    Allocator::Dispose(static_cast<char*>(data) - kPrefixSize, size + kPrefixSize);
}

} // namespace

extern "C" {

MEMORY_API void* MxNewPtr(uint32_t size) { return AllocatePtrBlock(size); }

MEMORY_API void* MxNewPtrClear(uint32_t size)
{
    char* data = AllocatePtrBlock(size);
    if (data != nullptr && size != 0) {
        std::memset(data, 0, size);
    }
    return data;
}

MEMORY_API void MxDisposePtr(void* p)
{
    if (p != nullptr && !IsNotPointerBlock(p)) {
        DisposePtrBlock(p, PrefixOf(p));
    }
}

MEMORY_API uint32_t MxGetPtrSize(const void* p) { return p == nullptr || IsNotPointerBlock(p) ? 0 : PrefixOf(p); }

MEMORY_API void MxSetPtrSize(void** variable, uint32_t size)
{
    if (variable == nullptr || IsRecordPoolVariable(variable)) {
        return;
    }
    // A variable that holds what cannot be a pointer block is left as it is, with nothing taken,
    // as when no block can be had.
    void* old = *variable;
    if (old != nullptr && IsNotPointerBlock(old)) {
        return;
    }
    // The new block is had before the old one is read or released, so a failure leaves the caller
    // with the old block intact; a success always changes the variable.
    char* data = AllocatePtrBlock(size);
    if (data == nullptr) {
        return;
    }
    if (old == nullptr) {
        *variable = data;
        return;
    }
    const uint32_t oldSize = PrefixOf(old);
    if (oldSize != 0) {
        std::memcpy(data, old, std::min(oldSize, size));
    }
    // The variable is written before the old block goes, so that a variable lying inside that
    // block (one that keeps its own address) is written while the block is still the caller's;
    // the release, told the size read above, is the last touch of it.
    *variable = data;
    DisposePtrBlock(old, oldSize);
}

} // extern "C"
