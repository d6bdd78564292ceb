// A fork made by a threaded host while its other threads are inside the library: the child's one
// thread, the forking one, must find every lock of the library free and everything the locks guard
// whole, where it would otherwise wait forever for a thread that the child does not have. As the C
// library's allocator does, the library takes its locks before the fork, ModuleLock first (the
// platform's locks are taken under it, never it under them), and releases them after it: in the
// parent as they were, in the child once the waiters of the parent are forgotten. The calls those
// other threads were making never return in the child. POSIX only: Windows has no fork.
#ifndef MEMORY_SRC_FORKHANDLERS_H
#define MEMORY_SRC_FORKHANDLERS_H

namespace Memory {

// Registers the handlers with the C library, which drops them when the library is unloaded; called
// once, as the library loads. False when the C library has no room for them.
bool RegisterForkHandlers();

} // namespace Memory

#endif
