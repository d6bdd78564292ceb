/*
 * Memory.h: the public interface of the Memory library, a handle-based memory manager for the
 * host application's modules. 25 C functions; the header compiles as C (C99) and as C++.
 *
 * HANDLES
 *   A Handle is the address of a master pointer: *h is the current address of the handle's data,
 *   or null while the handle has no block, and **h is its first byte. The Handle value stays the
 *   same for the handle's whole life; *h may change at every call that can resize it
 *   (MxSetHandleSize, MxReallocateHandle, InsertHandItem, DeleteHandItem), so re-read *h after
 *   them and keep no copy of it across them. A live handle either has a block or is empty (*h
 *   null, size 0). Data addresses are aligned to at least 8 bytes.
 *   A disposed handle's record goes back to a pool and is handed out again, last in first out:
 *   after MxDisposeHandle(h), the next handle created may be the same value h, and the stale h
 *   then names that new handle (the one mistake the library cannot catch).
 *
 * BLOCKS AND LIMITS
 *   - Handles of 1 to 8192 bytes live in zones: private heaps with a budget of 261,120 bytes each,
 *     every block charged its size plus 16 bytes (a zone holds, e.g., 2,250 blocks of 100 bytes;
 *     new zones are made as needed and destroyed when their last block goes). Their new blocks are
 *     zero-filled. Handles of 8193 bytes and more are movable objects of their own, not
 *     zero-filled.
 *   - A zone block is resized within its zone only when it grows by at most 8192 bytes within its
 *     zone's budget (so a zone's handle may grow past 8192 step by step); any shrink of a zone
 *     block, any larger growth and a growth its heap cannot place move it. Movable objects are
 *     resized as movable objects, also below 8193 bytes.
 *   - Live handles: at most 136,305 with 64-bit pointers, 233,415 with 32-bit ones (the record
 *     pool's heap is capped at 6,553,600 bytes); beyond that MxNewHandle returns null.
 *   - Pointer blocks: at most 4,294,967,291 bytes (the size plus its 4-byte prefix fits 32 bits).
 *
 * RESULTS AND THE LAST-ERROR CODE
 *   Failures are reported by results (a null Handle or pointer, a 0/1 status, a 0/-108 status).
 *   The module also keeps one last-error code for the whole process, shared by all threads (not
 *   one per thread) and not exported (a debugger shows it as Memory::LastMemoryError where the
 *   library has its debug information): it records the outcome of the last call that touched it,
 *   and a call on another thread may overwrite it at any moment. "Code:" below says what a
 *   function leaves there; such a function sets kErrNone on entry. "Code: untouched" means the
 *   code of an earlier call stays. No function decides anything by the code.
 *
 * THREADS
 *   Every function may be called from any thread. The library's module lock (recursive) is held
 *   for the whole of MxNewHandle, MxDisposeHandle, MxEmptyHandle and MxSetHandleSize (also when
 *   entered as MxReallocateHandle), except that the zero fill of a new zone block is done after it
 *   is released, before the call returns; every change to the library's storage happens inside
 *   one of them. Functions built on them hold it only inside that call: their fills and copies run
 *   unlocked. "Lock:" below says which. A handle is the caller's: threads that share one handle
 *   serialise all their uses of it, these functions included. MemoryTerminate takes no lock and is
 *   called only while no other thread is inside the library.
 *
 * ARGUMENTS
 *   The library knows its own records, so any Handle value is safe to pass. A value that is not a
 *   live handle (null, a foreign, misaligned or interior value, a disposed handle) is refused by
 *   MxDisposeHandle and NilHandle with kErrNilHandle, and treated by every other function exactly
 *   as null, in constant time, without being read and without a system call; "null" below covers
 *   all such values. A byte count of 0 copies or fills nothing, and the addresses beside it are
 *   then not read. Other addresses (items, buffers, cursors, pointer blocks) are not checked
 *   beyond what each function says, except that a Handle (or an address inside one of the
 *   library's records) given by mistake for a pointer block, for the address of a pointer, Handle
 *   or cursor variable, or for a buffer that a function writes, is refused: the call then reads
 *   and writes nothing there, as described with each function.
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

/* Codes of the last-error code. */
enum {
    kErrNone = 0,         /* the last call that touched the code succeeded */
    kErrMemFull = -108,   /* no memory (block or record) could be had for the request */
    kErrNilHandle = -109, /* the handle given to MxDisposeHandle or MxEmptyHandle is not live */
    kErrBlock = -111      /* a null handle was given, or releasing a handle's block failed */
};

/* ---- Handle operations ------------------------------------------------------------------- */

/* MxNewHandle: a new handle of `size` bytes. size 0 gives an empty handle (*h null); 1 to 8192
 * a zero-filled zone block; larger a movable block whose bytes are indeterminate.
 * Returns the handle, or null when no block or no record can be had.
 * Code: kErrNone; kErrMemFull on failure. Lock: held throughout, but for the zero fill. */
MEMORY_API Handle MxNewHandle(uint32_t size);

/* MxNewHandleClear: as MxNewHandle, then all `size` bytes are set to zero (any size).
 * Returns the handle, or null (nothing is filled). Code: as MxNewHandle.
 * Lock: only inside MxNewHandle; the fill runs unlocked. */
MEMORY_API Handle MxNewHandleClear(uint32_t size);

/* MxDisposeHandle: releases h's block (destroying its zone when that was the zone's last block)
 * and returns h's record to the pool; from then on h names nothing. A locked handle is disposed of
 * all the same.
 * - null or any other value that is not a live handle, a handle already disposed of included:
 *   refused, nothing changes, kErrNilHandle. A value that is none of the library's records is
 *   still shown to the host's address query (Plinth::IsValidAddress), whose answer decides nothing.
 * - the release of the block fails: kErrBlock; the handle stays live but empty (*h null, size 0)
 *   and must be disposed of again to free its record.
 * Code: kErrNone, kErrNilHandle or kErrBlock. Lock: held throughout. */
MEMORY_API void MxDisposeHandle(Handle h);

/* NilHandle: disposes of h as MxDisposeHandle when h is not null; returns null in every case, so
 * callers write h = NilHandle(h).
 * Code: as MxDisposeHandle (kErrNilHandle for a value that is not a live handle); untouched for a
 * null pointer. Lock: only inside MxDisposeHandle. */
MEMORY_API Handle NilHandle(Handle h);

/* MxEmptyHandle: releases h's block and leaves h live and empty (*h null, size 0); its lock mark
 * is cleared, and with a block its other flags too. An empty handle only loses its lock mark. The
 * handle can get a block again with MxSetHandleSize and must still be disposed of.
 * Code: kErrNone; kErrNilHandle for null (nothing changes); kErrBlock when the release of the
 * block fails (the handle is empty all the same). Lock: held throughout. */
MEMORY_API void MxEmptyHandle(Handle h);

/* MxHLock, MxHUnlock: set or clear h's lock mark. The mark only keeps a purge (MemoryTerminate)
 * away from the block: a locked handle is still resized, moved, emptied and disposed of.
 * Code: kErrNone; kErrBlock for null (nothing changes). Lock: none. */
MEMORY_API void MxHLock(Handle h);
MEMORY_API void MxHUnlock(Handle h);

/* MxHLockHi: does nothing; h is not read. Code: untouched. Lock: none. */
MEMORY_API void MxHLockHi(Handle h);

/* MxGetHandleSize: h's size in bytes as last set; 0 for null and for an empty handle.
 * Code: untouched. Lock: none. */
MEMORY_API uint32_t MxGetHandleSize(Handle h);

/* MxHandToHand: duplicates the handle held in *variable: makes a new handle of the same size with
 * the same bytes and stores it in *variable. The source handle is left unchanged and live (keep
 * its value to dispose of it); the copy starts unlocked. A null or empty source gives a new empty
 * handle.
 * Returns 0 (kErrNone), or kErrMemFull with *variable unchanged when the copy cannot be made; a
 * null variable, or a Handle given for it, gives kErrMemFull with nothing made and the code
 * untouched.
 * Code: as MxNewHandle. Lock: only inside MxNewHandle; the copy runs unlocked. */
MEMORY_API int32_t MxHandToHand(Handle* variable);

/* ---- Resizing ---------------------------------------------------------------------------- */

/* MxSetHandleSize: gives h `size` bytes, keeping its first min(old, size) bytes; *h may change,
 * also when the block stays in its zone. Bytes past the old size are zero only when the handle got
 * a new zone block (first block, or moved, for sizes up to 8192); otherwise indeterminate. Size 0
 * empties the handle (its flags kept; a failed release of the block is not reported). An empty
 * handle gets its first block. A locked handle is resized and moved like any other.
 * Returns 0 when h now has `size` bytes, 1 when not:
 * - null: 1, kErrBlock.
 * - no block can be had: 1, kErrMemFull; h keeps its block, size and bytes.
 * - a movable block that was resized but cannot then be locked, twice: 1, kErrMemFull; the block is
 *   released and h is left empty (its bytes are lost, its record and value stay live).
 * Code: kErrNone, kErrBlock or kErrMemFull. Lock: held throughout, but for the zero fill of a new
 * zone block's added bytes. */
MEMORY_API int16_t MxSetHandleSize(Handle h, uint32_t size);

/* MxReallocateHandle: the same call as MxSetHandleSize, with the same results, codes and lock. */
MEMORY_API int16_t MxReallocateHandle(Handle h, uint32_t size);

/* ---- Item arrays ------------------------------------------------------------------------- */
/* A handle holds items of itemSize bytes (1 to 32767, passed on every call); the item count is its
 * size divided by itemSize, bytes past the last whole item belonging to no item. The index comes
 * before the handle. Both functions resize the handle through MxSetHandleSize, so *h may change,
 * and hold the lock only inside that call; the item bytes move unlocked. */

/* InsertHandItem: inserts the itemSize bytes at `item` as item `index`, moving the items from
 * `index` on up one place; index -1, or any index at or past the count, appends. The item is read
 * as it was at the call, also when it lies in h's own data. The handle's size becomes
 * (count + 1) * itemSize.
 * Nothing is reported: on failure the handle keeps its size and bytes, and the code says why.
 * - itemSize 0 or below, index below -1, or a null item for a live h: nothing happens, code
 *   untouched.
 * - null h: kErrBlock. No memory, or a size past 32 bits: kErrMemFull.
 * Code: kErrNone on success, else as above. */
MEMORY_API void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* item);

/* DeleteHandItem: removes item `index`, moving the items after it down one place; an index at or
 * past the last item removes the last item. The handle's size becomes (count - 1) * itemSize.
 * Returns 0 on success, 1 on failure:
 * - itemSize 0 or below, or index below 0: 1, nothing happens, code untouched.
 * - null h: 1, kErrBlock. No whole item in h: 1, kErrMemFull, h unchanged.
 * - the shrink fails (kErrMemFull): 1, the handle keeps its old size, and when items moved the
 *   last item stands twice, at the two last places.
 * Code: kErrNone on success, else as above. */
MEMORY_API int16_t DeleteHandItem(int32_t index, Handle h, int16_t itemSize);

/* ---- Byte cursors ------------------------------------------------------------------------ */
/* A stream over a handle's data through a cursor the caller keeps: a byte offset (0 to 32767)
 * into *h. Neither function resizes the handle: size it first with MxSetHandleSize. */

/* PackHandle: copies `count` bytes from `source` to *h + *cursor and advances *cursor by count.
 * UnpackHandle: copies `count` bytes from *h + *cursor to `destination` and advances *cursor.
 * Nothing is copied and *cursor is left when h is null or empty, cursor is null, *cursor or count
 * is negative, the bytes would not lie inside h's block, source or destination is null (with a
 * count above 0) or cursor is a Handle, and by UnpackHandle when its destination is a Handle. A
 * count of 0 leaves *cursor.
 * Code: untouched. Lock: none. */
MEMORY_API void PackHandle(Handle h, int16_t* cursor, int16_t count, const void* source);
MEMORY_API void UnpackHandle(Handle h, int16_t* cursor, int16_t count, void* destination);

/* ---- Byte utilities ---------------------------------------------------------------------- */

/* MxBlockMove: copies `count` bytes from `source` to `destination` (note: source first); the
 * ranges may overlap (as memmove). Copies nothing when the source or the destination is null or
 * the destination is a Handle.
 * Code: untouched. Lock: none. */
MEMORY_API void MxBlockMove(const void* source, void* destination, uint32_t count);

/* FillMem: sets `count` bytes at `destination` to `fill` (note: count before the byte; as
 * memset). Fills nothing when the destination is null or a Handle. Code: untouched. Lock: none. */
MEMORY_API void FillMem(void* destination, uint32_t count, uint8_t fill);

/* ---- Pointer blocks ---------------------------------------------------------------------- */
/* Plain, non-relocatable blocks named by their data address, their size in the 4 bytes before the
 * data (so the data is aligned to 4 bytes only). They take no lock (the allocator under them is
 * thread-safe), never touch the code and share nothing with handles. A non-null address given to
 * MxDisposePtr, MxGetPtrSize or in MxSetPtrSize's variable must be one these functions returned and
 * not yet released or replaced; it is not checked, except that a Handle is refused as null is
 * (MxSetPtrSize then leaves its variable, as it does a variable that is a Handle).
 * Code: untouched. Lock: none. */

/* MxNewPtr: a block of `size` bytes (0 is valid: a non-null address of 0 bytes), not cleared.
 * MxNewPtrClear: the same, with its bytes set to zero.
 * Return null when no block can be had, or when size is above 4,294,967,291. */
MEMORY_API void* MxNewPtr(uint32_t size);
MEMORY_API void* MxNewPtrClear(uint32_t size);

/* MxDisposePtr: releases the block at p; null does nothing. */
MEMORY_API void MxDisposePtr(void* p);

/* MxGetPtrSize: the size the block at p was made with; 0 for null. */
MEMORY_API uint32_t MxGetPtrSize(const void* p);

/* MxSetPtrSize: replaces the block whose address *variable holds (or null) by a new block of
 * `size` bytes with the first min(old, size) bytes copied and the rest not cleared, releases the
 * old block and stores the new address in *variable. A new block is made on every call, so a
 * success always changes *variable (the old address and its copies are then invalid). When no
 * block can be had, *variable and its block are left as they were: compare *variable with its old
 * value to learn whether the call succeeded. A null variable does nothing. */
MEMORY_API void MxSetPtrSize(void** variable, uint32_t size);

/* ---- Start and stop ---------------------------------------------------------------------- */

/* InitMemoryMgr: optional and repeatable; changes nothing (all state is made on first use).
 * Returns 0. Code: untouched. Lock: none. */
MEMORY_API int32_t InitMemoryMgr(void);

/* MemoryTerminate: optional; releases the blocks of purgeable, unlocked handles (no function of
 * this interface marks a handle purgeable, so none is released), tears nothing down, and leaves
 * every handle valid and the library usable. Unloading the library does not call it.
 * Code: untouched. Lock: none: call it only while no other thread is inside the library. */
MEMORY_API void MemoryTerminate(void);

#ifdef __cplusplus
}
#endif

#endif /* MEMORY_H */
