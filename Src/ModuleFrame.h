// Module-wide state shared by every subsystem: ModuleLock, which serialises the operations that
// change handle storage, and LastMemoryError, the module's last error code.
#ifndef MEMORY_SRC_MODULEFRAME_H
#define MEMORY_SRC_MODULEFRAME_H

#include "ImportedServices.h"
#include "Memory.h"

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

// Holds ModuleLock for a scope: locks with the operation's exported name as the tag and unlocks
// exactly once on every way out. The destructor is noexcept, so an exception from Unlock ends the
// process instead of escaping.
class ModuleLockGuard {
public:
    explicit ModuleLockGuard(const char* tag) { ModuleLock.Lock(tag); }
    ~ModuleLockGuard() noexcept { ModuleLock.Unlock(); }
    ModuleLockGuard(const ModuleLockGuard&) = delete;
    ModuleLockGuard& operator=(const ModuleLockGuard&) = delete;
};

} // namespace Memory

#endif
