// SmallBlockAllocator over the C++ runtime's allocator, which is thread-safe and fast for small
// sizes. Blocks are released with sized deallocation, so that an ASan build reports a Dispose
// whose size differs from the one given to Allocate.
#include <halyard/utility/SmallBlockAllocator.h>

#include "CoreHooks.h"

#include <cstddef>
#include <new>

namespace halyard::utility::SmallBlockAllocator {

namespace {

void Release(void* p, unsigned size) noexcept
{
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, static_cast<std::size_t>(size));
#else
    static_cast<void>(size);
    ::operator delete(p);
#endif
}

} // namespace

void* Allocate(unsigned size)
{
    testing::AllocatorEvents* events = detail::gAllocatorEvents.load(std::memory_order_relaxed);
    if (events != nullptr && !events->OnAllocate(size)) {
        return nullptr;
    }
    return ::operator new(static_cast<std::size_t>(size), std::nothrow);
}

void Dispose(void* p, unsigned size)
{
    if (p == nullptr) {
        return;
    }
    testing::AllocatorEvents* events = detail::gAllocatorEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        // The block goes back even when the hook throws, so a failing hook cannot leak it.
        try {
            events->OnDispose(p, size);
        } catch (...) {
            Release(p, size);
            throw;
        }
    }
    Release(p, size);
}

} // namespace halyard::utility::SmallBlockAllocator
