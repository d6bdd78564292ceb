// The movable-memory service: objects with a stable handle whose storage may move when resized,
// lock counting, and the handle found again from a locked address. MovableAllocate/Lock/Unlock/
// FromAddress/ReAllocate/Release; safe across threads as long as each object has one user at a time
// (the cache of released large regions behind them has a lock of its own, see
// MovableMemoryRegions.h).
#ifndef MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORY_H
#define MEMORY_SRC_PLATFORM_POSIX_MOVABLEMEMORY_H

#include <cstdint>

namespace Memory::Platform::Posix {

struct MovableObject;

// Alignment of every object's data: 16 bytes with 64-bit pointers, 8 with 32-bit ones.
inline constexpr uint32_t kMovableAlignment = sizeof(void*) == 8 ? 16u : 8u;

// An object of `size` bytes, contents undefined, unlocked; null when memory is short.
MovableObject* MovableAllocate(uint32_t size);
// The object's data address, fixed while it stays locked (until a resize); null for null. Nests.
void* MovableLock(MovableObject* object);
// The object whose data is at `address` (as returned by MovableLock), or null when the address
// is not the data of a live object.
MovableObject* MovableFromAddress(const void* address);
// Drops one lock; an unlocked object is left as it is.
void MovableUnlock(MovableObject* object);
// Resizes the object, moving it if need be even while locked (MovableLock then gives the new
// address); contents kept up to the smaller size, the added part undefined. Returns `object`, or
// null with the object untouched.
MovableObject* MovableReAllocate(MovableObject* object, uint32_t newSize);
// The common step of a growth, in one call: MovableFromAddress(address), then MovableReAllocate
// to `newSize` and MovableLock, when the growth stays within the region that holds the object (so
// the data stays at `address`). Returns `address` then, the object grown and locked once more, as
// the three calls would leave it; null, with nothing changed, when the address is not the data of
// a live object or the object does not grow within its region: the three calls decide then.
void* MovableGrowInPlace(const void* address, uint32_t newSize);
// Releases the object, locked or not. Null is ignored.
void MovableRelease(MovableObject* object);
// Current lock count, for tests.
uint32_t MovableLockCount(const MovableObject* object);

} // namespace Memory::Platform::Posix

#endif
