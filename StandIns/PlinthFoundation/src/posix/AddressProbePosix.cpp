// The POSIX probe: readability from process_vm_readv on the own process, or from a pipe write
// where that call is refused; writability from the mapping's permissions. mincore() is of no use
// here since it counts a PROT_NONE page as present.
#include "../AddressProbe.h"
#include "ReadProbes.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Plinth::detail {

namespace {

// Bits of gProbeState; the pipe probe answers while any bit is set.
constexpr unsigned kPipeForced = 1u;         // set and cleared by ForcePipeProbe
constexpr unsigned kProcessReadRefused = 2u; // set once, when the system refused process_vm_readv

std::atomic<unsigned> gProbeState{0};

// The own process id, cached because getpid() is a system call as dear as the probe itself.
// 0: not known. A fork child handler clears it, since a child that probed with its parent's id
// would be answered about the parent's memory.
std::atomic<pid_t> gOwnPid{0};

void ForgetOwnPid() { gOwnPid.store(0, std::memory_order_relaxed); }

pid_t OwnPid() noexcept
{
    pid_t pid = gOwnPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        // Cache only once the child handler is in place; without it every call asks again.
        static const bool forkAware = pthread_atfork(nullptr, nullptr, ForgetOwnPid) == 0;
        if (forkAware) {
            gOwnPid.store(pid, std::memory_order_relaxed);
        }
    }
    return pid;
}

enum class ProcessReadResult { Readable, Unreadable, Refused, Failed };

ProcessReadResult ProbeByProcessRead(const void* address) noexcept
{
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{const_cast<void*>(address), 1};
    const ssize_t n = process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0);
    if (n == 1) {
        return ProcessReadResult::Readable;
    }
    switch (errno) {
    case EFAULT:
        return ProcessReadResult::Unreadable;
    case EPERM:
    case ENOSYS:
        return ProcessReadResult::Refused;
    default:
        return ProcessReadResult::Failed; // e.g. ENOMEM: this call only, the pipe answers it
    }
}

// The pipe probe. The mutex keeps each one-byte write paired with the read that drains it, so the
// pipe never fills and no read ever waits.
std::mutex gPipeMutex;
int gPipe[2] = {-1, -1}; // guarded by gPipeMutex; created on first use, kept for the process

bool ProbeByPipe(const void* address) noexcept
{
    const std::lock_guard<std::mutex> guard(gPipeMutex);
    if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        gPipe[0] = gPipe[1] = -1;
        return false; // no descriptor to probe with: nothing can be shown readable
    }
    // The raw system call bypasses sanitizer interceptors, which would check the bytes written
    // and report memory that is readable but poisoned.
    long written = 0;
    do {
        written = syscall(SYS_write, gPipe[1], address, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) {
        return false; // EFAULT: the kernel could not read the byte
    }
    char byte = 0;
    while (read(gPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return true;
}

bool ProbeReadable(const void* address) noexcept
{
    if (gProbeState.load(std::memory_order_relaxed) == 0) {
        switch (ProbeByProcessRead(address)) {
        case ProcessReadResult::Readable:
            return true;
        case ProcessReadResult::Unreadable:
            return false;
        case ProcessReadResult::Refused:
            gProbeState.fetch_or(kProcessReadRefused, std::memory_order_relaxed);
            break;
        case ProcessReadResult::Failed:
            break;
        }
    }
    return ProbeByPipe(address);
}

} // namespace

bool ProbeAddress(const void* address, bool writable) noexcept
{
    const int savedErrno = errno;
    const bool valid = ProbeReadable(address) && (!writable || MappingIsWritable(address));
    errno = savedErrno;
    return valid;
}

ReadProbe CurrentReadProbe() noexcept
{
    return gProbeState.load(std::memory_order_relaxed) == 0 ? ReadProbe::ProcessRead : ReadProbe::Pipe;
}

void ForcePipeProbe(bool force) noexcept
{
    if (force) {
        gProbeState.fetch_or(kPipeForced, std::memory_order_relaxed);
    } else {
        gProbeState.fetch_and(~kPipeForced, std::memory_order_relaxed);
    }
}

} // namespace Plinth::detail
