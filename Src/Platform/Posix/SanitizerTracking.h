// Tells AddressSanitizer which bytes of our own mappings a caller may touch: the private heap
// poisons what it keeps for itself (headers, free blocks, unused arena) and unpoisons exactly the
// bytes it hands out. Every function compiles to nothing when ASan is off.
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

#if defined(MEMORY_TRACK_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace Memory::Platform::Posix {

#if defined(MEMORY_TRACK_ASAN)
inline constexpr bool kTrackingOn = true;
inline void TrackPoison(const void* address, std::size_t bytes)
{
    __asan_poison_memory_region(address, bytes);
}
inline void TrackUnpoison(const void* address, std::size_t bytes)
{
    __asan_unpoison_memory_region(address, bytes);
}
// True when a caller may touch the byte at `address`, so it cannot be bookkeeping of ours.
inline bool TrackCallerMayTouch(const void* address) { return __asan_address_is_poisoned(address) == 0; }
#else
inline constexpr bool kTrackingOn = false;
inline void TrackPoison(const void*, std::size_t) {}
inline void TrackUnpoison(const void*, std::size_t) {}
inline bool TrackCallerMayTouch(const void*) { return false; }
#endif

} // namespace Memory::Platform::Posix

#endif
