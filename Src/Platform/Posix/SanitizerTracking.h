// Tells the memory checkers which bytes of our own mappings a caller may touch. The private heap
// keeps its bookkeeping (headers, free blocks, unused arena) out of reach, opening it only around
// its own accesses, and announces each block it hands out, resizes and takes back; movable memory
// opens exactly the bytes of each object. One branch per checker: AddressSanitizer (poisoning),
// Valgrind's memcheck (a memory pool per heap, with definedness: zero-filled bytes are defined,
// others undefined), and none, where every function compiles to nothing. Outside Valgrind, the
// Valgrind branch costs a load and a branch per call: the requests themselves are out of line, so
// their blocks of arguments leave the callers' frames alone.
#ifndef MEMORY_SRC_PLATFORM_POSIX_SANITIZERTRACKING_H
#define MEMORY_SRC_PLATFORM_POSIX_SANITIZERTRACKING_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_TRACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_TRACK_ASAN 1
#endif
#endif

// The build asks for Valgrind's client requests with MEMORY_VALGRIND; without its headers the
// branch is left out.
#if !defined(MEMORY_TRACK_ASAN) && defined(MEMORY_VALGRIND) && defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#define MEMORY_TRACK_VALGRIND 1
#endif
#endif

#if defined(MEMORY_TRACK_ASAN)
#include <sanitizer/asan_interface.h>
#elif defined(MEMORY_TRACK_VALGRIND)
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>
#endif

namespace Memory::Platform::Posix {

// TrackingActive: whether a checker watches the heaps now (debug fill patterns stay off then).
// TrackPoison/TrackUnpoison: closes bytes to everyone / opens them, as defined, to the code that
//   owns them (the heap's bookkeeping for one access, or a movable object's bytes).
// TrackUndefined: bytes open to their owner that hold nothing yet, as the C allocator's fresh ones
//   (Valgrind only: a decision taken on them is reported).
// TrackBookkeeping: runs `access` on bookkeeping bytes opened for it alone.
// TrackHeapCreated/TrackHeapDestroyed: a heap's lifetime, every block still in it going with it.
//   `redzone`: the bytes on either side of a block that are never a caller's (a misuse there is
//   described as lying just before or after that block).
// TrackBlockAllocated: `size` bytes at `block` handed out; those from `zeroFrom` on are known to be
//   zero (defined), those before it are undefined until written.
// TrackBlockResized: a live block kept at its address with `newSize` bytes now; the first
//   min(old, new) keep their state, added ones are undefined. `oldCapacity` is the block's room.
// TrackBlockReleased: the block and its `capacity` bytes of room taken back.
// TrackCallerMayTouch: true when a caller may touch the byte, so it cannot be bookkeeping of ours.

#if defined(MEMORY_TRACK_ASAN)

inline constexpr bool TrackingActive() { return true; }
inline void TrackPoison(const void* address, std::size_t bytes) { __asan_poison_memory_region(address, bytes); }
inline void TrackUnpoison(const void* address, std::size_t bytes) { __asan_unpoison_memory_region(address, bytes); }
inline void TrackUndefined(const void*, std::size_t) {}
inline void TrackHeapCreated(const void*, std::size_t) {}
inline void TrackHeapDestroyed(const void*) {}
inline void TrackBlockAllocated(const void*, const void* block, std::size_t size, std::size_t)
{
    __asan_unpoison_memory_region(block, size);
}
inline void TrackBlockResized(const void*, const void* block, std::size_t, std::size_t newSize, std::size_t oldCapacity)
{
    __asan_poison_memory_region(block, oldCapacity);
    __asan_unpoison_memory_region(block, newSize);
}
inline void TrackBlockReleased(const void*, const void* block, std::size_t capacity)
{
    __asan_poison_memory_region(block, capacity);
}
inline bool TrackCallerMayTouch(const void* address) { return __asan_address_is_poisoned(address) == 0; }
template <typename Access>
[[gnu::always_inline]] inline void TrackBookkeeping(const void* address, std::size_t bytes, Access&& access)
{
    __asan_unpoison_memory_region(address, bytes);
    access();
    __asan_poison_memory_region(address, bytes);
}

#elif defined(MEMORY_TRACK_VALGRIND)

// Whether the process runs under Valgrind: asked once, while the library is loaded and before any
// of its static objects is made, so no thread can yet read it; it never changes afterwards.
inline constinit bool valgrindPresent = false;
[[gnu::constructor(101)]] inline void AskWhetherValgrindIsPresent() { valgrindPresent = RUNNING_ON_VALGRIND != 0; }
inline bool TrackingActive() { return valgrindPresent; }

// The requests themselves run out of line, and only under Valgrind: each one builds its block of
// arguments on the stack, so inlined into the hot paths the untaken requests would give those
// paths large frames and spills of their own.
namespace ValgrindRequest {
[[gnu::cold, gnu::noinline]] inline void NoAccess(const void* address, std::size_t bytes)
{
    (void)VALGRIND_MAKE_MEM_NOACCESS(address, bytes);
}
[[gnu::cold, gnu::noinline]] inline void Defined(const void* address, std::size_t bytes)
{
    (void)VALGRIND_MAKE_MEM_DEFINED(address, bytes);
}
[[gnu::cold, gnu::noinline]] inline void Undefined(const void* address, std::size_t bytes)
{
    (void)VALGRIND_MAKE_MEM_UNDEFINED(address, bytes);
}
[[gnu::cold, gnu::noinline]] inline void PoolCreated(const void* heap, std::size_t redzone)
{
    VALGRIND_CREATE_MEMPOOL(heap, redzone, 0);
}
[[gnu::cold, gnu::noinline]] inline void PoolDestroyed(const void* heap) { VALGRIND_DESTROY_MEMPOOL(heap); }
[[gnu::cold, gnu::noinline]] inline void PieceAllocated(const void* heap, const void* block, std::size_t size,
                                                        std::size_t zeroFrom)
{
    VALGRIND_MEMPOOL_ALLOC(heap, block, size); // addressable, undefined
    if (zeroFrom < size) {
        (void)VALGRIND_MAKE_MEM_DEFINED(static_cast<const char*>(block) + zeroFrom, size - zeroFrom);
    }
}
[[gnu::cold, gnu::noinline]] inline void PieceResized(const void* heap, const void* block, std::size_t oldSize,
                                                      std::size_t newSize)
{
    VALGRIND_MEMPOOL_CHANGE(heap, block, block, newSize);
    const char* bytes = static_cast<const char*>(block);
    if (newSize > oldSize) {
        (void)VALGRIND_MAKE_MEM_UNDEFINED(bytes + oldSize, newSize - oldSize);
    } else {
        (void)VALGRIND_MAKE_MEM_NOACCESS(bytes + newSize, oldSize - newSize);
    }
}
[[gnu::cold, gnu::noinline]] inline void PieceReleased(const void* heap, const void* block, std::size_t capacity)
{
    VALGRIND_MEMPOOL_FREE(heap, block);
    (void)VALGRIND_MAKE_MEM_NOACCESS(block, capacity);
}
// Asking for the definedness of one byte fails, without a report, when it is not addressable.
[[gnu::cold, gnu::noinline]] inline bool Addressable(const void* address)
{
    char vbits = 0;
    return VALGRIND_GET_VBITS(address, &vbits, 1) == 1;
}
} // namespace ValgrindRequest

// The heap's own accesses open bytes as defined: bookkeeping is always written before it is read.
inline void TrackPoison(const void* address, std::size_t bytes)
{
    if (TrackingActive()) {
        ValgrindRequest::NoAccess(address, bytes);
    }
}
inline void TrackUnpoison(const void* address, std::size_t bytes)
{
    if (TrackingActive()) {
        ValgrindRequest::Defined(address, bytes);
    }
}
inline void TrackUndefined(const void* address, std::size_t bytes)
{
    if (TrackingActive()) {
        ValgrindRequest::Undefined(address, bytes);
    }
}
// One presence test for the opening, the access and the closing.
template <typename Access>
[[gnu::always_inline]] inline void TrackBookkeeping(const void* address, std::size_t bytes, Access&& access)
{
    if (TrackingActive()) [[unlikely]] {
        ValgrindRequest::Defined(address, bytes);
        access();
        ValgrindRequest::NoAccess(address, bytes);
    } else {
        access();
    }
}
// A heap is a memory pool anchored at its control structure; the blocks are its pieces.
inline void TrackHeapCreated(const void* heap, std::size_t redzone)
{
    if (TrackingActive()) {
        ValgrindRequest::PoolCreated(heap, redzone);
    }
}
inline void TrackHeapDestroyed(const void* heap)
{
    if (TrackingActive()) {
        ValgrindRequest::PoolDestroyed(heap);
    }
}
inline void TrackBlockAllocated(const void* heap, const void* block, std::size_t size, std::size_t zeroFrom)
{
    if (TrackingActive()) {
        ValgrindRequest::PieceAllocated(heap, block, size, zeroFrom);
    }
}
inline void TrackBlockResized(const void* heap, const void* block, std::size_t oldSize, std::size_t newSize,
                              std::size_t)
{
    if (TrackingActive()) {
        ValgrindRequest::PieceResized(heap, block, oldSize, newSize);
    }
}
inline void TrackBlockReleased(const void* heap, const void* block, std::size_t capacity)
{
    if (TrackingActive()) {
        ValgrindRequest::PieceReleased(heap, block, capacity);
    }
}
inline bool TrackCallerMayTouch(const void* address)
{
    return TrackingActive() && ValgrindRequest::Addressable(address);
}

#else

inline constexpr bool TrackingActive() { return false; }
inline void TrackPoison(const void*, std::size_t) {}
inline void TrackUnpoison(const void*, std::size_t) {}
inline void TrackUndefined(const void*, std::size_t) {}
inline void TrackHeapCreated(const void*, std::size_t) {}
inline void TrackHeapDestroyed(const void*) {}
inline void TrackBlockAllocated(const void*, const void*, std::size_t, std::size_t) {}
inline void TrackBlockResized(const void*, const void*, std::size_t, std::size_t, std::size_t) {}
inline void TrackBlockReleased(const void*, const void*, std::size_t) {}
inline bool TrackCallerMayTouch(const void*) { return false; }
template <typename Access>
[[gnu::always_inline]] inline void TrackBookkeeping(const void*, std::size_t, Access&& access)
{
    access();
}

#endif

} // namespace Memory::Platform::Posix

#endif
