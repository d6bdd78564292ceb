// The installed test hooks of halyardcore, shared between the setters and the services that call
// them. The services read them with one relaxed load; null means no hook.
#ifndef HALYARD_SRC_COREHOOKS_H
#define HALYARD_SRC_COREHOOKS_H

#include <halyard/testing/CoreTestHooks.h>
// Their declarations, where the inline paths read the hooks, carry the export attribute.
#include <halyard/threads/RecursiveMutex.h>
#include <halyard/utility/SmallBlockAllocator.h>

#include <atomic>

namespace halyard::detail {

extern std::atomic<testing::LockEvents*> gLockEvents;
extern std::atomic<testing::AllocatorEvents*> gAllocatorEvents;

} // namespace halyard::detail

#endif
