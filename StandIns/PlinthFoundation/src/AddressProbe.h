// The platform contract behind IsValidAddress: one probe, implemented once per platform
// (posix/, win32/) and chosen by the build.
#ifndef PLINTH_SRC_ADDRESSPROBE_H
#define PLINTH_SRC_ADDRESSPROBE_H

#include <cstdint>

namespace Plinth::detail {

// Precondition: `address` is at or above kLowestProbedAddress. Answers whether the byte at
// `address` is readable memory of the process and, when `writable` is true, also writable.
// Never faults, never throws, and is safe to call from any thread at once.
bool ProbeAddress(const void* address, bool writable) noexcept;

// Everything below this address (the first page) is answered false without a probe.
inline constexpr std::uintptr_t kLowestProbedAddress = 4096;

} // namespace Plinth::detail

#endif
