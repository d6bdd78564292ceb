// Internal steps shared by the exported handle operations.
#ifndef MEMORY_SRC_HANDLEINTERFACE_H
#define MEMORY_SRC_HANDLEINTERFACE_H

#include "HandleRecords.h"
#include "Memory.h"

namespace Memory {

inline HandleRecord* RecordOf(Handle h) { return reinterpret_cast<HandleRecord*>(h); }

// Whether `h` names a handle in use. Every other value (null, a foreign or misaligned value, a
// pointer into a record, a disposed handle) is treated by every export exactly as null is, without
// reading anything at it. A stale handle whose record has been handed out again names the new
// handle and cannot be told from it.
inline bool IsLiveHandle(Handle h) { return IsLiveRecord(h); }

// The size MxGetHandleSize reports for a live handle: `size`, less 10 when kHandleSizeBias is set
// and `size` is not 0.
inline uint32_t ReportedSize(const HandleRecord* record)
{
    const uint32_t size = record->size;
    return size != 0 && (LoadFlags(record) & kHandleSizeBias) != 0 ? size - 10 : size;
}

} // namespace Memory

#endif
