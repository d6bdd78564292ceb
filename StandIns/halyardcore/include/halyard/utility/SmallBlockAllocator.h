// halyard::utility::SmallBlockAllocator: a thread-safe allocator of small blocks whose release is
// told the block's size. Exhaustion is reported by a null result; it raises nothing of its own.
#ifndef HALYARD_UTILITY_SMALLBLOCKALLOCATOR_H
#define HALYARD_UTILITY_SMALLBLOCKALLOCATOR_H

#include <halyard/CoreExport.h>

namespace halyard::utility::SmallBlockAllocator {

// A writable block of at least `size` bytes (contents indeterminate), aligned to at least 8 bytes,
// or null when none can be had. Safe to call from any thread at once. An exception can only come
// from a test hook.
HALYARD_CORE_API void* Allocate(unsigned size);

// Returns a block to the allocator. `p` is a result of Allocate (null is ignored) and `size`
// exactly the size that Allocate was given for it; sanitizer builds report a mismatch.
HALYARD_CORE_API void Dispose(void* p, unsigned size);

} // namespace halyard::utility::SmallBlockAllocator

#endif
