// Tests of halyard::threads::RecursiveMutex: recursion, mutual exclusion across threads (a TSan
// build reports any lapse as a race), and the lock hooks, including hooks that throw.
#include <halyard/testing/CoreTestHooks.h>
#include <halyard/threads/RecursiveMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        {&first, "MxNewHandle"}, {&second, "Other"}, {&first, "Nested"},
        {&first, "unlock"},      {&second, "unlock"}, {&first, "unlock"}};
    ASSERT_EQ(recording.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recording.events[i].mutex, expected[i].first) << "event " << i;
        EXPECT_EQ(recording.events[i].what, expected[i].second) << "event " << i;
    }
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
