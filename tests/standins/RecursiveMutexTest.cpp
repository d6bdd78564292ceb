// Tests of halyard::threads::RecursiveMutex: recursion, mutual exclusion across threads (a TSan
// build reports any lapse as a race), handover between threads that spin and threads that sleep,
// waiters kept out too long served first, Unlock by a thread that does not own the mutex, the lock
// hooks, including hooks that throw, and (Windows) a Lock at the process's end of a mutex that a
// thread the system ended owned.
#include <halyard/testing/CoreTestHooks.h>
#include <halyard/threads/RecursiveMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

using halyard::threads::RecursiveMutex;
using namespace std::chrono_literals;

// Requires that another thread can take `mutex` now. A mutex left owned would block that thread
// for good, and the future's destructor with it, so a timeout ends the test program at once.
void RequireOtherThreadCanLock(const RecursiveMutex& mutex)
{
    auto other = std::async(std::launch::async, [&mutex] {
        mutex.Lock("other");
        mutex.Unlock();
    });
    if (other.wait_for(30s) != std::future_status::ready) {
        std::fputs("another thread could not take the mutex: it was left owned\n", stderr);
        std::abort();
    }
}

// Runs `body` on a thread of its own and requires it to finish within `limit`. A lost wake-up or a
// mutex left owned would block that thread for good, and the future's destructor with it, so a
// timeout ends the test program at once.
void FinishWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& body)
{
    auto run = std::async(std::launch::async, body);
    if (run.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld s\n", what, static_cast<long long>(limit.count()));
        std::abort();
    }
    run.get();
}

// Starts a thread that locks `mutex`, gives it time to (wrongly) get through, checks it has not,
// then calls `release` and checks that the thread gets the mutex after it.
void ExpectHeldUntil(const RecursiveMutex& mutex, const std::function<void()>& release)
{
    std::atomic<bool> waiting{false};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        waiting = true;
        mutex.Lock("other");
        acquired = true;
        mutex.Unlock();
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // The pause only gives the other thread the chance to misbehave; nothing is timed.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired.load()) << "another thread took the mutex while it was owned";
    release();
    FinishWithin(30s, "the waiting thread", [&] { other.join(); });
    EXPECT_TRUE(acquired.load());
}

TEST(RecursiveMutex, OwnerRelocksAndKeepsItUntilTheLastUnlock)
{
    RecursiveMutex mutex;
    mutex.Lock("outer");
    mutex.Lock("middle");
    mutex.Lock("inner");

    std::atomic<bool> waiting{false};
    std::atomic<bool> acquired{false};
    std::atomic<bool> released{false};
    bool acquiredOnlyAfterRelease = false;
    std::thread other([&] {
        waiting = true;
        mutex.Lock("other");
        acquiredOnlyAfterRelease = released.load();
        acquired = true;
        mutex.Unlock();
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // The pauses only give the other thread the chance to misbehave; nothing is timed.
    std::this_thread::sleep_for(20ms);
    mutex.Unlock();
    mutex.Unlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired.load()) << "one level of ownership remains";
    released = true;
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(acquiredOnlyAfterRelease);
}

// Run by ctest, each test has a process of its own, so this one starts with a single thread: the
// levels are taken and let go by the paths for a process alone (inline where the header has them),
// and the mutex must then be free and whole for a thread started afterwards, and held against it.
TEST(RecursiveMutex, LevelsTakenWhileAloneAreAllReleased)
{
    RecursiveMutex mutex;
    mutex.Lock("alone");
    mutex.Lock("alone, again");
    mutex.Unlock();
    mutex.Unlock();
    RequireOtherThreadCanLock(mutex);
    mutex.Lock("with threads");
    ExpectHeldUntil(mutex, [&] { mutex.Unlock(); });
}

TEST(RecursiveMutex, SerialisesThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    RecursiveMutex mutex;
    long counter = 0; // plain on purpose: only the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                mutex.Lock("outer");
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                if ((i + t) % 3 == 0) {
                    mutex.Lock("nested");
                    ++counter;
                    mutex.Unlock();
                } else {
                    ++counter;
                }
                inside.fetch_sub(1);
                mutex.Unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
}

// A ring of threads passes the mutex on in a fixed order: each thread, once it owns the mutex,
// lets its successor call Lock and keeps the mutex a while longer, so the successor finds it owned
// and has to wait, by spinning or, for the longer holds, by sleeping in the kernel. Each owner
// checks what its predecessor wrote under the mutex. A lost wake-up hangs the ring, which the
// watchdog turns into a failure.
TEST(RecursiveMutex, HandsOverAlongARingOfThreads)
{
    constexpr int kThreads = 8;
    constexpr int kLaps = 24;
    // How long an owner keeps the mutex after letting its successor in, by pass: not at all, a
    // short busy stretch that a spinning successor outlasts, and a sleep that sends it to sleep.
    const auto holdFor = [](int pass) {
        switch (pass % 3) {
        case 0:
            return 0us;
        case 1:
            return 20us;
        default:
            return 2000us;
        }
    };
    RecursiveMutex mutex;
    std::atomic<int> turn{0}; // the pass whose thread may now call Lock
    // Plain on purpose: written and read only under the mutex.
    int lastOwner = -1;
    int lastReleased = -1; // the pass whose owner has let go last
    std::atomic<int> outOfOrder{0};

    FinishWithin(120s, "the ring of threads", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int lap = 0; lap < kLaps; ++lap) {
                    const int pass = lap * kThreads + t;
                    while (turn.load() != pass) {
                        std::this_thread::yield();
                    }
                    mutex.Lock("ring");
                    const int predecessor = pass == 0 ? -1 : (t + kThreads - 1) % kThreads;
                    if (lastOwner != predecessor || lastReleased != pass - 1) {
                        ++outOfOrder;
                    }
                    lastOwner = t;
                    turn.store(pass + 1); // the successor now calls Lock and waits
                    const auto hold = holdFor(pass);
                    if (hold >= 1000us) {
                        std::this_thread::sleep_for(hold);
                    } else {
                        const auto until = std::chrono::steady_clock::now() + hold;
                        while (std::chrono::steady_clock::now() < until) {
                        }
                    }
                    // Written after the successor was let in: only the mutex makes it visible to
                    // the successor in time.
                    lastReleased = pass;
                    mutex.Unlock();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(lastReleased, kThreads * kLaps - 1);
    EXPECT_EQ(lastOwner, kThreads - 1);
}

// Many short critical sections, some of which sleep while the others queue up behind them and go
// to sleep in their turn, with pauses outside as well: every release that leaves sleepers behind
// must wake one of them, or the threads hang and the watchdog ends the test.
TEST(RecursiveMutex, WakesEverySleeperThatQueuedUp)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    RecursiveMutex mutex;
    long counter = 0; // plain on purpose: only the mutex protects it
    FinishWithin(120s, "the sleeping threads", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    mutex.Lock("short");
                    ++counter;
                    if ((i + t) % 16 == 0) {
                        std::this_thread::sleep_for(300us);
                    }
                    mutex.Unlock();
                    if ((i * 7 + t) % 10 == 0) {
                        std::this_thread::sleep_for(100us);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// All threads block on an owned mutex until they sleep, then the owner lets go once: each release
// after that must hand the mutex on until every one of them has had it.
TEST(RecursiveMutex, ReleasesEveryThreadThatWaitedForAnOwner)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    RecursiveMutex mutex;
    for (int round = 0; round < kRounds; ++round) {
        int served = 0; // plain on purpose: only the mutex protects it
        std::atomic<int> started{0};
        FinishWithin(60s, "the waiting threads", [&] {
            mutex.Lock("owner");
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    ++started;
                    mutex.Lock("waiter");
                    ++served;
                    mutex.Unlock();
                });
            }
            while (started.load() != kThreads) {
                std::this_thread::yield();
            }
            // Long enough for the waiters to give up spinning and sleep; nothing is timed.
            std::this_thread::sleep_for(5ms);
            mutex.Unlock();
            for (std::thread& thread : threads) {
                thread.join();
            }
        });
        EXPECT_EQ(served, kThreads) << "round " << round;
    }
}

// A thread that keeps calling gets a released mutex back before a sleeping waiter wakes up for it,
// so waiters kept out long enough must be served first: threads that have waited past the bound
// for that (10 ms) each have the mutex before the owner, which lets go and asks again at once,
// gets it back. Only the mutex orders the counts. An owner that itself waits that long to get it
// back (a loaded machine, where the handovers queue behind sleepers' wake-ups) starves in its turn
// and may be served among them: such a round shows nothing, and another is run.
TEST(RecursiveMutex, WaitersKeptOutLongAreServedBeforeTheOwnerGetsItBack)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the system's lock decides who gets the mutex here";
#else
    constexpr int kWaiters = 3;
    constexpr auto kOwnerCannotHaveStarved = 5ms; // half the bound
    RecursiveMutex mutex;
    int telling = 0;
    for (int round = 0; round < 20 && telling < 3; ++round) {
        int served = 0; // plain on purpose: only the mutex protects it
        int servedWhenTheOwnerCameBack = -1;
        std::chrono::steady_clock::duration ownerWaited{};
        FinishWithin(60s, "the starving waiters", [&] {
            mutex.Lock("owner");
            std::vector<std::thread> threads;
            for (int t = 0; t < kWaiters; ++t) {
                threads.emplace_back([&] {
                    mutex.Lock("waiter");
                    ++served;
                    mutex.Unlock();
                });
            }
            while (mutex.StarvingWaiters() != static_cast<std::uint32_t>(kWaiters)) {
                std::this_thread::sleep_for(1ms);
            }
            mutex.Unlock();
            const auto asked = std::chrono::steady_clock::now();
            mutex.Lock("owner again");
            ownerWaited = std::chrono::steady_clock::now() - asked;
            servedWhenTheOwnerCameBack = served;
            mutex.Unlock();
            for (std::thread& thread : threads) {
                thread.join();
            }
        });
        EXPECT_EQ(mutex.StarvingWaiters(), 0u) << "round " << round;
        if (ownerWaited < kOwnerCannotHaveStarved) {
            ++telling;
            EXPECT_EQ(servedWhenTheOwnerCameBack, kWaiters) << "round " << round;
        }
    }
    if (telling == 0) {
        GTEST_SKIP() << "the owner waited 5 ms or more in every round: the machine is too loaded to tell";
    }
#endif
}

// Starving waiters are served in the order they began to starve, also when the later one is awake
// at the handover and the earlier one asleep: otherwise a sleeper woken for a handover that a
// waiter starving since just now has taken goes back to sleep behind every other, and can lose so
// again and again, each time a whole round of them later. The owner keeps the mutex until the first
// waiter counts itself starving and has had time to fall asleep, then until the second counts
// itself, and lets go at once, while that one still looks out for the handover. (A round in which
// the owner comes late finds both asleep in order, and shows nothing.)
TEST(RecursiveMutex, StarvingWaitersAreServedInTheOrderTheyBeganToStarve)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the system's lock decides who gets the mutex here";
#else
    RecursiveMutex mutex;
    for (int round = 0; round < 5; ++round) {
        std::vector<char> served; // only the mutex orders it
        FinishWithin(60s, "the starving waiters", [&] {
            mutex.Lock("owner");
            auto wait = [&](char name) {
                return std::thread([&, name] {
                    mutex.Lock("waiter");
                    served.push_back(name);
                    mutex.Unlock();
                });
            };
            std::thread first = wait('1');
            while (mutex.StarvingWaiters() != 1) {
                std::this_thread::yield();
            }
            // The pause only lets the first waiter fall asleep; nothing is timed.
            std::this_thread::sleep_for(20ms);
            std::thread second = wait('2');
            while (mutex.StarvingWaiters() != 2) {
                std::this_thread::yield();
            }
            mutex.Unlock();
            first.join();
            second.join();
        });
        EXPECT_EQ(std::string(served.begin(), served.end()), "12") << "round " << round;
        EXPECT_EQ(mutex.StarvingWaiters(), 0u) << "round " << round;
    }
#endif
}

// A waiter kept out past the bound (10 ms) is served by the next handover only once it counts
// itself starving, so it must not first spin again as any waiter may: a spin that the owner's
// threads keep winning lasts some milliseconds more. The owner keeps the mutex throughout, so the
// waiter spins once, gives up, sleeps until the bound, and must then count itself starving at
// once: the owner, watching, sees one spin and no second one before the count. (A watcher that
// misses a spin on a loaded machine sees fewer, never more.)
TEST(RecursiveMutex, AWaiterPastTheBoundCountsItselfStarvingWithoutSpinningAgain)
{
#if defined(_WIN32)
    GTEST_SKIP() << "waiters do not spin on this system's lock";
#else
    RecursiveMutex mutex;
    for (int round = 0; round < 3; ++round) {
        int spins = 0;
        FinishWithin(60s, "the waiter past the bound", [&] {
            mutex.Lock("owner");
            std::thread waiter([&] {
                mutex.Lock("waiter");
                mutex.Unlock();
            });
            bool spinning = false;
            while (mutex.StarvingWaiters() == 0) {
                const bool now = mutex.HasSpinningWaiter();
                spins += now && !spinning ? 1 : 0;
                spinning = now;
            }
            mutex.Unlock();
            waiter.join();
        });
        EXPECT_LE(spins, 1) << "round " << round << ": the waiter spun again after the bound";
        EXPECT_EQ(mutex.StarvingWaiters(), 0u) << "round " << round;
    }
#endif
}

// Lock leaves errno as the caller had it, as the module's exports do on success, also for a waiter
// that slept: the sleep of a waiter kept out until the bound (as this one is, until it counts itself
// starving) ends by its deadline, which the system reports through errno.
TEST(RecursiveMutex, AWaiterThatSleptFindsErrnoAsItWas)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the system's lock decides how a waiter sleeps here";
#else
    RecursiveMutex mutex;
    int errnoAfterLock = 0;
    FinishWithin(60s, "the waiter", [&] {
        mutex.Lock("owner");
        std::thread waiter([&] {
            errno = EDOM;
            mutex.Lock("waiter");
            errnoAfterLock = errno;
            mutex.Unlock();
        });
        while (mutex.StarvingWaiters() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        mutex.Unlock();
        waiter.join();
    });
    EXPECT_EQ(errnoAfterLock, EDOM);
#endif
}

// Each owner, once it has let go, stays away until another thread has taken the mutex, while the
// other threads all wait in Lock: one of them spinning, the others asleep. So no owner ever comes
// back to take a released mutex for the waiters, and a release that reaches none of them (a wake
// left out because a spinner seemed to be at hand, a sleeper whose mark was lost) leaves every
// thread waiting for good, which the watchdog turns into a failure. The holds run from none at
// all, through stretches that a spinning waiter outlasts, to ones long enough for it to give up
// and sleep, so releases meet the spinner at every point of its wait.
TEST(RecursiveMutex, EveryReleaseReachesAWaiterWhileTheOwnerStaysAway)
{
    constexpr int kThreads = 8;
    constexpr int kHandovers = 480;
    const std::chrono::microseconds holds[] = {0us, 1us, 5us, 20us, 60us, 120us, 250us, 1000us};
    RecursiveMutex mutex;
    std::atomic<int> acquisitions{0};
    std::atomic<int> finished{0};
    int counted = 0; // plain on purpose: only the mutex protects it
    FinishWithin(120s, "the threads that hand the mutex on", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    mutex.Lock("handover");
                    const int taken = acquisitions.fetch_add(1) + 1;
                    ++counted;
                    if (taken > kHandovers) {
                        mutex.Unlock();
                        break;
                    }
                    const auto hold = holds[static_cast<std::size_t>(taken) % std::size(holds)];
                    if (hold >= 1000us) {
                        std::this_thread::sleep_for(hold);
                    } else {
                        const auto until = std::chrono::steady_clock::now() + hold;
                        while (std::chrono::steady_clock::now() < until) {
                        }
                    }
                    mutex.Unlock();
                    // Nobody else can take it while this thread owns it, so a change means that
                    // another thread took it after this release.
                    while (acquisitions.load() == taken && finished.load() < kThreads - 1) {
                        std::this_thread::yield();
                    }
                }
                ++finished;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(counted, acquisitions.load());
    EXPECT_EQ(acquisitions.load(), kHandovers + kThreads);
}

// The waiter work runs on the thread that spins for the mutex while the owner keeps it: the owner
// waits for the work without letting go, so only the waiter can have done it, and the work finds
// the mutex telling that a waiter spins.
struct WaiterWorkSeen {
    static inline const RecursiveMutex* mutex = nullptr;
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> callsWhileSpinning{0};
    static void Work()
    {
        calls.fetch_add(1);
        if (mutex->HasSpinningWaiter()) {
            callsWhileSpinning.fetch_add(1);
        }
    }
};

#if !defined(_WIN32)
// Takes `mutex`, starts a thread that waits for it, and keeps it until the waiter has done the
// waiter work once and `whileHeld` has returned; then lets the waiter have it.
void KeepWhileTheWaiterWorks(RecursiveMutex& mutex, const std::function<void()>& whileHeld)
{
    mutex.Lock("owner");
    std::thread waiter([&] {
        mutex.Lock("waiter");
        mutex.Unlock();
    });
    while (WaiterWorkSeen::calls.load() == 0) {
        std::this_thread::yield();
    }
    whileHeld();
    mutex.Unlock();
    waiter.join();
}
#endif

TEST(RecursiveMutex, ASpinningWaiterDoesTheWaiterWorkWhileTheOwnerKeepsIt)
{
#if defined(_WIN32)
    GTEST_SKIP() << "waiters do not spin on this system's lock";
#else
    RecursiveMutex mutex;
    WaiterWorkSeen::mutex = &mutex;
    EXPECT_FALSE(mutex.HasSpinningWaiter());
    mutex.SetWaiterWork(&WaiterWorkSeen::Work);
    FinishWithin(60s, "the waiter work", [&] { KeepWhileTheWaiterWorks(mutex, [] {}); });
    mutex.SetWaiterWork(nullptr);
    EXPECT_GT(WaiterWorkSeen::callsWhileSpinning.load(), 0);
    EXPECT_FALSE(mutex.HasSpinningWaiter());
#endif
}

// The spinner's last look at the waiter work, before it sleeps, comes after it stops showing as
// spinning: an owner that hands work over and then finds it still spinning is sure the work is
// seen, and one that finds it stopped takes the work back, so nothing handed over is left between
// the two. The owner keeps the mutex until the waiter has spun and given up spinning.
TEST(RecursiveMutex, ASpinnerLooksAtTheWaiterWorkOnceMoreAfterItStopsShowingAsSpinning)
{
#if defined(_WIN32)
    GTEST_SKIP() << "waiters do not spin on this system's lock";
#else
    RecursiveMutex mutex;
    WaiterWorkSeen::mutex = &mutex;
    WaiterWorkSeen::calls.store(0);
    WaiterWorkSeen::callsWhileSpinning.store(0);
    mutex.SetWaiterWork(&WaiterWorkSeen::Work);
    FinishWithin(60s, "the waiter's spin", [&] {
        KeepWhileTheWaiterWorks(mutex, [&] {
            while (mutex.HasSpinningWaiter()) {
                std::this_thread::yield();
            }
            // The last look follows at once; a bound, so that a spinner that never makes it fails
            // below rather than keeping the mutex held for good.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (WaiterWorkSeen::calls.load() == WaiterWorkSeen::callsWhileSpinning.load() &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        });
    });
    mutex.SetWaiterWork(nullptr);
    EXPECT_GT(WaiterWorkSeen::calls.load() - WaiterWorkSeen::callsWhileSpinning.load(), 0)
        << "the waiter looked at its work only while it showed as spinning";
#endif
}

// The waiter work belongs to its mutex: a thread that spins for another mutex never runs it.
TEST(RecursiveMutex, AWaiterOfAnotherMutexDoesNotDoTheWaiterWork)
{
#if defined(_WIN32)
    GTEST_SKIP() << "waiters do not spin on this system's lock";
#else
    RecursiveMutex withWork;
    RecursiveMutex other;
    WaiterWorkSeen::mutex = &withWork;
    WaiterWorkSeen::calls.store(0);
    withWork.SetWaiterWork(&WaiterWorkSeen::Work);
    bool sawSpinner = false;
    FinishWithin(60s, "the other mutex's waiter", [&] {
        // A waiter that gives up spinning before it is seen (a loaded machine) sleeps until the
        // release; then another one is tried.
        for (int attempt = 0; attempt < 200 && !sawSpinner; ++attempt) {
            other.Lock("owner");
            std::thread waiter([&] {
                other.Lock("waiter");
                other.Unlock();
            });
            const auto until = std::chrono::steady_clock::now() + 50ms;
            while (std::chrono::steady_clock::now() < until) {
                sawSpinner = sawSpinner || other.HasSpinningWaiter();
                std::this_thread::yield();
            }
            other.Unlock();
            waiter.join();
        }
    });
    withWork.SetWaiterWork(nullptr);
    EXPECT_EQ(WaiterWorkSeen::calls.load(), 0);
    if (!sawSpinner) {
        // On a loaded machine the waiter's spin (a millisecond of its own time) can fall, every
        // attempt, where this thread is off its CPU: the test then showed nothing either way.
        GTEST_SKIP() << "the other mutex's waiter was never seen spinning (a loaded machine)";
    }
#endif
}

#if defined(HALYARD_MUTEX_TSAN)
// Under ThreadSanitizer the waiter work is checked as the code it is, though a waiter runs it inside
// its Lock, whose own steps the sanitizer ignores: a write of the work that nothing orders with the
// owner's write is reported as a race (in a child process, which the report ends).
struct RacingWaiterWork {
    static inline int written = 0;
    static inline std::atomic<bool> done{false};
    static void Work()
    {
        written = 1;
        done.store(true, std::memory_order_relaxed);
    }
};

TEST(RecursiveMutexSanitizerDeathTest, ARaceInTheWaiterWorkIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RecursiveMutex mutex;
            mutex.SetWaiterWork(&RacingWaiterWork::Work);
            mutex.Lock("owner");
            std::thread waiter([&] {
                mutex.Lock("waiter");
                mutex.Unlock();
            });
            while (!RacingWaiterWork::done.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
            RacingWaiterWork::written = 2;
            mutex.Unlock();
            waiter.join();
            std::exit(0);
        },
        testing::ExitedWithCode(66), "data race");
}
#endif

// Unlock on a thread that does not own the mutex leaves it as it is: owned by its owner at the same
// depth, or free.
TEST(RecursiveMutex, UnlockByAnotherThreadChangesNothing)
{
    const auto unlockElsewhere = [](const RecursiveMutex& mutex, int times) {
        std::thread stranger([&] {
            for (int i = 0; i < times; ++i) {
                mutex.Unlock();
            }
        });
        stranger.join();
    };

    struct Case {
        const char* name;
        int depth;
    };
    for (const Case& c : {Case{"owned once", 1}, Case{"owned three times", 3}}) {
        SCOPED_TRACE(c.name);
        RecursiveMutex mutex;
        for (int i = 0; i < c.depth; ++i) {
            mutex.Lock("owner");
        }
        unlockElsewhere(mutex, c.depth);
        for (int i = 0; i < c.depth - 1; ++i) {
            mutex.Unlock();
        }
        ExpectHeldUntil(mutex, [&] { mutex.Unlock(); });
    }

    // Unlock of a free mutex, here and on another thread, leaves it free and whole.
    RecursiveMutex mutex;
    mutex.Unlock();
    unlockElsewhere(mutex, 2);
    RequireOtherThreadCanLock(mutex);
    mutex.Lock("after");
    mutex.Lock("after");
    mutex.Unlock();
    ExpectHeldUntil(mutex, [&] { mutex.Unlock(); });
}

#if defined(_WIN32)
constinit RecursiveMutex gOrphanedMutex;
HANDLE gOrphanedMutexHeld = nullptr;

// Takes the mutex and keeps it until the system ends the thread.
DWORD WINAPI KeepOrphanedMutex(void*)
{
    gOrphanedMutex.Lock("kept");
    SetEvent(gOrphanedMutexHeld);
    Sleep(INFINITE);
    return 0;
}

// Called back as the ending thread's fiber-local data goes, after the system has ended every other
// thread of the process: takes the mutex and lets it go.
void WINAPI LockAtTheProcessEnd(void* value)
{
    if (value != nullptr) {
        gOrphanedMutex.Lock("at the end");
        gOrphanedMutex.Unlock();
    }
}

// A process that ends with the mutex owned by another of its threads or by none, whose teardown
// then locks it; it ends with code 0 when it gets there.
[[noreturn]] void LockAtTheEndOfAProcess(bool ownedByAnotherThread)
{
    FlsSetValue(FlsAlloc(&LockAtTheProcessEnd), &gOrphanedMutex);
    if (ownedByAnotherThread) {
        gOrphanedMutexHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CreateThread(nullptr, 0, &KeepOrphanedMutex, nullptr, 0, nullptr);
        WaitForSingleObject(gOrphanedMutexHeld, INFINITE);
    }
    std::exit(0);
}

// A thread that the system ended as the process began to end never lets go of what it owned: a
// lock of that mutex ends the process at once, with the system's code for a wait on a lock that
// never comes (STATUS_POSSIBLE_DEADLOCK), as the system ends it when its own lock is found so. A
// mutex that nobody owns is taken as at any other time.
TEST(RecursiveMutexDeathTest, ALockOfWhatAnEndedThreadOwnedEndsTheProcess)
{
    struct Case {
        const char* name;
        bool ownedByAnotherThread;
        int exitCode;
    };
    for (const Case& c :
         {Case{"owned by an ended thread", true, static_cast<int>(0xC0000194u)}, Case{"owned by nobody", false, 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(LockAtTheEndOfAProcess(c.ownedByAnotherThread), testing::ExitedWithCode(c.exitCode), "");
    }
}
#endif

// A mutex with static storage duration is constant-initialised: usable before any dynamic
// initialiser has run, whatever the order of initialisation across units.
constinit RecursiveMutex gStaticMutex;

TEST(RecursiveMutex, StaticMutexIsConstantInitialisedAndWorks)
{
    gStaticMutex.Lock("static");
    ExpectHeldUntil(gStaticMutex, [] { gStaticMutex.Unlock(); });
}

// Resets the process-wide lock hook whatever a test does.
class LockHooks : public ::testing::Test {
protected:
    void TearDown() override { halyard::testing::SetLockEvents(nullptr); }
};

struct LockEvent {
    const RecursiveMutex* mutex;
    std::string what; // the tag of a lock, or "unlock"
};

class RecordingEvents : public halyard::testing::LockEvents {
public:
    void OnLocked(const RecursiveMutex& mutex, const char* tag) override
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        events.push_back({&mutex, tag});
    }
    void OnUnlocking(const RecursiveMutex& mutex) override
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        events.push_back({&mutex, "unlock"});
    }
    std::vector<LockEvent> events;

private:
    std::mutex mutex_;
};

TEST_F(LockHooks, ReportEachLockWithItsTagAndEachUnlock)
{
    RecursiveMutex first;
    RecursiveMutex second;
    RecordingEvents recording;
    halyard::testing::SetLockEvents(&recording);
    first.Lock("MxNewHandle");
    second.Lock("Other");
    first.Lock("Nested");
    first.Unlock();
    second.Unlock();
    first.Unlock();
    halyard::testing::SetLockEvents(nullptr);
    first.Lock("unseen");
    first.Unlock();

    const std::vector<std::pair<const RecursiveMutex*, std::string>> expected = {
        {&first, "MxNewHandle"}, {&second, "Other"},  {&first, "Nested"},
        {&first, "unlock"},      {&second, "unlock"}, {&first, "unlock"}};
    ASSERT_EQ(recording.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recording.events[i].mutex, expected[i].first) << "event " << i;
        EXPECT_EQ(recording.events[i].what, expected[i].second) << "event " << i;
    }
}

TEST_F(LockHooks, UnlockByAnotherThreadReportsNothing)
{
    RecursiveMutex mutex;
    RecordingEvents recording;
    halyard::testing::SetLockEvents(&recording);
    mutex.Lock("owner");
    std::thread stranger([&] { mutex.Unlock(); });
    stranger.join();
    mutex.Unlock();
    halyard::testing::SetLockEvents(nullptr);

    ASSERT_EQ(recording.events.size(), 2u);
    EXPECT_EQ(recording.events[0].what, "owner");
    EXPECT_EQ(recording.events[1].what, "unlock");
}

// Tracks the owner as the hooks see it. If OnLocked ran before the mutex was acquired, or
// OnUnlocking after it was released, two threads would at some point both appear as owner.
class OwnershipEvents : public halyard::testing::LockEvents {
public:
    void OnLocked(const RecursiveMutex&, const char*) override
    {
        const void* previous = owner_.exchange(Self());
        if (previous != nullptr && previous != Self()) {
            ++violations;
        }
        ++depth_;
        ++locks;
    }
    void OnUnlocking(const RecursiveMutex&) override
    {
        if (owner_.load() != Self()) {
            ++violations;
        }
        if (--depth_ == 0) {
            owner_.store(nullptr);
        }
    }
    std::atomic<int> violations{0};
    std::atomic<long> locks{0};

private:
    static const void* Self()
    {
        static thread_local char marker;
        return &marker;
    }
    std::atomic<const void*> owner_{nullptr};
    std::atomic<int> depth_{0};
};

TEST_F(LockHooks, RunWhileTheCallerOwnsTheMutex)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 5000;
    RecursiveMutex mutex;
    OwnershipEvents ownership;
    halyard::testing::SetLockEvents(&ownership);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                mutex.Lock("outer");
                mutex.Lock("inner");
                mutex.Unlock();
                mutex.Unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    halyard::testing::SetLockEvents(nullptr);
    EXPECT_EQ(ownership.violations.load(), 0);
    EXPECT_EQ(ownership.locks.load(), 2L * kThreads * kRounds);
}

struct HookFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ThrowingEvents : public halyard::testing::LockEvents {
public:
    void OnLocked(const RecursiveMutex&, const char* tag) override
    {
        if (std::strcmp(tag, "throw") == 0) {
            throw HookFailure("lock refused");
        }
    }
    void OnUnlocking(const RecursiveMutex&) override
    {
        if (throwOnUnlock.exchange(false)) {
            throw HookFailure("unlock refused");
        }
    }
    std::atomic<bool> throwOnUnlock{false};
};

TEST_F(LockHooks, ThrowingOnLockLeavesTheMutexFree)
{
    RecursiveMutex mutex;
    ThrowingEvents throwing;
    halyard::testing::SetLockEvents(&throwing);
    EXPECT_THROW(mutex.Lock("throw"), HookFailure);
    RequireOtherThreadCanLock(mutex);

    // Inside an owned level, the failed relock gives back only its own level.
    mutex.Lock("held");
    EXPECT_THROW(mutex.Lock("throw"), HookFailure);
    mutex.Unlock();
    RequireOtherThreadCanLock(mutex);
}

TEST_F(LockHooks, ThrowingOnUnlockStillReleases)
{
    RecursiveMutex mutex;
    ThrowingEvents throwing;
    halyard::testing::SetLockEvents(&throwing);
    mutex.Lock("held");
    throwing.throwOnUnlock = true;
    EXPECT_THROW(mutex.Unlock(), HookFailure);
    RequireOtherThreadCanLock(mutex);
}

} // namespace
