// Storage and setters of the halyardcore test hooks. The stores are release stores, so a thread
// that starts after the install sees a fully constructed hook object.
#include "CoreHooks.h"

namespace halyard::detail {

std::atomic<testing::LockEvents*> gLockEvents{nullptr};
std::atomic<testing::AllocatorEvents*> gAllocatorEvents{nullptr};

} // namespace halyard::detail

namespace halyard::testing {

void SetLockEvents(LockEvents* events) { detail::gLockEvents.store(events, std::memory_order_release); }

void SetAllocatorEvents(AllocatorEvents* events) { detail::gAllocatorEvents.store(events, std::memory_order_release); }

} // namespace halyard::testing
