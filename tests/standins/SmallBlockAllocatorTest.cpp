// Tests of halyard::utility::SmallBlockAllocator: usable blocks of every size asked, no block
// handed out twice under concurrency, the allocator hooks, and (ASan builds) the size check.
#include <halyard/testing/CoreTestHooks.h>
#include <halyard/utility/SmallBlockAllocator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <iterator>
#include <utility>
#include <vector>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define STANDINS_TEST_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define STANDINS_TEST_ASAN 1
#endif

namespace {

namespace Allocator = halyard::utility::SmallBlockAllocator;

TEST(SmallBlockAllocator, GivesAlignedWritableBlocksOfTheSizeAsked)
{
    const unsigned sizes[] = {1, 4, 5, 16, 104, 4100, 65536, 1u << 20};
    std::vector<std::pair<unsigned char*, unsigned>> blocks;
    for (const unsigned size : sizes) {
        auto* block = static_cast<unsigned char*>(Allocator::Allocate(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u) << size;
        std::memset(block, static_cast<int>(size & 0xFF), size);
        blocks.emplace_back(block, size);
    }
    // Every block keeps its own bytes: none overlaps another.
    for (const auto& [block, size] : blocks) {
        for (unsigned i = 0; i < size; ++i) {
            ASSERT_EQ(block[i], static_cast<unsigned char>(size & 0xFF)) << size << " at " << i;
        }
        Allocator::Dispose(block, size);
    }
}

TEST(SmallBlockAllocator, ServesManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    constexpr unsigned kSlots = 64;
    constexpr unsigned kSizes[] = {4, 16, 20, 104, 260, 1028};
    std::atomic<int> corrupted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            struct Slot {
                unsigned char* block = nullptr;
                unsigned size = 0;
                unsigned char fill = 0;
            };
            std::vector<Slot> slots(kSlots);
            for (int i = 0; i < kRounds; ++i) {
                Slot& slot = slots[static_cast<unsigned>(i) % kSlots];
                if (slot.block != nullptr) {
                    // A block handed to two owners at once would carry the other owner's fill.
                    for (unsigned b = 0; b < slot.size; ++b) {
                        if (slot.block[b] != slot.fill) {
                            ++corrupted;
                            break;
                        }
                    }
                    Allocator::Dispose(slot.block, slot.size);
                }
                slot.size = kSizes[static_cast<unsigned>(i + t) % std::size(kSizes)];
                slot.fill = static_cast<unsigned char>(t * 31 + i);
                slot.block = static_cast<unsigned char*>(Allocator::Allocate(slot.size));
                if (slot.block == nullptr) {
                    ++refused;
                    continue;
                }
                std::memset(slot.block, slot.fill, slot.size);
            }
            for (const Slot& slot : slots) {
                Allocator::Dispose(slot.block, slot.size);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

TEST(SmallBlockAllocator, IgnoresDisposeOfNull)
{
    struct CountingEvents : halyard::testing::AllocatorEvents {
        bool OnAllocate(unsigned) override { return true; }
        void OnDispose(void*, unsigned) override { ++disposals; }
        int disposals = 0;
    } counting;
    halyard::testing::SetAllocatorEvents(&counting);
    Allocator::Dispose(nullptr, 16);
    halyard::testing::SetAllocatorEvents(nullptr);
    EXPECT_EQ(counting.disposals, 0);
}

// Resets the process-wide allocator hook whatever a test does.
class AllocatorHooks : public ::testing::Test {
protected:
    void TearDown() override { halyard::testing::SetAllocatorEvents(nullptr); }
};

struct HookFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refuses or throws on chosen calls, and records what it was shown.
class ScriptedEvents : public halyard::testing::AllocatorEvents {
public:
    enum class Answer { Allow, Refuse, Throw };

    bool OnAllocate(unsigned size) override
    {
        allocated.push_back(size);
        switch (nextAllocate) {
        case Answer::Refuse:
            return false;
        case Answer::Throw:
            throw HookFailure("allocation refused");
        case Answer::Allow:
            break;
        }
        return true;
    }
    void OnDispose(void* p, unsigned size) override
    {
        disposed.emplace_back(p, size);
        // The block must still be intact: the hook runs before it is released.
        const auto* bytes = static_cast<const unsigned char*>(p);
        for (unsigned i = 0; i < size; ++i) {
            if (bytes[i] != 0xA5) {
                ++damagedOnDispose;
                break;
            }
        }
        if (throwOnDispose) {
            throw HookFailure("dispose refused");
        }
    }

    Answer nextAllocate = Answer::Allow;
    bool throwOnDispose = false;
    std::vector<unsigned> allocated;
    std::vector<std::pair<void*, unsigned>> disposed;
    int damagedOnDispose = 0;
};

TEST_F(AllocatorHooks, SeeEachSizeAndEachBlockBeforeItIsReleased)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    const unsigned sizes[] = {4, 104, 4100};
    for (const unsigned size : sizes) {
        void* block = Allocator::Allocate(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, size);
        Allocator::Dispose(block, size);
        ASSERT_FALSE(script.disposed.empty());
        EXPECT_EQ(script.disposed.back(), std::make_pair(block, size));
    }
    EXPECT_EQ(script.allocated, std::vector<unsigned>(std::begin(sizes), std::end(sizes)));
    EXPECT_EQ(script.damagedOnDispose, 0);
}

TEST_F(AllocatorHooks, RefusalGivesNullAndAllocatesNothing)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    script.nextAllocate = ScriptedEvents::Answer::Refuse;
    EXPECT_EQ(Allocator::Allocate(104), nullptr);
    script.nextAllocate = ScriptedEvents::Answer::Allow;
    void* block = Allocator::Allocate(16);
    EXPECT_NE(block, nullptr);
    std::memset(block, 0xA5, 16);
    Allocator::Dispose(block, 16);
    EXPECT_EQ(script.allocated, (std::vector<unsigned>{104, 16}));
    EXPECT_EQ(script.disposed.size(), 1u);
}

// A leak in either throwing path shows in the ASan build's leak report.
TEST_F(AllocatorHooks, ExceptionsPassOutAndLeakNothing)
{
    ScriptedEvents script;
    halyard::testing::SetAllocatorEvents(&script);
    script.nextAllocate = ScriptedEvents::Answer::Throw;
    EXPECT_THROW(Allocator::Allocate(104), HookFailure);

    script.nextAllocate = ScriptedEvents::Answer::Allow;
    void* block = Allocator::Allocate(104);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 104);
    script.throwOnDispose = true;
    EXPECT_THROW(Allocator::Dispose(block, 104), HookFailure);
    EXPECT_EQ(script.disposed.size(), 1u);
}

#if defined(STANDINS_TEST_ASAN)
TEST(SmallBlockAllocatorDeathTest, ReportsADisposeWithTheWrongSize)
{
    EXPECT_DEATH(
        {
            void* block = Allocator::Allocate(104);
            Allocator::Dispose(block, 100);
        },
        "new-delete-type-mismatch");
}
#endif

} // namespace
