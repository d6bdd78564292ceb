// The fork handlers (ForkHandlers.h). The core runtime library takes its own locks, the small-block
// allocator's, in handlers of its own, which the C library runs after these before a fork.
#include "ForkHandlers.h"

#include "ModuleFrame.h"
#include "Platform/Posix/ForkLocks.h"
#include "WaiterCommit.h"

#include <pthread.h>

#include <array>
#include <mutex>

namespace Memory {

namespace {

std::array<std::mutex*, 4> PlatformLocks()
{
    using namespace Platform::Posix;
    return {&RegionCacheLock(), &ChunkCursorLock(), &MovableRegionCacheLock(), &MovableBlocksLock()};
}

void LockForFork()
{
    ModuleLock.Lock("fork");
    for (std::mutex* lock : PlatformLocks()) {
        lock->lock();
    }
}

void UnlockPlatformLocks()
{
    const std::array<std::mutex*, 4> locks = PlatformLocks();
    for (auto lock = locks.rbegin(); lock != locks.rend(); ++lock) {
        (*lock)->unlock();
    }
}

void UnlockInParent()
{
    UnlockPlatformLocks();
    ModuleLock.Unlock();
}

// The child has one thread, this one: the waiters of ModuleLock and the commits they had under way
// are gone with the threads of the parent.
void UnlockInChild()
{
    UnlockPlatformLocks();
    ForgetCommitsAfterFork();
    ModuleLock.ForgetWaitersAfterFork();
    ModuleLock.Unlock();
}

} // namespace

bool RegisterForkHandlers() { return pthread_atfork(&LockForFork, &UnlockInParent, &UnlockInChild) == 0; }

} // namespace Memory
