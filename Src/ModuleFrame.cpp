// The module frame: the module-wide lock and last error code, their place in the load order, and
// the optional start call InitMemoryMgr; in builds with the assertions on, the record of who holds
// ModuleLock and the report of a failed assertion.
#include "ModuleFrame.h"

#include "TestCode/MemoryUnitTests.h"

#if !defined(_WIN32)
#include "ForkHandlers.h"
#endif

#if defined(MEMORY_EXPENSIVE_CHECKS)
#include "StorageCheck.h"
#endif

#if MEMORY_ASSERTIONS
#include <cstdio>
#include <cstdlib>
#endif

namespace Memory {

// Load order matters: ModuleLock must be ready before the check registry (called by the registrar
// below) can run any code of ours. It is constant-initialised, so it is usable before any dynamic
// initialiser of the process runs. It is still defined first, in this one unit with the registrar,
// because only within a unit is the order of registered destructions defined: ModuleLock's is
// registered first and so runs last at unload; nothing else is torn down. The rest of the module's
// state (here, in HandleRecords.cpp and in Zones.cpp) is constant-initialised as well.
constinit halyard::threads::RecursiveMutex ModuleLock;
static Memory::Test::SuiteRegistrar registerSelfCheckSuite;
#if !defined(_WIN32)
// Registered here, in the one unit that every build of the library links, before any thread can
// call in.
[[maybe_unused]] static const bool forkHandlersRegistered = RegisterForkHandlers();
#endif

constinit int32_t LastMemoryError = kErrNone;

#if MEMORY_ASSERTIONS

void AssertionFailed(const char* condition, const char* file, int line) noexcept
{
    std::fprintf(stderr, "Memory: assertion failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

void CallerRuleBroken(const char* condition, const char* file, int line,
                      std::initializer_list<const char*> message) noexcept
{
    std::fputs("Memory: ", stderr);
    for (const char* part : message) {
        std::fputs(part, stderr);
    }
    std::fprintf(stderr, " (assertion failed: %s, %s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

namespace LockDebug {

constinit std::atomic<const void*> Owner{nullptr};
constinit uint32_t Depth = 0;
constinit std::atomic<const void*> SoleThread{nullptr};
constinit std::atomic<const char*> OwnerTag{nullptr};
constinit std::atomic<const char*> SoleOperation{nullptr};

namespace {
constexpr const char* kAloneRule = "MemoryTerminate may be called only when no other thread is inside the library";

// How a report names the operation of a SoleThreadScope.
const char* SoleOperationName()
{
    const char* operation = SoleOperation.load(std::memory_order_relaxed);
    return operation != nullptr ? operation : "a caller that declared itself alone in the library";
}

// How a report names the operation that holds ModuleLock on another thread.
const char* OwnerTagName()
{
    const char* tag = OwnerTag.load(std::memory_order_relaxed);
    return tag != nullptr ? tag : "an operation that holds the library's lock";
}
} // namespace

const void* CallingThread() noexcept
{
    static thread_local const char self = 0;
    return &self;
}

void NoteLocked(const char* tag) noexcept
{
    const void* self = CallingThread();
    if (Owner.load(std::memory_order_relaxed) == self) {
        ++Depth;
        return;
    }
    // The mutex is ours now, so no guard of another thread can be open; nor may a thread that
    // declared itself alone be inside while we are.
    MEMORY_ASSERT(Owner.load(std::memory_order_relaxed) == nullptr);
    const void* sole = SoleThread.load(std::memory_order_relaxed);
    MEMORY_ASSERT_CALLER(sole == nullptr || sole == self, tag, " was called while ", SoleOperationName(),
                         " runs on another thread; ", kAloneRule);
    Owner.store(self, std::memory_order_relaxed);
    OwnerTag.store(tag, std::memory_order_relaxed);
    Depth = 1;
}

void NoteUnlocking([[maybe_unused]] const char* tag) noexcept
{
    MEMORY_ASSERT(Owner.load(std::memory_order_relaxed) == CallingThread() && Depth > 0);
    if (Depth == 1) {
#if defined(MEMORY_EXPENSIVE_CHECKS)
        CheckStorageAfterOperation(tag);
#endif
        Owner.store(nullptr, std::memory_order_relaxed);
    }
    --Depth;
}

} // namespace LockDebug

bool CallerMayTouchStorage() noexcept
{
    const void* self = LockDebug::CallingThread();
    return LockDebug::Owner.load(std::memory_order_relaxed) == self ||
           LockDebug::SoleThread.load(std::memory_order_relaxed) == self;
}

SoleThreadScope::SoleThreadScope(const char* checkedOperation) noexcept
    : checkedOperation_(checkedOperation), previous_(LockDebug::SoleThread.load(std::memory_order_relaxed))
{
    const void* self = LockDebug::CallingThread();
    const void* owner = LockDebug::Owner.load(std::memory_order_relaxed);
    const char* operation = checkedOperation != nullptr ? checkedOperation : "a caller that must be alone in the library";
    MEMORY_ASSERT_CALLER(owner == nullptr || owner == self, operation, " was called while another thread is inside ",
                         LockDebug::OwnerTagName(), "; ", LockDebug::kAloneRule);
    MEMORY_ASSERT_CALLER(previous_ == nullptr || previous_ == self, operation, " was called while ",
                         LockDebug::SoleOperationName(), " runs on another thread; ", LockDebug::kAloneRule);
    if (previous_ == nullptr) {
        LockDebug::SoleOperation.store(checkedOperation, std::memory_order_relaxed);
    }
    LockDebug::SoleThread.store(self, std::memory_order_relaxed);
}

SoleThreadScope::~SoleThreadScope()
{
#if defined(MEMORY_EXPENSIVE_CHECKS)
    if (checkedOperation_ != nullptr) {
        CheckStorageAfterOperation(checkedOperation_);
    }
#endif
    if (previous_ == nullptr) {
        LockDebug::SoleOperation.store(nullptr, std::memory_order_relaxed);
    }
    LockDebug::SoleThread.store(previous_, std::memory_order_relaxed);
}

#endif

} // namespace Memory

extern "C" MEMORY_API int32_t InitMemoryMgr(void)
{
    // Every piece of state is created on first use, so there is nothing to start.
    return 0;
}
