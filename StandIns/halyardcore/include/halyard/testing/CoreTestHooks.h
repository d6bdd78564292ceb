// Test hooks of the halyardcore stand-in: observe the recursive mutex and steer the small-block
// allocator (fail or throw from an allocation). For tests only; the library never calls them.
#ifndef HALYARD_TESTING_CORETESTHOOKS_H
#define HALYARD_TESTING_CORETESTHOOKS_H

#include <halyard/CoreExport.h>
#include <halyard/threads/RecursiveMutex.h>

namespace halyard::testing {

class LockEvents {
public:
    virtual ~LockEvents() = default;
    // After the mutex has been acquired, on the locking thread. An exception releases that level
    // of ownership again and passes out of Lock.
    virtual void OnLocked(const halyard::threads::RecursiveMutex& mutex, const char* tag) = 0;
    // Before the mutex is released, on the owning thread. An exception passes out of Unlock after
    // the release has been done.
    virtual void OnUnlocking(const halyard::threads::RecursiveMutex& mutex) = 0;
};

// Installs `events` for every RecursiveMutex of the process; null turns the hook off. The hot path
// reads the hook with a relaxed load, so install or remove it while no other thread is using a
// mutex (for instance before starting the threads of a test), and keep `events` alive until it
// has been removed.
HALYARD_CORE_API void SetLockEvents(LockEvents* events);

class AllocatorEvents {
public:
    virtual ~AllocatorEvents() = default;
    // Before each Allocate. false: that Allocate returns null without allocating. May throw: the
    // exception passes out of Allocate, and nothing has been allocated.
    virtual bool OnAllocate(unsigned size) = 0;
    // Before a block is released by Dispose; the block is still readable here. An exception
    // passes out of Dispose after the block has been released.
    virtual void OnDispose(void* p, unsigned size) = 0;
};

// Installs `events` for the small-block allocator; null turns the hook off. Same rules as
// SetLockEvents.
HALYARD_CORE_API void SetAllocatorEvents(AllocatorEvents* events);

} // namespace halyard::testing

#endif
