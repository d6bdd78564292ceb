/*
 * Memory: a handle-based memory manager for the host application's modules.
 *
 * A Handle is the address of a master pointer: *h is the current address of the handle's data (null
 * while the handle has no block) and **h its first byte. Blocks may move whenever a handle is
 * resized, so callers re-read *h after every call that can resize. Pointer blocks are plain,
 * non-relocatable blocks whose size lies in the 4 bytes before the data.
 *
 * Every function may be called from any thread. Failures are reported by results (a null Handle or
 * pointer, a 0/1 status, a 0/-108 status) and in the module's one last-error code, which is internal.
 * The header compiles as C and as C++.
 */
#ifndef MEMORY_H
#define MEMORY_H

#include <stdint.h>

#if defined(MEMORY_STATIC)
#define MEMORY_API
#elif defined(_WIN32)
#if defined(MEMORY_BUILDING_LIBRARY)
#define MEMORY_API __declspec(dllexport)
#else
#define MEMORY_API __declspec(dllimport)
#endif
#else
#define MEMORY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The address of a master pointer; pointer-sized. A null Handle names no handle. */
typedef char** Handle;

/* Error codes of the module's last-error code. */
enum {
    kErrNone = 0,       /* the last operation that touched the code succeeded */
    kErrMemFull = -108, /* no memory could be had for the request */
    kErrNilHandle = -109, /* the handle given for disposal or emptying is not a live handle */
    kErrBlock = -111    /* a null handle was given, or releasing a handle's block failed */
};

/* Handle operations. */
MEMORY_API Handle MxNewHandle(uint32_t size);
MEMORY_API Handle MxNewHandleClear(uint32_t size);
MEMORY_API void MxDisposeHandle(Handle h);
MEMORY_API Handle NilHandle(Handle h); /* disposes of h when not null; always returns null */
MEMORY_API void MxEmptyHandle(Handle h);
MEMORY_API void MxHLock(Handle h);
MEMORY_API void MxHLockHi(Handle h);
MEMORY_API void MxHUnlock(Handle h);
MEMORY_API uint32_t MxGetHandleSize(Handle h);
MEMORY_API int32_t MxHandToHand(Handle* variable); /* 0, or kErrMemFull */

/* Resizing: 0 when the handle now has the new size, 1 when not. */
MEMORY_API int16_t MxSetHandleSize(Handle h, uint32_t size);
MEMORY_API int16_t MxReallocateHandle(Handle h, uint32_t size);

/* Item arrays (the index comes first), byte cursors and byte utilities. */
MEMORY_API void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item);
MEMORY_API int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize);
MEMORY_API void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source);
MEMORY_API void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination);
MEMORY_API void MxBlockMove(const void* source, void* destination, uint32_t count); /* memmove */
MEMORY_API void FillMem(void* destination, uint32_t count, uint8_t fill);           /* memset */

/* Pointer blocks. */
MEMORY_API void* MxNewPtr(uint32_t size);
MEMORY_API void* MxNewPtrClear(uint32_t size);
MEMORY_API void MxDisposePtr(void* p);
MEMORY_API uint32_t MxGetPtrSize(const void* p);
MEMORY_API void MxSetPtrSize(void** variable, uint32_t size);

/* Start and stop, both optional. */
MEMORY_API int32_t InitMemoryMgr(void);
MEMORY_API void MemoryTerminate(void);

#ifdef __cplusplus
}
#endif

#endif /* MEMORY_H */
