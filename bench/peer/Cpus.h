// The CPUs this process may run on, and pinning to some of them.
#ifndef MEMORY_BENCH_PEER_CPUS_H
#define MEMORY_BENCH_PEER_CPUS_H

#include <cstddef>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace Peer {

inline std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    return cpus;
}

inline cpu_set_t CpuSetOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(static_cast<std::size_t>(cpu), &set);
    }
    return set;
}

// Pins the calling process (every thread it starts later inherits the set).
inline void PinProcess(const std::vector<int>& cpus)
{
    const cpu_set_t set = CpuSetOf(cpus);
    sched_setaffinity(0, sizeof set, &set);
}

inline void PinThisThread(int cpu)
{
    const cpu_set_t set = CpuSetOf({cpu});
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

} // namespace Peer

#endif
