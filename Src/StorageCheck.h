// The storage checker: walks ZoneList, the GlobalMemoryZone, FreeRecordList and every private heap
// behind them and reports each broken storage invariant, one line each. Compiled into the internal
// test build and into builds with MEMORY_EXPENSIVE_CHECKS, where it runs after every locked
// operation (see CheckStorageAfterOperation); the shipped Release library does not contain it.
#ifndef MEMORY_SRC_STORAGECHECK_H
#define MEMORY_SRC_STORAGECHECK_H

#include <string>
#include <vector>

namespace Memory {

// Every broken invariant, with its reason; empty when storage is consistent. The caller holds
// ModuleLock, or no other thread is inside the library.
std::vector<std::string> CheckStorage();

} // namespace Memory

#endif
