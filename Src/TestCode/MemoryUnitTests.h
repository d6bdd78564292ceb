// The library's self-check suite "Brindle.Memory": six cases over the exported handle operations,
// registered with the host's check registry while the library is being loaded.
#ifndef MEMORY_SRC_TESTCODE_MEMORYUNITTESTS_H
#define MEMORY_SRC_TESTCODE_MEMORYUNITTESTS_H

#include "CheckFramework.h"

#include <cstdint>

namespace Memory::Test {

// The fixture: no data, no set-up. Each method makes and checks what it needs through the exported
// handle operations and never reads the argument that the case hands on.
struct TestMemory {
    void Allocate(void* context);
    void Empty(void* context);
    void AllocateClear(void* context);
    void Copy(void* context);
    void GetSize(void* context);
    void Resize(void* context);
};

// Builds a new suite with six new cases on every call; the caller owns all of it.
halyardunittesting::Test* CreateMemorySuite();

// 0 at load, 1 once the suite has been registered.
extern int32_t SuiteRegistered;

// Registers the suite when constructed. Exactly one static instance exists, defined right after
// ModuleLock in the same unit, so that the lock is ready before the registry can run our code.
struct SuiteRegistrar {
    SuiteRegistrar();
};

} // namespace Memory::Test

#endif
