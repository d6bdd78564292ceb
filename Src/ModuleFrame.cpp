// The module frame: the module-wide lock and last error code, their place in the load order, and
// the optional start call InitMemoryMgr.
#include "ModuleFrame.h"

#include "TestCode/MemoryUnitTests.h"

namespace Memory {

// Load order matters: ModuleLock is the first static object of the library, so it is ready before
// the check registry (called by the registrar below) can run any code of ours. Both live in this one
// unit because construction order is only defined within a unit. ModuleLock's destruction is
// registered as soon as it is constructed and runs at unload; nothing else is torn down.
halyard::threads::RecursiveMutex ModuleLock;
static Memory::Test::SuiteRegistrar registerSelfCheckSuite;

int32_t LastMemoryError = kErrNone;

} // namespace Memory

extern "C" MEMORY_API int32_t InitMemoryMgr(void)
{
    // Every piece of state is created on first use, so there is nothing to start.
    return 0;
}
