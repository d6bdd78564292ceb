// Module-wide state shared by every subsystem: ModuleLock, which serialises the operations that
// change handle storage, and LastMemoryError, the module's last error code. In builds with the
// assertions on, the lock guard also records which thread holds ModuleLock, so that code whose
// caller must hold it can say so with MEMORY_ASSERT_LOCK_HELD().
#ifndef MEMORY_SRC_MODULEFRAME_H
#define MEMORY_SRC_MODULEFRAME_H

#include "ImportedServices.h"
#include "Memory.h"
#include "MemoryAssert.h"

#include <atomic>
#include <cstdint>

namespace Memory {

// Constructed before every other static object of the library; destroyed at unload.
extern halyard::threads::RecursiveMutex ModuleLock;

// One code for the whole process, not one per thread. The locked operations write it under
// ModuleLock; MxHLock and MxHUnlock write it without the lock, so every access goes through the
// relaxed atomic accessors below (same plain int32_t storage).
extern int32_t LastMemoryError;

inline void SetLastMemoryError(int32_t code)
{
    std::atomic_ref<int32_t>(LastMemoryError).store(code, std::memory_order_relaxed);
}
inline int32_t GetLastMemoryError()
{
    return std::atomic_ref<int32_t>(LastMemoryError).load(std::memory_order_relaxed);
}

#if MEMORY_ASSERTIONS

// Who may touch handle storage right now. A thread may when it holds ModuleLock through a
// ModuleLockGuard, or when it has declared itself the only thread inside the library (a
// SoleThreadScope: MemoryTerminate's purge, which runs without the lock by design).
namespace LockDebug {
// A value that differs between threads alive at the same time: the address of a thread-local byte.
const void* CallingThread() noexcept;
// The thread inside the outermost ModuleLockGuard, or null. Written by that thread only, after it
// has taken the lock and before it lets it go; read by any thread, so relaxed atomic.
extern std::atomic<const void*> Owner;
// Nesting of ModuleLockGuards on the owner; read and written only by the owner.
extern uint32_t Depth;
// The thread inside a SoleThreadScope, or null.
extern std::atomic<const void*> SoleThread;

// For reports only: the tag of the owner's outermost guard (left in place when it lets go, so read
// it only while Owner names another thread), and the operation of the outermost SoleThreadScope
// (null for a test's scope and outside any scope). Written by the thread they name, as Owner is.
extern std::atomic<const char*> OwnerTag;
extern std::atomic<const char*> SoleOperation;

void NoteLocked(const char* tag) noexcept;
// Runs the expensive checks when the outermost guard lets go (MEMORY_EXPENSIVE_CHECKS builds).
void NoteUnlocking(const char* tag) noexcept;
} // namespace LockDebug

// True when the calling thread holds ModuleLock or is alone in the library.
bool CallerMayTouchStorage() noexcept;

#define MEMORY_ASSERT_LOCK_HELD() MEMORY_ASSERT(::Memory::CallerMayTouchStorage())

#else

#define MEMORY_ASSERT_LOCK_HELD() static_cast<void>(0)

#endif

// Holds ModuleLock for a scope: locks with the operation's exported name as the tag and unlocks
// exactly once on every way out. The destructor is noexcept, so an exception from Unlock ends the
// process instead of escaping.
class ModuleLockGuard {
public:
    explicit ModuleLockGuard(const char* tag) : tag_(tag)
    {
        ModuleLock.Lock(tag);
#if MEMORY_ASSERTIONS
        LockDebug::NoteLocked(tag);
#endif
    }
    ~ModuleLockGuard() noexcept
    {
#if MEMORY_ASSERTIONS
        LockDebug::NoteUnlocking(tag_);
#endif
        ModuleLock.Unlock();
    }
    ModuleLockGuard(const ModuleLockGuard&) = delete;
    ModuleLockGuard& operator=(const ModuleLockGuard&) = delete;

private:
    [[maybe_unused]] const char* tag_;
};

// Declares, for a scope, that the calling thread is the only one inside the library, so that it may
// touch storage without ModuleLock: MemoryTerminate's contract with its caller, and the position of
// a test that drives the storage steps directly. With the assertions on, checks on entry that no
// other thread holds ModuleLock or is alone; with `checkedOperation`, the scope's end runs the
// expensive checks as a guard's does. Scopes nest on one thread.
class SoleThreadScope {
public:
    explicit SoleThreadScope(const char* checkedOperation = nullptr) noexcept;
    ~SoleThreadScope();
    SoleThreadScope(const SoleThreadScope&) = delete;
    SoleThreadScope& operator=(const SoleThreadScope&) = delete;

private:
    [[maybe_unused]] const char* checkedOperation_;
    [[maybe_unused]] const void* previous_ = nullptr;
};

#if !MEMORY_ASSERTIONS
inline SoleThreadScope::SoleThreadScope(const char* checkedOperation) noexcept : checkedOperation_(checkedOperation) {}
inline SoleThreadScope::~SoleThreadScope() = default;
#endif

} // namespace Memory

#endif
