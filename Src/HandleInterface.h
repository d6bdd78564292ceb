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

// Bytes of a handle's new block that a resize left for its caller to zero (none when count is 0):
// the handle's block is the caller's alone, so it zeroes them after ModuleLock is released, or
// overwrites them at once.
struct FreshBytes {
    char* at = nullptr;
    uint32_t count = 0;
};

// MxSetHandleSize for a value the caller has just found to be a live handle, so that the handle is
// validated once per call: takes ModuleLock with the tag "MxSetHandleSize", sets kErrNone, and
// resizes as MxSetHandleSize does, leaving the zero fill of the bytes in `fresh` to the caller. A
// handle disposed of by another thread before the lock was taken is refused (result 1, kErrBlock).
int16_t ResizeLiveHandle(Handle h, uint32_t size, FreshBytes* fresh);

} // namespace Memory

#endif
