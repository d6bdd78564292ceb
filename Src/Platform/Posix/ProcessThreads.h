// Whether the process has ever had a second thread, as the C library tells it: the private heap's
// first writes and the commit-ahead call act only then, since with one thread no other CPU can be
// made to wait for a page.
#ifndef MEMORY_SRC_PLATFORM_POSIX_PROCESSTHREADS_H
#define MEMORY_SRC_PLATFORM_POSIX_PROCESSTHREADS_H

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define MEMORY_KNOWS_SINGLE_THREADED 1
#endif

namespace Memory::Platform::Posix {

// True once a second thread has started (and for good), or where the C library cannot tell.
[[gnu::always_inline]] inline bool ProcessHasThreads()
{
#if defined(MEMORY_KNOWS_SINGLE_THREADED)
    return __libc_single_threaded == 0;
#else
    return true;
#endif
}

} // namespace Memory::Platform::Posix

#endif
