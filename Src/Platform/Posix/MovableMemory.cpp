// Movable objects. The handle is a small record that never moves; the storage is a prefix naming
// the record and then the data. Storage under kRegionThreshold is a block of a size class
// (MovableMemoryBlocks), kept where it is while a resize stays within its capacity and above a
// quarter of it; larger storage is a region of its own (MovableMemoryRegions), taken from the cache of
// released regions when one fits and grown by remapping its pages, so that a steady pattern of
// large creates and disposes and a long growth make almost no system calls. While a memory checker
// watches (AddressSanitizer, Valgrind), storage under the threshold is a block of the C allocator
// instead, resized by realloc, so that the checker sees each object's exact bytes.
#include "Platform/Posix/MovableMemory.h"

#include "Platform/Posix/MovableMemoryBlocks.h"
#include "Platform/Posix/MovableMemoryRegions.h"
#include "Platform/Posix/SanitizerTracking.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Memory::Platform::Posix {

namespace {

constexpr uint32_t kObjectMagic = 0x4D4F5642u;
constexpr uint32_t kDeadMagic = 0x44454144u;

// Sits just before the data. Invariant for a live object: owner->storage is this prefix and
// magic is kObjectMagic.
struct StoragePrefix {
    MovableObject* owner;
    uint32_t magic;
};

constexpr std::size_t kPrefixBytes = kMovableAlignment;
static_assert(sizeof(StoragePrefix) <= kPrefixBytes, "the prefix keeps the data aligned");
static_assert(alignof(std::max_align_t) >= kMovableAlignment, "the C allocator aligns the storage");

// Largest size so that prefix plus data still counts in 32 bits, as every size here does.
constexpr uint32_t kLargestSize = UINT32_MAX - static_cast<uint32_t>(kPrefixBytes);

std::size_t StorageBytes(uint32_t size) { return kPrefixBytes + size; }
bool WantsRegion(uint32_t size) { return StorageBytes(size) >= kRegionThreshold; }
static_assert(kRegionThreshold <= kLargestBlockBytes + 1, "all storage under the threshold fits a block");
static_assert(kBlockAlignment % kMovableAlignment == 0, "blocks keep the data aligned");

// Whether storage under the threshold comes from the size classes; constant for the process.
bool BlocksInUse() { return !TrackingActive(); }

} // namespace

// Invariant: region.base is null for storage under the threshold, which is a block of
// blockCapacity bytes (blockCapacity 0: a block of the C allocator); otherwise storage is
// region.base and the region holds StorageBytes(size), of which exactly those bytes are unpoisoned
// under ASan.
struct MovableObject {
    uint32_t magic;         // kObjectMagic while live
    uint32_t lockCount;     // MovableLock calls not yet undone
    char* storage;          // prefix, then the data
    uint32_t size;          // bytes of data
    uint32_t blockCapacity; // bytes of the size-class block holding the storage, or 0
    Region region;
};

namespace {

void WritePrefix(MovableObject* object)
{
    const StoragePrefix prefix{object, kObjectMagic};
    std::memcpy(object->storage, &prefix, sizeof prefix);
}

void KillPrefix(char* storage)
{
    const StoragePrefix dead{nullptr, kDeadMagic};
    std::memcpy(storage, &dead, sizeof dead);
}

// Storage of `bytes` (under the threshold) for `object`, whose blockCapacity is set to match; null
// when memory is short, the object then unchanged.
char* TakeSmallStorage(MovableObject* object, std::size_t bytes)
{
    if (!BlocksInUse()) {
        auto* storage = static_cast<char*>(std::malloc(bytes));
        if (storage != nullptr) {
            object->blockCapacity = 0;
        }
        return storage;
    }
    auto* storage = static_cast<char*>(BlockTake(bytes));
    if (storage != nullptr) {
        object->blockCapacity = static_cast<uint32_t>(BlockClassCapacity(bytes));
    }
    return storage;
}

void GiveSmallStorage(char* storage, uint32_t blockCapacity)
{
    if (blockCapacity != 0) {
        BlockGive(storage, blockCapacity);
    } else {
        std::free(storage);
    }
}

// Resizes storage under the threshold to `bytes` (also under it), keeping the prefix and the first
// `keptBytes`; false with the object unchanged when memory is short. A block stays where it is
// while the new size fits it and fills more than a quarter of it: a handle that shrinks for a while
// usually grows again, and then finds its room (a block is at most four times the storage it
// holds, which bounds what that costs).
bool ResizeSmallStorage(MovableObject* object, std::size_t bytes, std::size_t keptBytes)
{
    if (object->blockCapacity == 0) {
        auto* storage = static_cast<char*>(std::realloc(object->storage, bytes));
        if (storage == nullptr) {
            return false;
        }
        object->storage = storage; // the prefix came along and still names `object`
        return true;
    }
    if (bytes <= object->blockCapacity && 4 * bytes > object->blockCapacity) {
        return true;
    }
    auto* storage = static_cast<char*>(BlockTake(bytes));
    if (storage == nullptr) {
        return false;
    }
    std::memcpy(storage, object->storage, keptBytes); // the prefix comes along
    BlockGive(object->storage, object->blockCapacity);
    object->storage = storage;
    object->blockCapacity = static_cast<uint32_t>(BlockClassCapacity(bytes));
    return true;
}

// Bytes that an allocation or a growth adds hold nothing yet: under Valgrind they are marked
// undefined, as the C allocator's are, so that a decision taken on them is reported.
void TrackAddedBytes(const char* from, std::size_t bytes) { TrackUndefined(from, bytes); }

// Hands the first StorageBytes(size) bytes of the object's region to it, and nothing beyond; of
// those, the ones past `keptBytes` are new.
void ExposeRegion(MovableObject* object, std::size_t keptBytes)
{
    const std::size_t bytes = StorageBytes(object->size);
    RegionNoteUse(&object->region, bytes);
    TrackUnpoison(object->region.base, bytes);
    if (keptBytes < bytes) {
        TrackAddedBytes(object->region.base + keptBytes, bytes - keptBytes);
    }
    TrackPoison(object->region.base + bytes, object->region.capacity - bytes);
}

void ReleaseRegion(const Region& region)
{
    TrackUnpoison(region.base, kPrefixBytes);
    KillPrefix(region.base);
    RegionGive(region);
}

// Moves storage under the threshold into a new region of newSize; false with the object untouched.
bool MoveIntoRegion(MovableObject* object, uint32_t newSize)
{
    Region region;
    if (!RegionTake(StorageBytes(newSize), &region)) {
        return false;
    }
    const uint32_t kept = object->size < newSize ? object->size : newSize;
    char* old = object->storage;
    object->storage = region.base;
    object->region = region;
    object->size = newSize;
    ExposeRegion(object, StorageBytes(kept));
    std::memcpy(region.base, old, StorageBytes(kept)); // the prefix comes along
    GiveSmallStorage(old, object->blockCapacity);
    object->blockCapacity = 0;
    return true;
}

// Moves region storage into storage under the threshold of newSize. When memory is short, the
// object stays in its region, which holds the smaller size just as well.
void MoveOutOfRegion(MovableObject* object, uint32_t newSize)
{
    char* storage = TakeSmallStorage(object, StorageBytes(newSize));
    if (storage == nullptr) {
        object->size = newSize;
        ExposeRegion(object, StorageBytes(newSize));
        return;
    }
    std::memcpy(storage, object->storage, StorageBytes(newSize)); // newSize is the smaller
    ReleaseRegion(object->region);
    object->storage = storage;
    object->region = Region{nullptr, 0, 0, 0};
    object->size = newSize;
}

} // namespace

MovableObject* MovableAllocate(uint32_t size)
{
    if (size > kLargestSize) {
        return nullptr;
    }
    auto* object = static_cast<MovableObject*>(std::malloc(sizeof(MovableObject)));
    if (object == nullptr) {
        return nullptr;
    }
    *object = MovableObject{kObjectMagic, 0, nullptr, size, 0, Region{nullptr, 0, 0, 0}};
    if (WantsRegion(size)) {
        if (!RegionTake(StorageBytes(size), &object->region)) {
            std::free(object);
            return nullptr;
        }
        object->storage = object->region.base;
        ExposeRegion(object, 0);
    } else {
        object->storage = TakeSmallStorage(object, StorageBytes(size));
        if (object->storage == nullptr) {
            std::free(object);
            return nullptr;
        }
    }
    WritePrefix(object);
    return object;
}

void* MovableLock(MovableObject* object)
{
    if (object == nullptr || object->magic != kObjectMagic) {
        return nullptr;
    }
    object->lockCount += 1;
    return object->storage + kPrefixBytes;
}

MovableObject* MovableFromAddress(const void* address)
{
    if (address == nullptr) {
        return nullptr;
    }
    const char* storage = static_cast<const char*>(address) - kPrefixBytes;
    StoragePrefix prefix;
    std::memcpy(&prefix, storage, sizeof prefix);
    if (prefix.magic != kObjectMagic || prefix.owner == nullptr || prefix.owner->storage != storage) {
        return nullptr;
    }
    return prefix.owner;
}

void MovableUnlock(MovableObject* object)
{
    if (object != nullptr && object->lockCount != 0) {
        object->lockCount -= 1;
    }
}

namespace {

// Every resize that does not stay where it is: into, within and out of regions, and between blocks.
[[gnu::noinline]] MovableObject* ReAllocateElsewhere(MovableObject* object, uint32_t newSize)
{
    if (object->region.base == nullptr) {
        if (WantsRegion(newSize)) {
            return MoveIntoRegion(object, newSize) ? object : nullptr;
        }
        const uint32_t kept = object->size < newSize ? object->size : newSize;
        if (!ResizeSmallStorage(object, StorageBytes(newSize), StorageBytes(kept))) {
            return nullptr;
        }
        object->size = newSize;
        return object;
    }
    const std::size_t newBytes = StorageBytes(newSize);
    if (!WantsRegion(newSize)) {
        MoveOutOfRegion(object, newSize);
        return object;
    }
    Region region = object->region;
    const std::size_t oldBytes = StorageBytes(object->size);
    if (!RegionResize(&region, oldBytes, newBytes)) {
        return nullptr;
    }
    object->region = region;
    object->storage = region.base; // a remap moves the prefix with the pages
    object->size = newSize;
    ExposeRegion(object, oldBytes < newBytes ? oldBytes : newBytes);
    return object;
}

// Whether a live object's resize to newSize (at most kLargestSize) is a growth within its region.
bool GrowsWithinRegion(const MovableObject* object, std::size_t newBytes, uint32_t newSize)
{
    return object->region.base != nullptr && newBytes <= object->region.capacity && newSize >= object->size;
}

// That growth: the region already has room.
void GrowWithinRegion(MovableObject* object, std::size_t newBytes, uint32_t newSize)
{
    RegionNoteGrowth(&object->region, newBytes);
    const std::size_t oldBytes = StorageBytes(object->size);
    TrackUnpoison(object->storage, newBytes);
    TrackAddedBytes(object->storage + oldBytes, newBytes - oldBytes);
    object->size = newSize;
}

} // namespace

// The two resizes that keep the storage where it is are decided here, with nothing but the
// object's own fields; the rest is out of line.
MovableObject* MovableReAllocate(MovableObject* object, uint32_t newSize)
{
    if (object == nullptr || object->magic != kObjectMagic || newSize > kLargestSize) {
        return nullptr;
    }
    const std::size_t newBytes = StorageBytes(newSize);
    if (object->region.base != nullptr) {
        if (GrowsWithinRegion(object, newBytes, newSize)) [[likely]] {
            // The common step of a growth.
            GrowWithinRegion(object, newBytes, newSize);
            return object;
        }
    } else if (newBytes < kRegionThreshold && newBytes <= object->blockCapacity &&
               4 * newBytes > object->blockCapacity) {
        // A block that still fits its class (see ResizeSmallStorage); never a C-allocator block,
        // whose capacity reads 0.
        object->size = newSize;
        return object;
    }
    return ReAllocateElsewhere(object, newSize);
}

void* MovableGrowInPlace(const void* address, uint32_t newSize)
{
    MovableObject* object = MovableFromAddress(address);
    if (object == nullptr || object->magic != kObjectMagic || newSize > kLargestSize) {
        return nullptr;
    }
    const std::size_t newBytes = StorageBytes(newSize);
    if (!GrowsWithinRegion(object, newBytes, newSize)) {
        return nullptr;
    }
    GrowWithinRegion(object, newBytes, newSize);
    object->lockCount += 1;
    return object->storage + kPrefixBytes;
}

void MovableRelease(MovableObject* object)
{
    if (object == nullptr || object->magic != kObjectMagic) {
        return;
    }
    if (object->region.base != nullptr) {
        ReleaseRegion(object->region);
    } else {
        KillPrefix(object->storage);
        GiveSmallStorage(object->storage, object->blockCapacity);
    }
    object->magic = kDeadMagic;
    std::free(object);
}

uint32_t MovableLockCount(const MovableObject* object) { return object == nullptr ? 0 : object->lockCount; }

} // namespace Memory::Platform::Posix
