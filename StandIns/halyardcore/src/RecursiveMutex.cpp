// RecursiveMutex: an owner word and a depth over a system lock word. On Linux the lock word holds
// the bits "locked" and "parked" (threads may be asleep on it), and "handed over" with a count of
// starving waiters (below). Taking a free word is one atomic bit-set and releasing it one
// compare-and-swap; a released word is free for whichever thread comes first, so a thread that
// re-enters quickly keeps the lock, and the data it guards, on its own CPU instead of handing both
// over at every release. At most one waiter spins; the others sleep on a futex. A release enters
// the kernel only when it finds parked threads and no spinner, and then wakes one thread and clears
// the mark, which that thread sets again when it acquires or goes back to sleep, so no second wake
// is spent while the first woken thread is still on its way. That freedom is bounded: a waiter kept
// out for longer than 10 ms marks itself starving, and from then on every release hands the lock
// straight to a starving waiter, in the order they began to starve (the word stays held for it, and
// only it is woken), until none is left. Without the bound, threads that keep calling keep the lock
// among themselves and a sleeper can wait for a tenth of a second or more. The bound is that long
// because every change of owner costs the new one its cache: with 1 ms, four threads churning
// handles went a third to a half slower; with 10 ms, 5 to 10 percent.
// On Windows the lock word is a slim reader/writer lock taken exclusively, which spins and parks
// by itself; a Lock that finds it held while the process ends, by a thread the system has ended,
// ends the process.
//
// Without a hook installed, the hooks cost one relaxed load of the hook pointer per call.
//
// Under ThreadSanitizer the lock is annotated as a reentrant mutex: the sanitizer then checks the
// code that uses it with the lock's real happens-before edges, and ignores the lock's own atomics,
// but not the waiter work that a waiter runs inside its Lock.
#include <halyard/threads/RecursiveMutex.h>

#include "CoreHooks.h"
#include "ProcessEnding.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <algorithm>
#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

// HALYARD_MUTEX_TSAN and HALYARD_MUTEX_ALONE_INLINE come from the header, so that this file and
// the inline paths of its callers agree on both.
#if defined(HALYARD_MUTEX_TSAN)
#define HALYARD_TSAN_ANNOTATIONS 1
#include <sanitizer/tsan_interface.h>
#endif

// HALYARD_MUTEX_ALONE_INLINE: the C library's "only one thread" flag, where it has one. Under
// ThreadSanitizer the lock keeps to its atomic operations throughout, so that the sanitizer sees the
// same lock in every process.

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
// Around the waiter work, which a waiter runs inside its Lock: the sanitizer checks it as the code
// it is, where it ignores the rest of the Lock.
void AnnotatePreDivert(const RecursiveMutex* m) { __tsan_mutex_pre_divert(const_cast<RecursiveMutex*>(m), 0); }
void AnnotatePostDivert(const RecursiveMutex* m) { __tsan_mutex_post_divert(const_cast<RecursiveMutex*>(m), 0); }
#else
void AnnotatePreLock(const RecursiveMutex*) {}
void AnnotatePostLock(const RecursiveMutex*) {}
void AnnotatePreUnlock(const RecursiveMutex*) {}
void AnnotatePostUnlock(const RecursiveMutex*) {}
void AnnotateDestroy(const RecursiveMutex*) {}
[[maybe_unused]] void AnnotatePreDivert(const RecursiveMutex*) {}
[[maybe_unused]] void AnnotatePostDivert(const RecursiveMutex*) {}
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

// The exit code of a process ended on a lock that is never released: the system's own code for a
// wait on a lock that never comes (STATUS_POSSIBLE_DEADLOCK).
constexpr UINT kOrphanedLockExitCode = 0xC0000194u;

// Takes the lock word that another thread holds. While the process ends that thread has been
// ended with the word held, and nothing will release it: the process is ended at once, as the
// system ends it when its own critical section is found so, rather than left waiting for good.
[[gnu::noinline]] void WaitForSystemLock(void*& word)
{
    if (halyard::detail::ProcessEnding()) {
        TerminateProcess(GetCurrentProcess(), kOrphanedLockExitCode);
    }
    AcquireSRWLockExclusive(SystemLock(word));
}

#else

// The lock word's bits.
constexpr std::uint32_t kLocked = 1; // a thread owns the word
// Threads may be asleep on the word. Set by a thread before it sleeps; cleared by the release that
// wakes one of them; set again by every thread that wakes, when it acquires or sleeps again, since
// it cannot tell whether others still sleep. A mark that outlives the last sleeper costs one
// needless wake call and nothing else.
constexpr std::uint32_t kParked = 2;
// Set with kLocked by a release that hands the word to the starving waiter whose turn has come
// (see starvingServed_), which clears it as it takes over; nobody else takes a word so marked.
constexpr std::uint32_t kHandedOver = 4;
// The bits from here up count the starving waiters: those that have waited longer than
// kStarvingAfterNs. While there is one, every release hands the word over instead of freeing it.
constexpr std::uint32_t kStarvingOne = 8;
constexpr std::int64_t kStarvingAfterNs = 10000000;

// The futex wake sets on the lock word: a release wakes a sleeper that is not starving, a handover
// the starving waiter whose turn has come (the only one asleep there). The starving waiters whose
// turn has not come sleep on the turn served instead, each in the set of a bit chosen by its turn,
// which the taker of the turn before wakes (with more than 32 starving, those whose turns share
// the bit wake with it, and sleep again).
constexpr std::uint32_t kSleeperSet = 1;
constexpr std::uint32_t kStarvingSet = 2;
std::uint32_t TurnSet(std::uint32_t turn) { return 1u << (turn % 32); }

// The spinner word: bit 0 is set while a waiter spins; the bits above hold the spinner's patience,
// which the next spinner takes over.
constexpr std::uint32_t kSpinnerActive = 1;

// A spinning waiter looks at the word once per poll, a good many pause instructions apart (a
// pause is some tens of nanoseconds, so a poll is a microsecond or two): each look takes the
// word's cache line away from the owner, whose next lock or release then waits for it, and a
// thread that re-enters the module at once pays that at every critical section when the spinner
// looks often. While the word stays held the spinner looks ever more rarely, doubling the pauses of
// each poll up to kMaxPausesPerPoll (some tens of microseconds); a poll that finds the word free
// brings it back to the shortest, so that the free polls of its patience follow one another closely.
constexpr std::uint32_t kPausesPerPoll = 64;
constexpr std::uint32_t kMaxPausesPerPoll = 1024;
// Patience: how many polls in a row the spinner lets a released word lie free before it takes it.
// A thread that re-enters the module at once after its release gets the lock back and keeps its
// cache warm; a handover only pays when the releaser stays away. The spinner learns the pattern: a
// word taken by another thread while it held back raises its patience, a word it had to take
// itself after waiting lowers it. The bounds keep the idle time of a released word within some
// tens of microseconds; the upper one outlasts the short absences of an owner that keeps calling
// (a page fault, a wake-up call for a sleeper), after which a handover would cost more than the
// wait.
constexpr std::uint32_t kMinPatience = 1;
constexpr std::uint32_t kMaxPatience = 16;
constexpr std::uint32_t kFirstPatience = 4;
// A spinner gives up and sleeps once it has seen the word held without a release for this many
// pauses in a row (about a millisecond: a long critical section or an owner that lost its CPU), or
// after this many pauses in all (some milliseconds: others keep taking the lock before it). Both
// are long because a spinner that gives up costs the owner more than its spinning does: its sleep
// sets the parked mark, so the owner's next release wakes a thread (a system call of some
// microseconds, with an interrupt to another CPU), and the woken thread often takes the word while
// the owner is still in that call, so the guarded data moves to its CPU. The polls of a held word
// are rare by then, so its cache line stays with the owner.
constexpr std::uint32_t kHeldPauseLimit = 32768;
constexpr std::uint32_t kSpinPauseLimit = 262144;
// How often the spinner reads the clock (see SpinForRelease): some tens of microseconds.
constexpr std::uint32_t kPausesBetweenClockLooks = 2048;
// How long a starving waiter spins for the handover before it sleeps.
constexpr std::uint32_t kStarvingSpinPauseLimit = 8192;

// Runs the waiter work of the mutex waited for (SetWaiterWork), if it has one.
void DoWaiterWork(const RecursiveMutex* mutex, const std::atomic<void (*)()>& waiterWork)
{
    if (void (*work)() = waiterWork.load(std::memory_order_acquire)) {
        AnnotatePreDivert(mutex);
        work();
        AnnotatePostDivert(mutex);
    }
}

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

// The time the futex call takes, laid out as the system call reads it on every target (two longs),
// whatever size the C library gives its own time values.
struct FutexTime {
    long seconds;
    long nanoseconds;
};

std::int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps in the wake set `set` while `state` still holds `expected`, until `deadlineNs` on the
// monotonic clock if one is given (nonzero); returns on a wake, a signal, a changed word or the
// deadline, and the caller looks again in every case. errno stays as the caller had it: all but a
// wake are reported through it, and a Lock fails in none of them.
void FutexWait(std::atomic<std::uint32_t>& state, std::uint32_t expected, std::uint32_t set, std::int64_t deadlineNs)
{
    const int callerErrno = errno;
    FutexTime deadline{static_cast<long>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
    syscall(SYS_futex, FutexWord(state), FUTEX_WAIT_BITSET_PRIVATE, expected, deadlineNs != 0 ? &deadline : nullptr,
            nullptr, set);
    errno = callerErrno;
}

void FutexWakeSleeper(std::atomic<std::uint32_t>& state)
{
    syscall(SYS_futex, FutexWord(state), FUTEX_WAKE_BITSET_PRIVATE, 1, nullptr, nullptr, kSleeperSet);
}

void FutexWakeStarving(std::atomic<std::uint32_t>& state)
{
    syscall(SYS_futex, FutexWord(state), FUTEX_WAKE_BITSET_PRIVATE, 1, nullptr, nullptr, kStarvingSet);
}

// Whether the starving waiter of `turn` may take the word it has just seen. A word seen free or
// handed over was left so by a release, and the turn served was set before it by the last starving
// taker; a look at the word again, with acquire order (the word seen may have been read relaxed),
// makes that store visible.
bool TurnHasCome(const std::atomic<std::uint32_t>& state, const std::atomic<std::uint32_t>& served, std::uint32_t turn)
{
    static_cast<void>(state.load(std::memory_order_acquire));
    return served.load(std::memory_order_seq_cst) == turn;
}

// After the starving waiter of `turn` has taken the word: serves the next turn, and wakes its
// waiter if there is one, which may be asleep on the turn served. Sequentially consistent, as the
// waiters' taking of turns and their look at the turn served before they sleep on it: either this
// sees the next turn taken, or its waiter sees it served.
void ServeNextTurn(std::atomic<std::uint32_t>& served, const std::atomic<std::uint32_t>& turns, std::uint32_t turn)
{
    served.store(turn + 1, std::memory_order_seq_cst);
    if (turns.load(std::memory_order_seq_cst) != turn + 1) {
        syscall(SYS_futex, FutexWord(served), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, TurnSet(turn + 1));
    }
}

// Takes a free word as it stands, adding the parked mark for a thread that has slept (see kParked)
// and taking a starving thread off the count.
bool TryTakeFree(std::atomic<std::uint32_t>& state, std::uint32_t& seen, bool hasSlept, bool starving)
{
    const std::uint32_t taken = (seen | kLocked | (hasSlept ? kParked : 0)) - (starving ? kStarvingOne : 0);
    return state.compare_exchange_weak(seen, taken, std::memory_order_acquire, std::memory_order_relaxed);
}

// Takes a word handed over to the starving waiters, for one of them. The parked mark is kept: the
// handover woke no one else.
bool TryTakeHandedOver(std::atomic<std::uint32_t>& state, std::uint32_t& seen)
{
    return state.compare_exchange_weak(seen, (seen & ~kHandedOver) - kStarvingOne, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

// The spinner's wait: polls the word until it has lain free for `patience` polls in a row and this
// thread takes it, or until a limit is reached, or until the thread has waited since `sinceNs` long
// enough to starve (kStarvingAfterNs): a spinner that keeps finding the word free and taken again
// before its patience runs out would otherwise spin on for its whole limit, some milliseconds past
// that bound. Returns whether the word was taken. Clears the active bit on the way out, before the
// caller looks at the word again to sleep: a release that still saw the bit set skipped its wake,
// and the caller's next look at the word sees that release.
bool SpinForRelease(const RecursiveMutex* mutex, std::atomic<std::uint32_t>& state, std::atomic<std::uint32_t>& spinner,
                    const std::atomic<void (*)()>& waiterWork, bool hasSlept, std::int64_t sinceNs)
{
    std::uint32_t patience = spinner.load(std::memory_order_relaxed) >> 1;
    if (patience == 0) {
        patience = kFirstPatience;
    }
    bool taken = false;
    std::uint32_t freePolls = 0;
    std::uint32_t pauses = kPausesPerPoll;
    std::uint32_t heldPauses = 0;
    std::uint32_t nextClockLook = kPausesBetweenClockLooks;
    for (std::uint32_t spun = 0; spun < kSpinPauseLimit && heldPauses < kHeldPauseLimit; spun += pauses) {
        std::uint32_t seen = state.load(std::memory_order_relaxed);
        if ((seen & kLocked) != 0) {
            if (freePolls != 0) {
                // Taken by another thread while this one held back: holding back paid.
                patience = std::min(patience + 1, kMaxPatience);
                freePolls = 0;
                heldPauses = 0;
            } else if (heldPauses != 0) {
                pauses = std::min(pauses * 2, kMaxPausesPerPoll);
            }
            heldPauses += pauses;
            DoWaiterWork(mutex, waiterWork);
        } else if (++freePolls >= patience) {
            if (TryTakeFree(state, seen, hasSlept, false)) {
                // Nobody came back for it in time: take a released word sooner next time.
                patience = std::max(patience - 1, kMinPatience);
                taken = true;
                break;
            }
            freePolls = 0;
        } else {
            pauses = kPausesPerPoll;
        }
        for (std::uint32_t pause = 0; pause < pauses; ++pause) {
            CpuRelax();
        }
        if (spun >= nextClockLook) {
            if (MonotonicNs() - sinceNs > kStarvingAfterNs) {
                break;
            }
            nextClockLook = spun + kPausesBetweenClockLooks;
        }
    }
    spinner.store(patience << 1, std::memory_order_seq_cst);
    if (!taken) {
        // What was handed over to this spinner is done before it sleeps. The look comes after the
        // active bit is cleared: an owner that hands work over and then still finds the bit set
        // (both sequentially consistent, as the bit's clearing and this look) is sure that the
        // work is seen here; one that finds it clear takes its work back (SetWaiterWork).
        DoWaiterWork(mutex, waiterWork);
    }
    return taken;
}

// A starving waiter's spin: polls the word until it is handed over or free, or for a limit (some
// hundreds of microseconds: an owner that lost its CPU); returns the word last seen.
std::uint32_t AwaitHandOver(std::atomic<std::uint32_t>& state)
{
    std::uint32_t seen = state.load(std::memory_order_relaxed);
    std::uint32_t pauses = kPausesPerPoll;
    for (std::uint32_t spun = 0; spun < kStarvingSpinPauseLimit; spun += pauses) {
        if ((seen & (kLocked | kHandedOver)) != kLocked) {
            break;
        }
        for (std::uint32_t pause = 0; pause < pauses; ++pause) {
            CpuRelax();
        }
        pauses = std::min(pauses * 2, kMaxPausesPerPoll);
        seen = state.load(std::memory_order_relaxed);
    }
    return seen;
}

// Takes the lock word after the fast bit-set found it locked by another thread. One waiter at a
// time spins, so that a short critical section changes hands without a system call and a release
// needs no wake while it spins; a crowd of spinners would fight over the word's cache line at every
// release and slow down the owner. The others sleep until a release wakes them, and then compete
// for the word again like any newcomer. A waiter that this leaves out for longer than
// kStarvingAfterNs (its sleeps and its spin end there at the latest) takes a turn, counts itself
// starving, and waits for its turn, asleep on the turn served, and then for a release to hand the
// word to it, asleep in the wake set that only such releases wake. In turn, because a handover
// wakes one sleeper, and one that woke to find the word taken by a waiter starving since just now
// would sleep again behind all the others, and could lose so again and again. The turns are waited
// for on a word of their own, which only moves forward, since a lock word handed over for the
// turn after this waiter's can look as it did when handed over for this one's.
__attribute__((noinline)) void TakeContended(const RecursiveMutex* mutex, std::atomic<std::uint32_t>& state,
                                             std::atomic<std::uint32_t>& spinner,
                                             const std::atomic<void (*)()>& waiterWork,
                                             std::atomic<std::uint32_t>& turns, std::atomic<std::uint32_t>& served)
{
    const std::int64_t sinceNs = MonotonicNs();
    bool hasSlept = false;
    bool starving = false;
    bool starvingHasSpun = false;
    std::uint32_t turn = 0;
    for (;;) {
        // A waiter woken after the bound counts itself starving below without spinning again.
        if (!starving && (!hasSlept || MonotonicNs() - sinceNs <= kStarvingAfterNs) &&
            (spinner.load(std::memory_order_relaxed) & kSpinnerActive) == 0 &&
            (spinner.fetch_or(kSpinnerActive, std::memory_order_relaxed) & kSpinnerActive) == 0 &&
            SpinForRelease(mutex, state, spinner, waiterWork, hasSlept, sinceNs)) {
            return;
        }
        std::uint32_t seen = state.load(std::memory_order_seq_cst);
        for (;;) {
            // A starving waiter takes the word, free or handed over, only in its turn.
            if ((seen & kLocked) == 0) {
                if (!starving || TurnHasCome(state, served, turn)) {
                    if (TryTakeFree(state, seen, hasSlept, starving)) {
                        if (starving) {
                            ServeNextTurn(served, turns, turn);
                        }
                        return;
                    }
                    continue;
                }
            } else if (starving && (seen & kHandedOver) != 0 && TurnHasCome(state, served, turn)) {
                if (TryTakeHandedOver(state, seen)) {
                    ServeNextTurn(served, turns, turn);
                    return;
                }
                continue;
            }
            if (!starving && MonotonicNs() - sinceNs > kStarvingAfterNs) {
                // Counted before the next look, so that a release from now on either hands the
                // word over or has freed it already, and the look below sees which. The turn is
                // taken first, so that every waiter counted has one.
                turn = turns.fetch_add(1, std::memory_order_seq_cst);
                seen = state.fetch_add(kStarvingOne, std::memory_order_seq_cst) + kStarvingOne;
                starving = true;
                continue;
            }
            if (starving) {
                const std::uint32_t servedNow = served.load(std::memory_order_seq_cst);
                if (servedNow != turn) {
                    // Earlier turns come first: asleep until the turn served has moved on.
                    FutexWait(served, servedNow, TurnSet(turn), 0);
                    hasSlept = true;
                    seen = state.load(std::memory_order_seq_cst);
                    continue;
                }
            }
            if (starving && !starvingHasSpun) {
                // The next release hands the word over: a waiter that is awake for it takes it at
                // once, where a sleeper would leave it held by nobody until the wake reaches it.
                starvingHasSpun = true;
                seen = AwaitHandOver(state);
                continue;
            }
            if ((seen & kParked) == 0 && !state.compare_exchange_weak(seen, seen | kParked, std::memory_order_relaxed,
                                                                      std::memory_order_relaxed)) {
                continue;
            }
            FutexWait(state, seen | kParked, starving ? kStarvingSet : kSleeperSet,
                      starving ? 0 : sinceNs + kStarvingAfterNs);
            hasSlept = true;
            break;
        }
    }
}

// After a release that found the parked mark: wakes one sleeper, unless a spinner is at hand. The
// spinner either takes the word, which keeps the mark for its own release, or goes to sleep behind
// a later owner, whose release wakes one; either way nobody is left asleep on a free word. Of
// releases that race here, only the one that clears the mark wakes.
void WakeAfterRelease(std::atomic<std::uint32_t>& state, std::atomic<std::uint32_t>& spinner)
{
    if ((spinner.load(std::memory_order_seq_cst) & kSpinnerActive) != 0) {
        return;
    }
    if ((state.fetch_and(~kParked, std::memory_order_relaxed) & kParked) != 0) {
        FutexWakeSleeper(state);
    }
}

// The release of a word that others have marked (`seen`): while waiters starve, the word stays held
// and is marked as handed over, so that nobody but the starving waiter whose turn has come takes
// it, and that one is woken; otherwise it is freed, and a sleeper woken if one may sleep.
// Sequentially consistent, as the spinner's clearing of its active bit: either the release sees
// the spinner still active, or the spinner's next look sees the release.
__attribute__((noinline)) void ReleaseMarkedWord(std::atomic<std::uint32_t>& state, std::atomic<std::uint32_t>& spinner,
                                                 std::uint32_t seen)
{
    for (;;) {
        if (seen >= kStarvingOne) {
            if (state.compare_exchange_weak(seen, seen | kHandedOver, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                FutexWakeStarving(state);
                return;
            }
        } else if (state.compare_exchange_weak(seen, seen & ~kLocked, std::memory_order_seq_cst,
                                               std::memory_order_relaxed)) {
            if ((seen & kParked) != 0) {
                WakeAfterRelease(state, spinner);
            }
            return;
        }
    }
}

// Releases a word that this thread owns: one atomic step when nobody has marked it.
inline void ReleaseWord(std::atomic<std::uint32_t>& state, std::atomic<std::uint32_t>& spinner)
{
    std::uint32_t seen = kLocked;
    if (!state.compare_exchange_strong(seen, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        ReleaseMarkedWord(state, spinner, seen);
    }
}

#endif

} // namespace

RecursiveMutex::~RecursiveMutex() { AnnotateDestroy(this); }

inline bool RecursiveMutex::TakeLevel(std::uintptr_t self) const
{
#if defined(_WIN32)
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (TryAcquireSRWLockExclusive(SystemLock(systemLock_)) == FALSE) [[unlikely]] {
        WaitForSystemLock(systemLock_);
    }
#else
#if defined(HALYARD_MUTEX_ALONE_INLINE)
    // While the process has one thread, nobody can contend: the word is taken with plain loads and
    // stores, as the C library takes its own mutexes then. The flag turns false before a second
    // thread starts, and the start orders everything written before it.
    // The mark of a level taken alone (kTakenAlone) is kept in the depth, which the owner changes
    // at every release anyway, so that a release in a process with threads reads nothing more.
    static_assert(kLockedBit == kLocked, "the inline paths and this file agree on the lock bit");
    if (__libc_single_threaded) {
        const std::uint32_t seen = state_.load(std::memory_order_relaxed);
        if ((seen & kLocked) == 0) {
            state_.store(seen | kLocked, std::memory_order_relaxed);
            owner_.store(self, std::memory_order_relaxed);
            depth_ = kTakenAlone | 1;
            return true;
        }
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
    }
#endif
    // The first acquisition is tried before the recursion test: a module lock is rarely taken
    // again by its owner, and the failed bit-set (which changes nothing) costs only that rare case.
    if ((state_.fetch_or(kLocked, std::memory_order_acquire) & kLocked) != 0) [[unlikely]] {
        return false; // the caller goes on with TakeLevelHeld
    }
#endif
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

// The word was held when TakeLevel tried it: by this thread (one level more) or by another (wait
// for it). Out of line, so that the uncontended acquisition keeps no registers for it. (On Windows
// TakeLevel always takes its level, and this is never reached.)
[[gnu::noinline]] void RecursiveMutex::TakeLevelHeld(std::uintptr_t self) const
{
#if defined(_WIN32)
    static_cast<void>(TakeLevel(self));
#else
    // Only this thread ever stores its own identity, so this read cannot be fooled by a race.
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
    }
    TakeContended(this, state_, spinner_, waiterWork_, starvingTurns_, starvingServed_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
#endif
}

inline void RecursiveMutex::ReleaseLevel() const
{
    AnnotatePreUnlock(this);
    const std::uint32_t left = --depth_;
    if (left == 0) {
        // Cleared before the release, so no later owner can find this thread's identity here.
        owner_.store(0, std::memory_order_relaxed);
#if defined(_WIN32)
        ReleaseSRWLockExclusive(SystemLock(systemLock_));
#else
        ReleaseWord(state_, spinner_);
#endif
    }
#if defined(HALYARD_MUTEX_ALONE_INLINE)
    else if (left == kTakenAlone) {
        depth_ = 0;
        owner_.store(0, std::memory_order_relaxed);
        if (__libc_single_threaded) {
            // Still alone: nobody spins or sleeps here.
            state_.store(state_.load(std::memory_order_relaxed) & ~kLocked, std::memory_order_relaxed);
        } else {
            ReleaseWord(state_, spinner_);
        }
    }
#endif
    AnnotatePostUnlock(this);
}

// The hooks run out of line: without them, Lock and Unlock make no call of their own and save no
// register, which is most of an uncontended pair's cost.
[[gnu::noinline, gnu::cold]] void RecursiveMutex::ReportLocked(testing::LockEvents* events, const char* tag) const
{
    // A throwing hook must not leave the caller owning a level it will never unlock.
    try {
        events->OnLocked(*this, tag);
    } catch (...) {
        ReleaseLevel();
        throw;
    }
}

[[gnu::noinline, gnu::cold]] void RecursiveMutex::ReportUnlockingAndRelease(testing::LockEvents* events) const
{
    // The release happens whatever the hook does, so a throwing hook cannot leave the mutex owned
    // by a thread that believes it has let go.
    try {
        events->OnUnlocking(*this);
    } catch (...) {
        ReleaseLevel();
        throw;
    }
    ReleaseLevel();
}

// The rest of a Lock whose first try found the word held. Out of line and reached by a jump, so
// that the uncontended Lock saves no register for it.
[[gnu::noinline]] void RecursiveMutex::LockHeld(std::uintptr_t self, const char* tag) const
{
    TakeLevelHeld(self);
    AnnotatePostLock(this);
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        ReportLocked(events, tag);
    }
}

void RecursiveMutex::LockCall(const char* tag) const
{
    AnnotatePreLock(this);
    const std::uintptr_t self = CurrentThread();
    if (!TakeLevel(self)) [[unlikely]] {
        LockHeld(self, tag);
        return;
    }
    AnnotatePostLock(this);
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) [[unlikely]] {
        ReportLocked(events, tag);
    }
}

void RecursiveMutex::UnlockCall() const
{
    if (owner_.load(std::memory_order_relaxed) != CurrentThread()) {
        return;
    }
    testing::LockEvents* events = detail::gLockEvents.load(std::memory_order_relaxed);
    if (events != nullptr) [[unlikely]] {
        ReportUnlockingAndRelease(events);
        return;
    }
    ReleaseLevel();
}

#if !defined(HALYARD_MUTEX_ALONE_INLINE)
void RecursiveMutex::Lock(const char* tag) const { LockCall(tag); }
void RecursiveMutex::Unlock() const { UnlockCall(); }
#endif

std::uint32_t RecursiveMutex::StarvingWaiters() const noexcept
{
#if defined(_WIN32)
    return 0;
#else
    return state_.load(std::memory_order_relaxed) / kStarvingOne;
#endif
}

bool RecursiveMutex::HasSpinningWaiter() const noexcept
{
#if defined(_WIN32)
    return false;
#else
    // Sequentially consistent, against the spinner's clearing of the bit (see SetWaiterWork).
    return (spinner_.load(std::memory_order_seq_cst) & kSpinnerActive) != 0;
#endif
}

void RecursiveMutex::SetWaiterWork(void (*work)()) const noexcept
{
#if defined(_WIN32)
    static_cast<void>(work); // no waiter spins on this system's lock
#else
    waiterWork_.store(work, std::memory_order_release);
#endif
}

#if !defined(_WIN32)
void RecursiveMutex::ForgetWaitersAfterFork() const noexcept
{
    // Only this thread runs in the child, so plain read-modify-writes are exact; the patience
    // learnt stays.
    spinner_.fetch_and(~kSpinnerActive, std::memory_order_relaxed);
    state_.fetch_and(kLocked, std::memory_order_relaxed); // no parked mark and no starving waiters
    starvingTurns_.store(0, std::memory_order_relaxed);
    starvingServed_.store(0, std::memory_order_relaxed);
}
#endif

} // namespace halyard::threads
