// Pages committed ahead of a zone's blocks (see Zones.cpp), by a thread that waits for ModuleLock
// where one does: the commit then costs the owner of the lock nothing, since that thread would
// only spin meanwhile.
#ifndef MEMORY_SRC_WAITERCOMMIT_H
#define MEMORY_SRC_WAITERCOMMIT_H

#include <cstdint>

namespace Memory {

// Commits the whole pages of [at, at + bytes) (at most 16 MiB) as PlatformCommitPagesAhead does:
// hands them to the thread that spins waiting for ModuleLock when there is one and it has room for
// them (a few ranges), else commits them now. Caller holds ModuleLock. The handed-over range is
// committed later, while its zone lives (see ForgetZoneCommits), and changes no byte (see
// PlatformCommitPagesAhead).
void CommitPagesSoon(char* at, uint32_t bytes);
// Hands the whole pages of [at, at + bytes) (at most 16 MiB) to the thread that spins waiting for
// ModuleLock, as CommitPagesSoon does, and returns true; returns false, with nothing committed,
// when no thread spins or it has no room for them. Caller holds ModuleLock.
bool HandPagesToWaiter(char* at, uint32_t bytes);

// Whether a thread spins waiting for ModuleLock, so that HandPagesToWaiter may find it: a hint.
// Always false on Windows, where waiters do not spin.
bool AWaiterSpins();

// Whether a range was ever handed over; read and written under ModuleLock.
extern bool WaiterCommitInUse;

// Drops the handed-over ranges that meet [from, to) and waits for a commit under way. Caller holds
// ModuleLock.
void ForgetHandedOverCommits(const char* from, const char* to);

#if !defined(_WIN32)
// For the child of a fork, whose one thread holds ModuleLock: forgets the commits under way on
// waiters, threads that the child does not have, which ForgetHandedOverCommits would wait for
// forever. The ranges still handed over stay, for the child's own waiters.
void ForgetCommitsAfterFork();
#endif

// Called under ModuleLock before a zone's heap is destroyed, whose region the system may then map
// for something else: no commit handed over for the zone's range [zone, zone + kZoneBudget) runs
// after this returns. Those not begun are dropped; one under way is waited for.
inline void ForgetZoneCommits(const void* zone, uint32_t budget)
{
    if (WaiterCommitInUse) [[unlikely]] {
        const auto* from = static_cast<const char*>(zone);
        ForgetHandedOverCommits(from, from + budget);
    }
}

} // namespace Memory

#endif
