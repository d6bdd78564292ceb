// Seeded random numbers for the workloads: one cheap generator and a table of log-uniform sizes, so
// the library and every peer see exactly the same sequence of sizes and victims.
#ifndef MEMORY_BENCH_PEER_RANDOM_H
#define MEMORY_BENCH_PEER_RANDOM_H

#include <array>
#include <cmath>
#include <cstdint>

namespace Peer {

inline constexpr uint64_t kSeed = 0x5EED1234ABCDull;

// splitmix64: a full-period 64-bit generator, good enough to pick sizes and victims.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, n), n > 0, by the multiply-shift reduction (no division).
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(((Next() >> 32) * n) >> 32); }

private:
    uint64_t state_;
};

// Sizes from minSize to maxSize, log-uniform in 4096 steps: one table read per draw.
class LogUniformSizes {
public:
    LogUniformSizes(uint32_t minSize, uint32_t maxSize)
    {
        const double ratio = static_cast<double>(maxSize) / static_cast<double>(minSize);
        for (std::size_t i = 0; i < kSteps; ++i) {
            const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(kSteps);
            const double size = std::round(static_cast<double>(minSize) * std::pow(ratio, t));
            sizes_[i] = static_cast<uint32_t>(size);
        }
    }

    uint32_t Draw(Random& random) const { return sizes_[random.Next() & (kSteps - 1)]; }

private:
    static constexpr std::size_t kSteps = 4096;
    std::array<uint32_t, kSteps> sizes_{};
};

} // namespace Peer

#endif
