// Internal steps shared by the exported handle operations.
#ifndef MEMORY_SRC_HANDLEINTERFACE_H
#define MEMORY_SRC_HANDLEINTERFACE_H

#include "HandleRecords.h"
#include "Memory.h"

namespace Memory {

inline HandleRecord* RecordOf(Handle h) { return reinterpret_cast<HandleRecord*>(h); }

// Turns a handle with a block into an empty handle parked on the GlobalMemoryZone's list,
// destroying its HeapZone when that was the zone's last block; flags are kept. Returns whether the
// release of the block succeeded. Precondition: ModuleLock held, the record has a block.
bool ReleaseHandleBlock(HandleRecord* record);

} // namespace Memory

#endif
