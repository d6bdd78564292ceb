// RecursiveMutex: an owner word and a depth over a system lock word. On Linux the lock word is a
// three-state futex mutex (0 free, 1 owned, 2 owned with possible sleepers): taking it is one
// compare-and-swap, releasing it one exchange, and only a release that finds sleepers enters the
// kernel to wake one of them. A contended Lock spins on the word for a bounded while before it
// sleeps, so a short critical section is handed over without a system call; only one waiter spins
// at a time. On Windows the lock word is a slim reader/writer lock taken exclusively, which spins
// and parks by itself.
//
// Without a hook installed, the hooks cost one relaxed load of the hook pointer per call.
//
// Under ThreadSanitizer the lock is annotated as a reentrant mutex: the sanitizer then checks the
// code that uses it with the lock's real happens-before edges, and ignores the lock's own atomics.
#include <halyard/threads/RecursiveMutex.h>

#include "CoreHooks.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define HALYARD_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALYARD_TSAN_ANNOTATIONS 1
#endif
#endif
#if defined(HALYARD_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#endif

namespace halyard::threads {

namespace {

#if defined(HALYARD_TSAN_ANNOTATIONS)
// The mutex has a constexpr constructor and so cannot announce itself to the sanitizer; the
// creation flag travels with every lock operation instead.
constexpr unsigned kTsanMutexFlags = __tsan_mutex_write_reentrant;

void AnnotatePreLock(const RecursiveMutex* m)
{
    __tsan_mutex_pre_lock(const_cast<RecursiveMutex*>(m), kTsanMutexFlags);
}
void AnnotatePostLock(const RecursiveMutex* m)
{
    __tsan_mutex_post_lock(const_cast<RecursiveMutex*>(m), kTsanMutexFlags, 0);
}
void AnnotatePreUnlock(const RecursiveMutex* m) { __tsan_mutex_pre_unlock(const_cast<RecursiveMutex*>(m), 0); }
void AnnotatePostUnlock(const RecursiveMutex* m) { __tsan_mutex_post_unlock(const_cast<RecursiveMutex*>(m), 0); }
void AnnotateDestroy(const RecursiveMutex* m) { __tsan_mutex_destroy(const_cast<RecursiveMutex*>(m), 0); }
#else
void AnnotatePreLock(const RecursiveMutex*) {}
void AnnotatePostLock(const RecursiveMutex*) {}
void AnnotatePreUnlock(const RecursiveMutex*) {}
void AnnotatePostUnlock(const RecursiveMutex*) {}
void AnnotateDestroy(const RecursiveMutex*) {}
#endif

// A nonzero identity of the calling thread, unique among the live threads of the process.
std::uintptr_t CurrentThread()
{
#if defined(_WIN32)
    return GetCurrentThreadId(); // never 0 for a thread of a user process
#else
    // The thread pointer: the address of the thread's control block, one register read.
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#endif
}

#if defined(_WIN32)

static_assert(sizeof(SRWLOCK) == sizeof(void*), "the lock word holds an SRWLOCK");

PSRWLOCK SystemLock(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }

#else

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kOwned = 1;
constexpr std::uint32_t kOwnedWithSleepers = 2;

// Rounds of the spin before a contended Lock sleeps (a few microseconds): long enough to outlast a
// short critical section on another CPU, short enough that a preempted owner costs little CPU time.
constexpr int kSpinRounds = 100;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

void CpuRelax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

// Sleeps while `state` still holds `expected`; returns on a wake, a signal or a changed word, and
// the caller looks again in every case.
void FutexWait(std::atomic<std::uint32_t>& state, std::uint32_t expected)
{
    syscall(SYS_futex, FutexWord(state), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& state)
{
    syscall(SYS_futex, FutexWord(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Takes the lock word after the fast compare-and-swap failed against another owner. One waiter at a
// time spins while the word may soon be free, so that a short critical section changes hands
// without a system call; the others sleep at once, since a crowd of spinners would fight over the
// word's cache line at every release and slow down the owner. A thread that goes to sleep, or
// wakes, marks the word as having sleepers, so the release that follows wakes the next one; that
// mark may outlive the last sleeper, which costs one needless wake call and nothing else.
__attribute__((noinline)) void TakeContended(std::atomic<std::uint32_t>& state, std::atomic<std::uint32_t>& spinning)
{
    if (spinning.load(std::memory_order_relaxed) == 0 && spinning.exchange(1, std::memory_order_relaxed) == 0) {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        for (int round = 0; round < kSpinRounds; ++round) {
            if (seen == kFree &&
                state.compare_exchange_weak(seen, kOwned, std::memory_order_acquire, std::memory_order_relaxed)) {
                spinning.store(0, std::memory_order_relaxed);
                return;
            }
            CpuRelax();
            seen = state.load(std::memory_order_relaxed);
        }
        spinning.store(0, std::memory_order_relaxed);
    }
    while (state.exchange(kOwnedWithSleepers, std::memory_order_acquire) != kFree) {
        FutexWait(state, kOwnedWithSleepers);
    }
}

#endif

} // namespace

RecursiveMutex::~RecursiveMutex() { AnnotateDestroy(this); }

inline void RecursiveMutex::TakeLevel(std::uintptr_t self) const
{
#if defined(_WIN32)
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
    }
    AcquireSRWLockExclusive(SystemLock(systemLock_));
#else
    // The first acquisition is tried before the recursion test: a module lock is rarely taken
    // again by its owner, and the failed exchange costs only that rare case.
    std::uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kOwned, std::memory_order_acquire, std::memory_order_relaxed)) {
        // Only this thread ever stores its own identity, so this read cannot be fooled by a race.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        TakeContended(state_, spinning_);
    }
#endif
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

inline void RecursiveMutex::ReleaseLevel() const
{
    AnnotatePreUnlock(this);
    if (--depth_ == 0) {
        // Cleared before the release, so no later owner can find this thread's identity here.
        owner_.store(0, std::memory_order_relaxed);
#if defined(_WIN32)
        ReleaseSRWLockExclusive(SystemLock(systemLock_));
#else
        if (state_.exchange(kFree, std::memory_order_release) == kOwnedWithSleepers) {
            FutexWakeOne(state_);
        }
#endif
    }
    AnnotatePostUnlock(this);
}

void RecursiveMutex::Lock(const char* tag) const
{
    AnnotatePreLock(this);
    TakeLevel(CurrentThread());
    AnnotatePostLock(this);
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        // A throwing hook must not leave the caller owning a level it will never unlock.
        try {
            events->OnLocked(*this, tag);
        } catch (...) {
            ReleaseLevel();
            throw;
        }
    }
}

void RecursiveMutex::Unlock() const
{
    if (owner_.load(std::memory_order_relaxed) != CurrentThread()) {
        return;
    }
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        // The release happens whatever the hook does, so a throwing hook cannot leave the mutex
        // owned by a thread that believes it has let go.
        try {
            events->OnUnlocking(*this);
        } catch (...) {
            ReleaseLevel();
            throw;
        }
    }
    ReleaseLevel();
}

} // namespace halyard::threads
