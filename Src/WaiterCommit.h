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
// committed later, maybe after its zone is gone, which changes no byte anywhere (see
// PlatformCommitPagesAhead).
void CommitPagesSoon(char* at, uint32_t bytes);

} // namespace Memory

#endif
