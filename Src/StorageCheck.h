// The storage checker: walks ZoneList, the GlobalMemoryZone, FreeRecordList and every private heap
// behind them and reports each broken storage invariant, one line each. Compiled into the internal
// test build and into builds with MEMORY_EXPENSIVE_CHECKS, where it runs after every locked
// operation (see CheckStorageAfterOperation); the shipped Release library does not contain it.
#ifndef MEMORY_SRC_STORAGECHECK_H
#define MEMORY_SRC_STORAGECHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace Memory {

// Every broken invariant, with its reason; empty when storage is consistent. The caller holds
// ModuleLock, or no other thread is inside the library.
std::vector<std::string> CheckStorage();

#if defined(MEMORY_EXPENSIVE_CHECKS)
// Runs after every operation that may have changed storage, while the operation still holds
// ModuleLock (or is alone in the library): checks storage and the heaps, and when anything is
// broken writes the list to stderr, naming `operation`, and aborts. The full check costs time in
// proportion to the records and zones there are, so it runs after each operation only while that
// cost stays within a fixed budget per operation; beyond, it runs once the operations since the
// last full check have earned its cost, and whatever an operation in between broke is found by the
// next one. So checking costs a constant per operation however much storage a test builds, and the
// small states that most tests make are checked after every single operation.
void CheckStorageAfterOperation(const char* operation) noexcept;

// Record visits each operation may spend on checking, set by the build (MEMORY_CHECK_BUDGET); 0
// runs the full check after every operation whatever it costs. The default, 4096 (about 150 us
// under AddressSanitizer at -O0), checks storage of up to about 3,000 records and a few zones
// after every operation; one page of records and one zone cost about 840.
#if !defined(MEMORY_CHECK_BUDGET)
#define MEMORY_CHECK_BUDGET 4096
#endif
inline constexpr uint64_t kCheckBudgetPerOperation = MEMORY_CHECK_BUDGET;

// What a full check would cost now, in the same record visits; found in O(zones) steps.
uint64_t FullCheckUnits();
#endif

} // namespace Memory

#endif
