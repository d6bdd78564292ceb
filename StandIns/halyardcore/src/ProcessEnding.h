// Whether the process has begun to end, on Windows. The system then has ended every other thread
// wherever it was, and runs the modules' teardown on the ending one, so a lock or a list that one
// of those threads held stays held for good: the mutex and the small-block allocator ask here
// before they would wait on one.
#ifndef HALYARD_SRC_PROCESSENDING_H
#define HALYARD_SRC_PROCESSENDING_H

#if defined(_WIN32)

namespace halyard::detail {

// True from the moment the process has begun to end; false before, and where the system keeps no
// such record. Safe to call at any time, from the library's teardown included.
bool ProcessEnding() noexcept;

} // namespace halyard::detail

#endif

#endif
