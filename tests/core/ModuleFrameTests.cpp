// Tests of the module frame: InitMemoryMgr, the protocol of the last error code, and the lock that
// serialises the operations that change storage.
#include "StorageFixture.h"

#include "ModuleFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Memory {
namespace {

class ModuleFrameTest : public Testing::StorageTest {};

TEST_F(ModuleFrameTest, InitMemoryMgrAnswersZeroEveryTimeAndIsNotNeeded)
{
    Handle h = MxNewHandle(10); // before any InitMemoryMgr
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MxSetHandleSize(h, 30), 0);
    MxDisposeHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
    EXPECT_EQ(InitMemoryMgr(), 0);
    EXPECT_EQ(InitMemoryMgr(), 0);
    EXPECT_EQ(Testing::CountStorage().liveHandles, 0u);
}

TEST_F(ModuleFrameTest, OperationsThatTouchTheCodeClearItOnEntryAndOthersLeaveIt)
{
    Handle h = MxNewHandle(16);
    MxSetHandleSize(nullptr, 4);
    ASSERT_EQ(GetLastMemoryError(), kErrBlock);
    EXPECT_EQ(MxGetHandleSize(nullptr), 0u);
    MxHLockHi(h);
    EXPECT_EQ(NilHandle(nullptr), nullptr);
    void* p = MxNewPtr(4);
    MxDisposePtr(p);
    MemoryTerminate();
    EXPECT_EQ(InitMemoryMgr(), 0);
    EXPECT_EQ(GetLastMemoryError(), kErrBlock) << "none of these touch the code";

    MxHLock(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone) << "a success after a failure leaves kErrNone";
    MxHUnlock(nullptr);
    EXPECT_EQ(GetLastMemoryError(), kErrBlock);
    MxDisposeHandle(h);
    EXPECT_EQ(GetLastMemoryError(), kErrNone);
}

TEST_F(ModuleFrameTest, ModuleLockIsRecursiveAndHeldByNoOneBetweenCalls)
{
    ModuleLock.Lock("test");
    ModuleLock.Lock("test");
    // Locked operations may run on the owning thread even while it holds the lock.
    Handle h = MxNewHandle(8);
    EXPECT_NE(h, nullptr);
    MxDisposeHandle(h);
    ModuleLock.Unlock();
    ModuleLock.Unlock();
}

#if MEMORY_ASSERTIONS
// A thread that stays inside the library (holding the lock, or alone as MemoryTerminate is) until
// the process ends: the death test's child aborts while it is there.
template <class Inside>
void EnterOnAnotherThreadAndStay(const char* operation)
{
    std::atomic<bool> entered{false};
    std::thread([operation, &entered] {
        Inside inside(operation);
        entered.store(true);
        for (;;) {
            std::this_thread::yield();
        }
    }).detach();
    while (!entered.load()) {
        std::this_thread::yield();
    }
}

// MemoryTerminate's rule, that no other thread is inside the library, broken each way it can be:
// MemoryTerminate while another thread holds the lock, a locked operation while MemoryTerminate
// runs, and MemoryTerminate on two threads at once. The report names the two calls and the rule,
// not only the internal condition.
TEST_F(ModuleFrameTest, ABrokenMemoryTerminateRuleIsReportedInTheHostsTerms)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EnterOnAnotherThreadAndStay<ModuleLockGuard>("MxSetHandleSize");
            MemoryTerminate();
        },
        "MemoryTerminate was called while another thread is inside MxSetHandleSize; MemoryTerminate may be "
        "called only when no other thread is inside the library");
    EXPECT_DEATH(
        {
            EnterOnAnotherThreadAndStay<SoleThreadScope>("MemoryTerminate");
            MxDisposeHandle(MxNewHandle(8));
        },
        "MxNewHandle was called while MemoryTerminate runs on another thread");
    EXPECT_DEATH(
        {
            EnterOnAnotherThreadAndStay<SoleThreadScope>("MemoryTerminate");
            MemoryTerminate();
        },
        "MemoryTerminate was called while MemoryTerminate runs on another thread; MemoryTerminate may be "
        "called only when no other thread is inside the library");
}
#endif

} // namespace
} // namespace Memory
