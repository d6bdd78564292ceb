// Small helpers shared by the tests of the handle interface: a code no operation stores, the record
// behind a handle, and a byte pattern for checking which bytes a call kept.
#ifndef MEMORY_TESTS_HANDLETESTSUPPORT_H
#define MEMORY_TESTS_HANDLETESTSUPPORT_H

#include "HandleInterface.h"
#include "Platform/FaultInjection.h"

#include <cstdint>

namespace Memory::Testing {

using Platform::FailPlatformCall;
using Platform::PlatformCall;
using Platform::PlatformCallCount;

// A value no operation ever stores: a check that the code is "unchanged" cannot pass by accident,
// and one that expects kErrNone proves the operation cleared it.
inline constexpr int32_t kStaleCode = 4242;

inline uint8_t PatternByte(uint32_t i) { return static_cast<uint8_t>(i * 13u + 5u); }

inline void WritePattern(char* data, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(PatternByte(i));
    }
}

// The number of bytes among the first `size` that differ from the pattern (0 when all kept).
inline uint32_t PatternMismatches(const char* data, uint32_t size)
{
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < size; ++i) {
        wrong += static_cast<uint8_t>(data[i]) == PatternByte(i) ? 0u : 1u;
    }
    return wrong;
}

// The number of non-zero bytes in [from, to).
inline uint32_t NonZeroBytes(const char* data, uint32_t from, uint32_t to)
{
    uint32_t count = 0;
    for (uint32_t i = from; i < to; ++i) {
        count += data[i] != 0 ? 1u : 0u;
    }
    return count;
}

} // namespace Memory::Testing

#endif
