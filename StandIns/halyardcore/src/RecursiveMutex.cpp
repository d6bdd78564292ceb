// RecursiveMutex over the standard recursive mutex. Without a hook installed, Lock and Unlock cost
// the underlying mutex operation plus one relaxed load of the hook pointer.
#include <halyard/threads/RecursiveMutex.h>

#include "CoreHooks.h"

namespace halyard::threads {

RecursiveMutex::RecursiveMutex() = default;

RecursiveMutex::~RecursiveMutex() = default;

void RecursiveMutex::Lock(const char* tag) const
{
    mutex_.lock();
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        // A throwing hook must not leave the caller owning a level it will never unlock.
        try {
            events->OnLocked(*this, tag);
        } catch (...) {
            mutex_.unlock();
            throw;
        }
    }
}

void RecursiveMutex::Unlock() const
{
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        // The release happens whatever the hook does, so a throwing hook cannot leave the mutex
        // owned by a thread that believes it has let go.
        try {
            events->OnUnlocking(*this);
        } catch (...) {
            mutex_.unlock();
            throw;
        }
    }
    mutex_.unlock();
}

} // namespace halyard::threads
