// A fixture for tests of handle storage and the handle interface: each test starts from storage as
// it is at load, and storage must be consistent when it ends.
#ifndef MEMORY_TESTS_STORAGEFIXTURE_H
#define MEMORY_TESTS_STORAGEFIXTURE_H

#include "Memory.h"
#include "ModuleFrame.h"
#include "StorageInvariants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define EXPECT_STORAGE_CONSISTENT() EXPECT_EQ(::Memory::Testing::CheckStorage(), std::vector<std::string>{})
#define ASSERT_STORAGE_CONSISTENT() ASSERT_EQ(::Memory::Testing::CheckStorage(), std::vector<std::string>{})

namespace Memory::Testing {

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override { ResetStorage(); }
    void TearDown() override
    {
        EXPECT_STORAGE_CONSISTENT();
        ResetStorage();
    }
};

// For tests that call the storage steps directly, which only a caller holding ModuleLock may do: the
// test thread declares itself alone in the library for the whole test, as MemoryTerminate does.
class DirectStorageTest : public StorageTest {
private:
    SoleThreadScope alone_;
};

} // namespace Memory::Testing

#endif
