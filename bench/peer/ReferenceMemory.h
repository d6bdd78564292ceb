// The 25 exports built the way an application would build handles on the C allocator: each handle a
// malloc'd master-pointer record, blocks from calloc/realloc/free, pointer blocks from malloc with a
// 4-byte size prefix, and one std::mutex around the calls that the library holds its lock for.
// It lives in its own namespace so that it and the shipped library can share one program.
#ifndef MEMORY_BENCH_PEER_REFERENCE_MEMORY_H
#define MEMORY_BENCH_PEER_REFERENCE_MEMORY_H

#include <Memory.h>

#include <cstdint>

namespace Reference {

// A record as the reference lays it out: the master pointer first, so a Handle is its address.
struct Record {
    char* block;    // the data, or null for an empty handle
    uint32_t size;  // bytes last asked for; 0 when empty
    uint16_t flags; // kLocked and kSizeBias, as the library's low bits
    uint16_t reserved;
    uint32_t signature; // kRecordSignature while live; cleared just before the record is freed
    uint32_t reserved2;
};

inline constexpr uint32_t kRecordSignature = 0x52454344u;

// Largest handle whose fresh block is zero-filled, as the library's zone blocks are.
inline constexpr uint32_t kZeroFilledLimit = 8192;

Handle MxNewHandle(uint32_t size);
Handle MxNewHandleClear(uint32_t size);
void MxDisposeHandle(Handle h);
Handle NilHandle(Handle h);
void MxEmptyHandle(Handle h);
void MxHLock(Handle h);
void MxHLockHi(Handle h);
void MxHUnlock(Handle h);
uint32_t MxGetHandleSize(Handle h);
int32_t MxHandToHand(Handle* variable);

int16_t MxSetHandleSize(Handle h, uint32_t size);
int16_t MxReallocateHandle(Handle h, uint32_t size);

void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item);
int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize);
void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source);
void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination);
void MxBlockMove(const void* source, void* destination, uint32_t count);
void FillMem(void* destination, uint32_t count, uint8_t fill);

void* MxNewPtr(uint32_t size);
void* MxNewPtrClear(uint32_t size);
void MxDisposePtr(void* p);
uint32_t MxGetPtrSize(const void* p);
void MxSetPtrSize(void** variable, uint32_t size);

int32_t InitMemoryMgr();
void MemoryTerminate();

} // namespace Reference

#endif
