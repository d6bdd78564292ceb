// halyard::threads::RecursiveMutex: a recursive mutex whose Lock and Unlock are const, so that a
// const owner can serialise through it. Lock blocks while another thread owns the mutex; the owner
// may lock again and keeps ownership until it has unlocked as often as it locked.
//
// It is built for a lock that every thread of a process passes through: an uncontended Lock is one
// atomic bit-set and an uncontended Unlock one compare-and-swap; a released mutex is free for
// whichever thread comes first, so a thread that calls again at once keeps it; a contended Lock
// spins for a while (one waiter at a time), so that a short critical section changes hands without
// a system call, and only then sleeps in the kernel. While the process has one thread, Lock and
// Unlock of a free mutex are plain stores made inline in the caller (see below).
// The constructor is constexpr, so a mutex with static storage duration is constant-initialised
// and usable before any dynamic initialiser of the program has run.
#ifndef HALYARD_THREADS_RECURSIVEMUTEX_H
#define HALYARD_THREADS_RECURSIVEMUTEX_H

#include <halyard/CoreExport.h>

#include <atomic>
#include <cstdint>

// While the process has one thread, an uncontended Lock and its Unlock are taken inline, in the
// caller, with plain loads and stores: on Linux with the C library's "only one thread" flag, and
// not under ThreadSanitizer, which sees the lock only through the annotated out-of-line calls.
// Everything else (recursion, a held word, threads, the test hooks) goes to those calls.
#if defined(__SANITIZE_THREAD__)
#define HALYARD_MUTEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALYARD_MUTEX_TSAN 1
#endif
#endif
#if !defined(_WIN32) && !defined(HALYARD_MUTEX_TSAN) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HALYARD_MUTEX_ALONE_INLINE 1
#endif

namespace halyard::testing {
class LockEvents;
}

#if defined(HALYARD_MUTEX_ALONE_INLINE)
namespace halyard::detail {
// The installed lock hook, null when none (set by testing::SetLockEvents); the inline paths read it.
HALYARD_CORE_API extern std::atomic<testing::LockEvents*> gLockEvents;
} // namespace halyard::detail
#endif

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
    // Where there is no inline path (Windows, ThreadSanitizer) Lock and Unlock are out of line
    // themselves, so that a caller imports them and nothing else, as the host's core runtime
    // library exports them.
#if defined(HALYARD_MUTEX_ALONE_INLINE)
    void Lock(const char* tag) const;
#else
    HALYARD_CORE_API void Lock(const char* tag) const;
#endif

    // Releases one level of ownership of the calling thread. When a test hook raises an exception
    // here, the level is released all the same and the exception passes out. A thread that does
    // not own the mutex changes nothing by calling it: no level is released and no hook runs.
#if defined(HALYARD_MUTEX_ALONE_INLINE)
    void Unlock() const;
#else
    HALYARD_CORE_API void Unlock() const;
#endif

    // Whether a thread is waiting for the mutex by spinning, and so runs the waiter work (see
    // SetWaiterWork) soon: a hint, which may be out of date as soon as it is read. Always false
    // where waiters do not spin (Windows).
    HALYARD_CORE_API bool HasSpinningWaiter() const noexcept;

    // How many threads have waited for the mutex so long (10 ms) that each release now hands it to
    // one of them: a hint for diagnostics and tests, out of date as soon as it is read. Always 0
    // where the system's lock word decides who gets the mutex (Windows).
    HALYARD_CORE_API std::uint32_t StarvingWaiters() const noexcept;

    // Work for the spinning waiter of this mutex to do while the mutex stays held: it is called
    // between two looks at the held lock word, and once more after the waiter has stopped showing
    // as spinning, before it sleeps. So the owner can hand work over and be sure it is not left
    // undone: it publishes the work with a sequentially consistent store, then asks
    // HasSpinningWaiter again; while that still says true, the waiter's next call sees the work,
    // and once it says false, the owner takes back what no call has taken and does it itself. It
    // runs on a thread that owns no mutex by this wait, must not take a RecursiveMutex, and must
    // return soon. Null (the default) for none. Waiters of other mutexes never run it.
    HALYARD_CORE_API void SetWaiterWork(void (*work)()) const noexcept;

#if !defined(_WIN32)
    // For the child of a fork, on its one thread, which owns the mutex (it took it before forking):
    // forgets the waiters, threads of the parent that the child does not have. The mark of a
    // spinning waiter would otherwise keep the child's own waiters from spinning and its releases
    // from waking them, the count of starving waiters would have every release hand the mutex
    // over to nobody, and the parked mark would cost one needless wake.
    HALYARD_CORE_API void ForgetWaitersAfterFork() const noexcept;
#endif

private:
    // Lock and Unlock in full, for every case the inline paths leave to them.
    HALYARD_CORE_API void LockCall(const char* tag) const;
    HALYARD_CORE_API void UnlockCall() const;
#if defined(HALYARD_MUTEX_ALONE_INLINE)
    bool TryLockAlone() const;
    bool TryUnlockAlone() const;
#endif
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
    // Bit 0: owned; bit 1: threads may be sleeping on this word; bit 2: handed over to the starving
    // waiter whose turn has come; the bits above: how many waiters are starving. All zero: free,
    // nobody asleep.
    mutable std::atomic<std::uint32_t> state_{0};
    // Bit 0: a waiting thread spins on state_, and the other waiters sleep instead of spinning too.
    // The bits above: how long the spinner lets a released state_ lie free before it takes it,
    // learnt from how soon the releasing threads come back (0: not learnt yet).
    mutable std::atomic<std::uint32_t> spinner_{0};
    // The waiter work (SetWaiterWork), or null.
    mutable std::atomic<void (*)()> waiterWork_{nullptr};
#endif
    // The owning thread's identity, 0 while free. Written only by the owner (its own identity on
    // acquiring, 0 before releasing), so a thread that reads its own identity here owns the mutex.
    mutable std::atomic<std::uintptr_t> owner_{0};
    // Levels of ownership held by the owner (on Linux its top bit marks a mutex taken while the
    // process had only one thread); read and written only by the owning thread.
    mutable std::uint32_t depth_ = 0;
#if !defined(_WIN32)
    // The turns of the starving waiters: each takes the next number as it counts itself starving,
    // and only the one whose number is served takes the word, so that they are served in the order
    // they began to starve; the others sleep on starvingServed_ until it reaches theirs. Both wrap
    // around.
    mutable std::atomic<std::uint32_t> starvingTurns_{0};
    mutable std::atomic<std::uint32_t> starvingServed_{0};
#endif

#if defined(HALYARD_MUTEX_ALONE_INLINE)
    // The top bit of the depth marks a mutex taken while the process had one thread, with plain
    // stores; its last release is plain too if the process still has one thread.
    static constexpr std::uint32_t kTakenAlone = 0x80000000u;
    static constexpr std::uint32_t kLockedBit = 1; // bit 0 of state_
#endif
};

#if defined(HALYARD_MUTEX_ALONE_INLINE)

// The first level of a mutex that no thread holds, taken while the process has one thread and no
// hook is installed, as LockCall would take it then. The flag turns false before a second thread
// starts, and the start orders everything written before it.
inline bool RecursiveMutex::TryLockAlone() const
{
    if (!__libc_single_threaded || detail::gLockEvents.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    const std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kLockedBit) != 0) {
        return false; // held: by this thread, one level more
    }
    state_.store(seen | kLockedBit, std::memory_order_relaxed);
    owner_.store(reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()), std::memory_order_relaxed);
    depth_ = kTakenAlone | 1;
    return true;
}

// The last level of a mutex that TryLockAlone or LockCall took while the process had one thread,
// let go while it still has one and no hook is installed, as UnlockCall would let it go then. The
// owner test comes first: depth_ is the owner's alone to read.
inline bool RecursiveMutex::TryUnlockAlone() const
{
    if (!__libc_single_threaded ||
        owner_.load(std::memory_order_relaxed) != reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()) ||
        depth_ != (kTakenAlone | 1) || detail::gLockEvents.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    state_.store(state_.load(std::memory_order_relaxed) & ~kLockedBit, std::memory_order_relaxed);
    return true;
}

inline void RecursiveMutex::Lock(const char* tag) const
{
    if (!TryLockAlone()) {
        LockCall(tag);
    }
}

inline void RecursiveMutex::Unlock() const
{
    if (!TryUnlockAlone()) {
        UnlockCall();
    }
}

#endif

} // namespace halyard::threads

#endif
