// Test support: the storage checker of the library (StorageCheck.h) under the tests' namespace, the
// counts of what storage holds, and a reset that returns storage to its state at load so tests do
// not depend on each other.
#ifndef MEMORY_TESTS_STORAGEINVARIANTS_H
#define MEMORY_TESTS_STORAGEINVARIANTS_H

#include "ModuleFrame.h"
#include "StorageCheck.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Memory::Testing {

// Every broken invariant, with its reason; empty when storage is consistent. The calling test has no
// other thread inside the library.
inline std::vector<std::string> CheckStorage()
{
    SoleThreadScope alone;
    return Memory::CheckStorage();
}

struct StorageCounts {
    std::size_t liveHandles = 0;  // records in use, with or without a block
    std::size_t emptyHandles = 0; // records in use without a block
    std::size_t freeRecords = 0;  // records on FreeRecordList
    std::size_t heapZones = 0;    // zones on ZoneList
    std::size_t globalBlocks = 0; // blocks in the GlobalMemoryZone
};
StorageCounts CountStorage();

// Destroys every zone, heap, global block and record page and clears the module state, as if the
// library had just been loaded. Handles made before are gone.
void ResetStorage();

} // namespace Memory::Testing

#endif
