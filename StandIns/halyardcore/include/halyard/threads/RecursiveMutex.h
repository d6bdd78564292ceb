// halyard::threads::RecursiveMutex: a recursive mutex whose Lock and Unlock are const, so that a
// const owner can serialise through it. Lock blocks while another thread owns the mutex; the owner
// may lock again and keeps ownership until it has unlocked as often as it locked.
#ifndef HALYARD_THREADS_RECURSIVEMUTEX_H
#define HALYARD_THREADS_RECURSIVEMUTEX_H

#include <halyard/CoreExport.h>

#include <mutex>

namespace halyard::threads {

class RecursiveMutex {
public:
    HALYARD_CORE_API RecursiveMutex();
    // Precondition: no thread owns the mutex.
    HALYARD_CORE_API ~RecursiveMutex();

    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Acquires the mutex for the calling thread, waiting while another thread owns it. `tag` is a
    // static NUL-terminated text naming the caller; it is only passed on to the test hooks. When
    // Lock lets an exception out (only a test hook can raise one), the calling thread does not
    // own the mutex by that call.
    HALYARD_CORE_API void Lock(const char* tag) const;

    // Precondition: the calling thread owns the mutex. Releases one level of ownership. When a
    // test hook raises an exception here, the level is released all the same and the exception
    // passes out.
    HALYARD_CORE_API void Unlock() const;

private:
    mutable std::recursive_mutex mutex_;
};

} // namespace halyard::threads

#endif
