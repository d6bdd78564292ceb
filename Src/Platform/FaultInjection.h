// Fault injection at the platform seam, compiled into the internal test build only: a test makes
// the n-th next call of one kind fail as the platform would (null, or false for a release), then
// checks that the failure is reported cleanly and the storage invariants still hold.
#ifndef MEMORY_SRC_PLATFORM_FAULTINJECTION_H
#define MEMORY_SRC_PLATFORM_FAULTINJECTION_H

#include <cstdint>

namespace Memory::Platform {

enum class PlatformCall : unsigned {
    HeapCreate,
    HeapAllocate,
    HeapReAllocate,
    HeapRelease,
    MovableAllocate,
    MovableLock,
    MovableReAllocate,
    Count
};

// After `successes` more successful calls of `kind`, the next `failures` calls of it fail.
void FailPlatformCall(PlatformCall kind, uint32_t successes = 0, uint32_t failures = 1);
// Drops every planned failure.
void ClearPlatformFaults();
// Calls of `kind` made so far, failed ones included.
uint64_t PlatformCallCount(PlatformCall kind);

} // namespace Memory::Platform

#endif
