// halyard::threads::RecursiveMutex: a recursive mutex whose Lock and Unlock are const, so that a
// const owner can serialise through it. Lock blocks while another thread owns the mutex; the owner
// may lock again and keeps ownership until it has unlocked as often as it locked.
//
// It is built for a lock that every thread of a process passes through: an uncontended Lock is one
// atomic bit-set and an uncontended Unlock one atomic subtraction; a released mutex is free for
// whichever thread comes first, so a thread that calls again at once keeps it; a contended Lock
// spins for a while (one waiter at a time), so that a short critical section changes hands without
// a system call, and only then sleeps in the kernel.
// The constructor is constexpr, so a mutex with static storage duration is constant-initialised
// and usable before any dynamic initialiser of the program has run.
#ifndef HALYARD_THREADS_RECURSIVEMUTEX_H
#define HALYARD_THREADS_RECURSIVEMUTEX_H

#include <halyard/CoreExport.h>

#include <atomic>
#include <cstdint>

namespace halyard::testing {
class LockEvents;
}

namespace halyard::threads {

class RecursiveMutex {
public:
    constexpr RecursiveMutex() noexcept = default;
    // Precondition: no thread owns the mutex.
    HALYARD_CORE_API ~RecursiveMutex();

    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Acquires the mutex for the calling thread, waiting while another thread owns it. `tag` is a
    // static NUL-terminated text naming the caller; it is only passed on to the test hooks. When
    // Lock lets an exception out (only a test hook can raise one), the calling thread does not
    // own the mutex by that call.
    HALYARD_CORE_API void Lock(const char* tag) const;

    // Releases one level of ownership of the calling thread. When a test hook raises an exception
    // here, the level is released all the same and the exception passes out. A thread that does
    // not own the mutex changes nothing by calling it: no level is released and no hook runs.
    HALYARD_CORE_API void Unlock() const;

private:
    bool TakeLevel(std::uintptr_t self) const;
    void TakeLevelHeld(std::uintptr_t self) const;
    void LockHeld(std::uintptr_t self, const char* tag) const;
    void ReleaseLevel() const;
    void ReportLocked(halyard::testing::LockEvents* events, const char* tag) const;
    void ReportUnlockingAndRelease(halyard::testing::LockEvents* events) const;

#if defined(_WIN32)
    // The system's slim reader/writer lock, taken exclusively; an all-zero word is its unlocked
    // state. Only the owner-less transitions go through it: recursion is counted below.
    mutable void* systemLock_ = nullptr;
#else
    // Bit 0: owned; bit 1: threads may be sleeping on this word. All zero: free, nobody asleep.
    mutable std::atomic<std::uint32_t> state_{0};
    // Bit 0: a waiting thread spins on state_, and the other waiters sleep instead of spinning too.
    // The bits above: how long the spinner lets a released state_ lie free before it takes it,
    // learnt from how soon the releasing threads come back (0: not learnt yet).
    mutable std::atomic<std::uint32_t> spinner_{0};
#endif
    // The owning thread's identity, 0 while free. Written only by the owner (its own identity on
    // acquiring, 0 before releasing), so a thread that reads its own identity here owns the mutex.
    mutable std::atomic<std::uintptr_t> owner_{0};
    // Levels of ownership held by the owner (on Linux its top bit marks a mutex taken while the
    // process had only one thread); read and written only by the owning thread.
    mutable std::uint32_t depth_ = 0;
};

} // namespace halyard::threads

#endif
