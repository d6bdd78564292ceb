// Tests of the module frame: InitMemoryMgr, the protocol of the last error code, and the lock that
// serialises the operations that change storage.
#include "StorageFixture.h"

#include "ModuleFrame.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace Memory
