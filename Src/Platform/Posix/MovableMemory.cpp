// Movable objects. The handle is a small record that never moves; the storage is a prefix naming
// the record and then the data. Storage under kRegionThreshold is a block of the C allocator,
// resized by realloc; larger storage is a region of its own (MovableMemoryRegions), taken from
// the cache of released regions when one fits and grown by remapping its pages, so that a steady
// pattern of large creates and disposes and a long growth make almost no system calls.
#include "Platform/Posix/MovableMemory.h"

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

} // namespace

// Invariant: region.base is null for storage from the C allocator; otherwise storage is
// region.base and the region holds StorageBytes(size), of which exactly those bytes are unpoisoned
// under ASan.
struct MovableObject {
    uint32_t magic;     // kObjectMagic while live
    uint32_t lockCount; // MovableLock calls not yet undone
    char* storage;      // prefix, then the data
    uint32_t size;      // bytes of data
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

// Bytes that an allocation or a growth adds hold nothing yet: under Valgrind they are marked
// undefined, as the C allocator's are, so that a decision taken on them is reported.
void TrackAddedBytes(const char* from, std::size_t bytes)
{
#if defined(MEMORY_TRACK_VALGRIND)
    if (TrackingActive()) {
        (void)VALGRIND_MAKE_MEM_UNDEFINED(from, bytes);
    }
#else
    static_cast<void>(from);
    static_cast<void>(bytes);
#endif
}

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

// Moves C-allocator storage into a new region of newSize; false with the object untouched.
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
    std::free(old);
    return true;
}

// Moves region storage into a C-allocator block of newSize. When the C allocator refuses, the
// object stays in its region, which holds the smaller size just as well.
void MoveOutOfRegion(MovableObject* object, uint32_t newSize)
{
    auto* storage = static_cast<char*>(std::malloc(StorageBytes(newSize)));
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
    *object = MovableObject{kObjectMagic, 0, nullptr, size, Region{nullptr, 0, 0, 0}};
    if (WantsRegion(size)) {
        if (!RegionTake(StorageBytes(size), &object->region)) {
            std::free(object);
            return nullptr;
        }
        object->storage = object->region.base;
        ExposeRegion(object, 0);
    } else {
        object->storage = static_cast<char*>(std::malloc(StorageBytes(size)));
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

MovableObject* MovableReAllocate(MovableObject* object, uint32_t newSize)
{
    if (object == nullptr || object->magic != kObjectMagic || newSize > kLargestSize) {
        return nullptr;
    }
    if (object->region.base == nullptr) {
        if (WantsRegion(newSize)) {
            return MoveIntoRegion(object, newSize) ? object : nullptr;
        }
        auto* storage = static_cast<char*>(std::realloc(object->storage, StorageBytes(newSize)));
        if (storage == nullptr) {
            return nullptr;
        }
        object->storage = storage; // the prefix came along and still names `object`
        object->size = newSize;
        return object;
    }
    const std::size_t newBytes = StorageBytes(newSize);
    if (newBytes <= object->region.capacity && newSize >= object->size) {
        // The common step of a growth: the region already has room.
        RegionNoteGrowth(&object->region, newBytes, RegionPageSize());
        const std::size_t oldBytes = StorageBytes(object->size);
        TrackUnpoison(object->storage, newBytes);
        TrackAddedBytes(object->storage + oldBytes, newBytes - oldBytes);
        object->size = newSize;
        return object;
    }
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

void MovableRelease(MovableObject* object)
{
    if (object == nullptr || object->magic != kObjectMagic) {
        return;
    }
    if (object->region.base != nullptr) {
        ReleaseRegion(object->region);
    } else {
        KillPrefix(object->storage);
        std::free(object->storage);
    }
    object->magic = kDeadMagic;
    std::free(object);
}

uint32_t MovableLockCount(const MovableObject* object) { return object == nullptr ? 0 : object->lockCount; }

} // namespace Memory::Platform::Posix
