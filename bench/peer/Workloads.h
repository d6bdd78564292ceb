// The peer benchmark's workloads: one table of rows, each run against the shipped library or the
// reference handles, timed over a fixed number of operations drawn from a fixed seed.
#ifndef MEMORY_BENCH_PEER_WORKLOADS_H
#define MEMORY_BENCH_PEER_WORKLOADS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Peer {

enum class Kind {
    Churn,        // dispose a random live handle, create one in its place (live 0: create, dispose)
    GrowByItems,  // one handle grown by 4-byte InsertHandItem(-1) appends
    GrowBySteps,  // one handle grown by MxSetHandleSize steps of `minSize` bytes
    ResizeLive,   // MxSetHandleSize of a random live handle to a uniform size in [minSize, maxSize]
    PointerChurn, // dispose a random live pointer block, create one in its place
    BadValue,     // one handle-taking call given a value that is not a live handle
    QueryLive,    // MxHLock, MxGetHandleSize and MxHUnlock of a random live handle
};

// Which value, and which call, a BadValue row makes.
enum class BadCall {
    DisposeForeign,  // MxDisposeHandle of a record-shaped value that no creation gave
    DisposeDisposed, // MxDisposeHandle of a handle already disposed of
    SizeOfForeign,   // MxGetHandleSize of the record-shaped value
    SizeOfDisposed,  // MxGetHandleSize of a handle already disposed of
};

struct Workload {
    const char* name;
    const char* what;
    Kind kind;
    uint32_t live;    // handles or pointer blocks held live (per thread)
    uint32_t zones;   // zones' worth of 4 KiB handles created first and held under the workload
    uint32_t threads; // threads, each with its own live set; wall time over all their operations
    uint32_t minSize;
    uint32_t maxSize; // sizes log-uniform in [minSize, maxSize] unless the kind says otherwise
    uint64_t ops;     // timed operations in a full run, over all threads
    BadCall badCall;  // BadValue rows only
};

struct Measurement {
    bool ok = false;       // every call gave what the workload needed
    uint64_t ops = 0;      // timed operations
    double seconds = 0;    // wall time of those operations
    uint64_t checksum = 0; // of sizes and bytes read back; the same for every implementation
    std::string error;
};

const std::vector<Workload>& AllWorkloads();
const Workload* FindWorkload(const std::string& name);

// Runs `workload` once in this process with ops scaled by `scale` (at least one operation).
// `library` selects the shipped library, otherwise the reference handles. Threads of a threaded
// row are pinned in turn to the CPUs this process may run on.
Measurement RunWorkload(const Workload& workload, bool library, double scale);

} // namespace Peer

#endif
