// A bounded stress run: threads that each own handles and check every byte of them, threads that
// share a few handles under locks of their own (as callers must), a thread of pointer blocks, and
// threads that throw values that are not live handles at every handle-taking export, all at once
// for a fixed time. The tsan and asan presets run it; a watchdog ends the process if it hangs.
#include "HandleTestSupport.h"
#include "StorageFixture.h"

#include "HandleRecords.h"
#include "ModuleFrame.h"
#include "Zones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Memory {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::milliseconds(2500);
constexpr auto kWatchdogTime = std::chrono::seconds(240);
constexpr unsigned kOwners = 6;
constexpr unsigned kSharers = 3;
constexpr unsigned kGarbageThreads = 3;
constexpr unsigned kOwnedHandles = 12;
constexpr unsigned kSharedHandles = 4;

// Ends the process when the run has not finished in time: a deadlock must not hang CI.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_.wait_for(lock, kWatchdogTime, [this] { return finished_; })) {
                  std::fprintf(stderr, "stress run still going after %lld s: a thread is stuck\n",
                               static_cast<long long>(kWatchdogTime.count()));
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The first problem any thread met; the threads go on, the test reports it at the end.
class Problems {
public:
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_++ == 0) {
            first_ = what;
        }
    }
    uint64_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string First() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

private:
    mutable std::mutex mutex_;
    uint64_t count_ = 0;
    std::string first_;
};

uint32_t Draw(std::mt19937& random) { return static_cast<uint32_t>(random()); }

uint8_t Byte(uint32_t seed, uint32_t i) { return static_cast<uint8_t>(seed * 131u + i * 7u + 3u); }

// A handle and the bytes it must hold.
struct Tracked {
    Handle h = nullptr;
    uint32_t seed = 0;
    uint32_t size = 0;

    bool Intact() const
    {
        if (MxGetHandleSize(h) != size || (*h == nullptr) != (size == 0)) {
            return false;
        }
        for (uint32_t i = 0; i < size; ++i) {
            if (static_cast<uint8_t>((*h)[i]) != Byte(seed, i)) {
                return false;
            }
        }
        return true;
    }
    void Fill(uint32_t newSeed)
    {
        seed = newSeed;
        for (uint32_t i = 0; i < size; ++i) {
            (*h)[i] = static_cast<char>(Byte(seed, i));
        }
    }
};

uint32_t DrawSize(std::mt19937& random)
{
    switch (Draw(random) % 4) {
    case 0:
        return Draw(random) % 64;
    case 1:
        return Draw(random) % 8192 + 1;
    case 2:
        return 8192 + Draw(random) % 4;
    default:
        return Draw(random) % 30000;
    }
}

// One operation on a handle the calling thread may use: create, resize, grow by an item, shrink by
// one, duplicate, lock and unlock, empty, or stream bytes through a cursor, checking the bytes
// before and after. A created or duplicated handle replaces `t` (the old one is disposed of).
void Operate(Tracked& t, std::mt19937& random, uint32_t& serial, Problems& problems, const char* who)
{
    if (!t.Intact()) {
        problems.Note(std::string(who) + ": a handle lost its bytes");
        return;
    }
    switch (Draw(random) % 8) {
    case 0: { // replace by a new handle
        MxDisposeHandle(t.h);
        t.size = DrawSize(random);
        t.h = MxNewHandle(t.size);
        if (t.h == nullptr) {
            problems.Note(std::string(who) + ": MxNewHandle failed");
            t.size = 0;
            t.h = MxNewHandle(0);
            return;
        }
        break;
    }
    case 1: { // resize, keeping the first bytes
        const uint32_t size = DrawSize(random);
        if (MxSetHandleSize(t.h, size) != 0) {
            problems.Note(std::string(who) + ": MxSetHandleSize failed");
            return;
        }
        const uint32_t kept = std::min(size, t.size);
        for (uint32_t i = 0; i < kept; ++i) {
            if (static_cast<uint8_t>((*t.h)[i]) != Byte(t.seed, i)) {
                problems.Note(std::string(who) + ": a resize lost kept bytes");
                break;
            }
        }
        t.size = size;
        break;
    }
    case 2: { // append a 4-byte item taken from the handle itself when it has one
        const uint32_t n = t.size / 4;
        if (n > 2000) {
            return;
        }
        char item[4] = {1, 2, 3, 4};
        const char* source = n > 0 ? *t.h : item;
        char expected[4];
        std::memcpy(expected, source, 4);
        InsertHandItem(-1, t.h, 4, source);
        if (MxGetHandleSize(t.h) != (n + 1) * 4 || std::memcmp(*t.h + n * 4, expected, 4) != 0) {
            problems.Note(std::string(who) + ": an appended item is wrong");
        }
        t.size = (n + 1) * 4;
        break;
    }
    case 3: { // delete the first 4-byte item
        const uint32_t n = t.size / 4;
        if (n == 0) {
            return;
        }
        if (DeleteHandItem(0, t.h, 4) != 0) {
            problems.Note(std::string(who) + ": DeleteHandItem failed");
            return;
        }
        t.size = (n - 1) * 4;
        break;
    }
    case 4: { // duplicate, keep the copy
        Handle copy = t.h;
        if (MxHandToHand(&copy) != 0) {
            problems.Note(std::string(who) + ": MxHandToHand failed");
            return;
        }
        Tracked duplicate{copy, t.seed, t.size};
        if (!duplicate.Intact()) {
            problems.Note(std::string(who) + ": a duplicate differs from its source");
        }
        MxDisposeHandle(t.h);
        t.h = copy;
        break;
    }
    case 5: // the lock mark
        MxHLock(t.h);
        MxHLockHi(t.h);
        MxHUnlock(t.h);
        return;
    case 6:
        MxEmptyHandle(t.h);
        t.size = 0;
        return;
    default: { // write and read back through a cursor
        if (t.size < 8) {
            return;
        }
        int16_t cursor = 0;
        const char bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        PackHandle(t.h, &cursor, 8, bytes);
        char back[8] = {};
        cursor = 0;
        UnpackHandle(t.h, &cursor, 8, back);
        if (cursor != 8 || std::memcmp(back, bytes, 8) != 0) {
            problems.Note(std::string(who) + ": a stream read back other bytes");
        }
        break;
    }
    }
    t.Fill(++serial);
}

// Values that are not live handles: interior and misaligned pointers into records that other
// threads are using, their data, and record-shaped buffers of the garbage thread's own.
void ThrowGarbage(const std::vector<Handle>& someRecords, std::mt19937& random, Problems& problems,
                  std::atomic<bool>& stop, std::atomic<uint64_t>& thrown)
{
    HandleRecord shaped{};
    char data[16] = "not a handle";
    shaped.block = data;
    shaped.zone = &GlobalMemoryZone;
    shaped.signature = kHandleSignature;
    shaped.size = sizeof data;
    const HandleRecord shapedBefore = shaped;
    alignas(16) char misaligned[sizeof(HandleRecord) + 1];
    std::memcpy(misaligned + 1, &shaped, sizeof shaped);
    uint64_t count = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        Handle value = nullptr;
        switch (Draw(random) % 4) {
        case 0: {
            // Inside a record, never at its start: records of other threads' live handles.
            char* record = reinterpret_cast<char*>(someRecords[Draw(random) % someRecords.size()]);
            value = reinterpret_cast<Handle>(record + 1 + Draw(random) % (sizeof(HandleRecord) - 1));
            break;
        }
        case 1:
            value = reinterpret_cast<Handle>(&shaped);
            break;
        case 2:
            value = reinterpret_cast<Handle>(misaligned + 1);
            break;
        default:
            value = reinterpret_cast<Handle>(data + Draw(random) % 8);
            break;
        }
        switch (Draw(random) % 6) {
        case 0:
            MxDisposeHandle(value);
            break;
        case 1:
            if (NilHandle(value) != nullptr) {
                problems.Note("NilHandle gave a handle");
            }
            break;
        case 2:
            MxHLock(value);
            MxHUnlock(value);
            break;
        case 3:
            if (MxGetHandleSize(value) != 0) {
                problems.Note("a value that is not a handle has a size");
            }
            break;
        case 4:
            if (MxSetHandleSize(value, 100) != 1 || DeleteHandItem(0, value, 4) != 1) {
                problems.Note("a value that is not a handle was resized");
            }
            break;
        default: {
            int16_t cursor = 0;
            char byte = 0;
            UnpackHandle(value, &cursor, 1, &byte);
            InsertHandItem(-1, value, 1, &byte);
            MxEmptyHandle(value);
            if (cursor != 0) {
                problems.Note("a cursor moved over a value that is not a handle");
            }
            break;
        }
        }
        ++count;
    }
    if (std::memcmp(&shaped, &shapedBefore, sizeof shaped) != 0 ||
        std::memcmp(misaligned + 1, &shapedBefore, sizeof shaped) != 0) {
        problems.Note("a record-shaped buffer was written");
    }
    thrown.fetch_add(count);
}

class StressTest : public Testing::StorageTest {};

TEST_F(StressTest, OwnersSharersPointerBlocksAndGarbageAllAtOnce)
{
    Watchdog watchdog;
    Problems problems;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> thrown{0};

    // Shared handles, each with a lock of the callers' own. The garbage threads aim inside their
    // first records and those of a few long-lived handles: record pages are never given back, so
    // such a value is never a live handle, whoever holds the record by then.
    struct Shared {
        std::mutex lock;
        Tracked handle;
    };
    std::vector<Shared> shared(kSharedHandles);
    std::vector<Handle> targets;
    for (Shared& s : shared) {
        s.handle.h = MxNewHandle(0);
        ASSERT_NE(s.handle.h, nullptr);
        targets.push_back(s.handle.h);
    }
    // Long-lived handles of the owners' kind, whose records the garbage aims at as well.
    std::vector<Handle> keepers;
    for (unsigned i = 0; i < 8; ++i) {
        keepers.push_back(MxNewHandle(100u * i));
        targets.push_back(keepers.back());
    }

    const auto deadline = Clock::now() + kRunTime;
    std::vector<std::thread> threads;
    for (unsigned o = 0; o < kOwners; ++o) {
        threads.emplace_back([&, o] {
            std::mt19937 random(1000 + o);
            uint32_t serial = o << 24;
            std::vector<Tracked> own(kOwnedHandles);
            for (Tracked& t : own) {
                t.h = MxNewHandle(0);
            }
            uint64_t count = 0;
            while (Clock::now() < deadline) {
                Operate(own[Draw(random) % own.size()], random, serial, problems, "owner");
                ++count;
            }
            for (Tracked& t : own) {
                if (!t.Intact()) {
                    problems.Note("owner: a handle lost its bytes at the end");
                }
                MxDisposeHandle(t.h);
            }
            operations.fetch_add(count);
        });
    }
    for (unsigned s = 0; s < kSharers; ++s) {
        threads.emplace_back([&, s] {
            std::mt19937 random(2000 + s);
            uint32_t serial = (0x80u + s) << 24;
            uint64_t count = 0;
            while (Clock::now() < deadline) {
                Shared& target = shared[Draw(random) % shared.size()];
                std::lock_guard<std::mutex> guard(target.lock);
                Operate(target.handle, random, serial, problems, "sharer");
                ++count;
            }
            operations.fetch_add(count);
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(3000);
        std::vector<std::pair<char*, uint32_t>> blocks(32, {nullptr, 0});
        uint64_t count = 0;
        while (Clock::now() < deadline) {
            auto& [p, size] = blocks[Draw(random) % blocks.size()];
            if (p != nullptr) {
                if (MxGetPtrSize(p) != size || (size != 0 && static_cast<uint8_t>(p[size - 1]) != Byte(size, 0))) {
                    problems.Note("a pointer block lost its size or bytes");
                }
                MxDisposePtr(p);
            }
            size = Draw(random) % 3000;
            p = static_cast<char*>(Draw(random) % 2 == 0 ? MxNewPtr(size) : MxNewPtrClear(size));
            if (p == nullptr) {
                problems.Note("MxNewPtr failed");
            } else if (size != 0) {
                p[size - 1] = static_cast<char>(Byte(size, 0));
            }
            ++count;
        }
        for (auto& [p, size] : blocks) {
            MxDisposePtr(p);
        }
        operations.fetch_add(count);
    });
    for (unsigned g = 0; g < kGarbageThreads; ++g) {
        threads.emplace_back([&, g] {
            std::mt19937 random(4000 + g);
            ThrowGarbage(targets, random, problems, stop, thrown);
        });
    }
    for (unsigned i = 0; i < kOwners + kSharers + 1; ++i) {
        threads[i].join();
    }
    stop.store(true);
    for (unsigned i = kOwners + kSharers + 1; i < threads.size(); ++i) {
        threads[i].join();
    }

    EXPECT_EQ(problems.Count(), 0u) << problems.First();
    EXPECT_GT(operations.load(), 0u);
    EXPECT_GT(thrown.load(), 0u);
    for (Shared& s : shared) {
        EXPECT_TRUE(s.handle.Intact());
        MxDisposeHandle(s.handle.h);
    }
    for (Handle k : keepers) {
        MxDisposeHandle(k);
    }
    EXPECT_EQ(CountStorage().liveHandles, 0u);
    std::printf("stress: %llu operations, %llu values that are not handles\n",
                static_cast<unsigned long long>(operations.load()), static_cast<unsigned long long>(thrown.load()));
}

} // namespace
} // namespace Memory
