// Movable objects on the C allocator. The handle is a small record that never moves; the storage
// is one C-allocator block, a prefix naming the record and then the data. Resizing is one realloc
// of the storage, which for large blocks remaps pages instead of copying them.
#include "Platform/Posix/MovableMemory.h"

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

} // namespace

struct MovableObject {
    uint32_t magic;     // kObjectMagic while live
    uint32_t lockCount; // MovableLock calls not yet undone
    char* storage;      // prefix, then the data
};

MovableObject* MovableAllocate(uint32_t size)
{
    if (size > kLargestSize) {
        return nullptr;
    }
    auto* object = static_cast<MovableObject*>(std::malloc(sizeof(MovableObject)));
    if (object == nullptr) {
        return nullptr;
    }
    auto* storage = static_cast<char*>(std::malloc(kPrefixBytes + size));
    if (storage == nullptr) {
        std::free(object);
        return nullptr;
    }
    const StoragePrefix prefix{object, kObjectMagic};
    std::memcpy(storage, &prefix, sizeof prefix);
    *object = MovableObject{kObjectMagic, 0, storage};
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
    auto* storage = static_cast<char*>(std::realloc(object->storage, kPrefixBytes + newSize));
    if (storage == nullptr) {
        return nullptr;
    }
    object->storage = storage; // the prefix came along and still names `object`
    return object;
}

void MovableRelease(MovableObject* object)
{
    if (object == nullptr || object->magic != kObjectMagic) {
        return;
    }
    const StoragePrefix dead{nullptr, kDeadMagic};
    std::memcpy(object->storage, &dead, sizeof dead);
    std::free(object->storage);
    std::free(object);
}

uint32_t MovableLockCount(const MovableObject* object) { return object == nullptr ? 0 : object->lockCount; }

} // namespace Memory::Platform::Posix
