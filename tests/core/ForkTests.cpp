// A host that forks while its other threads are inside the library: the child, whose only thread
// is the forking one, must find every lock of the library free and every list whole, and go on
// calling the library, from that thread and from threads of its own. Each child is bounded by an
// alarm, so a child that hangs on a lock held by a thread it does not have fails the test instead
// of hanging it.
#include "HandleTestSupport.h"
#include "SanitizerBuild.h"
#include "StorageFixture.h"

#include "Memory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;

using ForkTest = StorageTest;

// Pointer blocks of the small-block allocator's classes from `smallest` bytes up, enough of them
// to pass the thread's lists to and from the central lists; with `patterns`, each gets a pattern,
// checked before it goes (without, the calls follow one another closely, and the central lists'
// locks are held often). Returns false on a wrong byte or a refused request.
bool UsePointerBlocks(std::mt19937& random, uint32_t smallest, bool patterns)
{
    bool whole = true;
    std::vector<char*> ptrs;
    for (unsigned i = 0; i < 600u; ++i) {
        const auto size = static_cast<uint32_t>(smallest + random() % (2041u - smallest));
        auto* p = static_cast<char*>(MxNewPtr(size));
        if (p == nullptr) {
            whole = false;
            break;
        }
        if (patterns) {
            WritePattern(p, size);
        }
        ptrs.push_back(p);
    }
    for (char* p : ptrs) {
        whole = whole && (!patterns || PatternMismatches(p, MxGetPtrSize(p)) == 0);
        MxDisposePtr(p);
    }
    return whole;
}

// One round of the three kinds of storage: small handles (enough of them to make and empty whole
// zones when `many`), pointer blocks of every class, and a large handle (a movable object: a block
// or a region).
bool UseEveryKind(std::mt19937& random, bool many)
{
    bool whole = true;
    std::vector<Handle> handles;
    for (unsigned i = 0; i < (many ? 1500u : 40u); ++i) {
        const auto size = static_cast<uint32_t>(16u + random() % 400u);
        Handle h = MxNewHandle(size);
        if (h == nullptr) {
            whole = false;
            break;
        }
        WritePattern(*h, size);
        handles.push_back(h);
    }
    whole = UsePointerBlocks(random, 1u, true) && whole;
    const auto largeSize = static_cast<uint32_t>(9000u + random() % 200000u);
    Handle large = MxNewHandle(largeSize);
    if (large == nullptr) {
        whole = false;
    } else {
        WritePattern(*large, largeSize);
        whole = whole && MxSetHandleSize(large, largeSize * 2u) == 0 && PatternMismatches(*large, largeSize) == 0;
        MxDisposeHandle(large);
    }
    for (Handle h : handles) {
        whole = whole && PatternMismatches(*h, MxGetHandleSize(h)) == 0;
        MxDisposeHandle(h);
    }
    return whole;
}

// The child's life: calls on its one thread, then on threads of its own. Exits 0 when every call
// did what it should. Under ThreadSanitizer the child exits at once: the sanitizer's runtime stops
// following locks in the child of a threaded process (and ends one that starts threads), so it
// would judge the child's calls by the locks it last saw held before the fork; the fork handlers
// are still checked there, in the parent, against the workers' locking.
[[noreturn]] void RunChild([[maybe_unused]] unsigned seed)
{
#if defined(MEMORY_TEST_TSAN)
    _exit(0);
#else
    alarm(20); // a child stuck on a lock dies of the alarm
    std::mt19937 random(seed);
    bool whole = UseEveryKind(random, true);
    std::atomic<bool> threadsWhole{true};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) {
        threads.emplace_back([&threadsWhole, seed, t] {
            std::mt19937 own(seed * 7u + t);
            for (int round = 0; round < 5; ++round) {
                if (!UseEveryKind(own, round == 0)) {
                    threadsWhole = false;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    _exit(whole && threadsWhole ? 0 : 1);
#endif
}

// Threads of the host that keep calling the library until the object goes.
class Workers {
public:
    // `mixed` threads use every kind of storage; `pointers` threads only pointer blocks, which
    // take no lock of the library's own but those of the small-block allocator.
    Workers(unsigned mixed, unsigned pointers)
    {
        for (unsigned t = 0; t < mixed + pointers; ++t) {
            threads_.emplace_back([this, t, mixed] {
                std::mt19937 random(1000u + t);
                for (unsigned round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
                    if (!(t < mixed ? UseEveryKind(random, round % 8 == t % 8)
                                    : UsePointerBlocks(random, 1024u, false))) {
                        whole_ = false;
                    }
                }
            });
        }
    }
    ~Workers() { Stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Stops and joins the threads; whether every call of theirs did what it should.
    bool Stop()
    {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        return whole_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> whole_{true};
    std::vector<std::thread> threads_;
};

TEST_F(ForkTest, ChildOfAThreadedHostKeepsUsingTheLibrary)
{
#if defined(MEMORY_TEST_ASAN)
    // Every pointer block goes to the sanitizer's allocator there, whose runtime (of this
    // toolchain) takes no lock of its own around a fork: the child hangs in it, in no code of ours.
    GTEST_SKIP() << "AddressSanitizer's allocator is not usable in the child of a threaded process";
#endif
    // The first forks come while the workers still carve the allocator's first spans, which holds
    // its central locks for longest.
    Workers workers(4, 2);
    constexpr int kForks = 24;
    for (int i = 0; i < kForks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t child = fork();
        ASSERT_NE(child, -1) << "fork failed, errno " << errno;
        if (child == 0) {
            RunChild(static_cast<unsigned>(i));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFSIGNALED(status))
            << "child " << i << " ended by signal " << WTERMSIG(status)
            << (WTERMSIG(status) == SIGALRM ? " (the alarm: it hung inside the library)" : "");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << i << " found a call refused or a byte changed";
    }
    EXPECT_TRUE(workers.Stop());
}

} // namespace
} // namespace Memory
