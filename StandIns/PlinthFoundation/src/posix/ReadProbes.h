// The readability probes of the POSIX build and the switch between them. The primary probe reads
// one byte through process_vm_readv on the own process; where a sandbox refuses that call, a
// pipe probe takes over for good. Exported only so that tests can force the pipe probe.
#ifndef PLINTH_SRC_POSIX_READPROBES_H
#define PLINTH_SRC_POSIX_READPROBES_H

#include <Plinth/FoundationExport.h>

namespace Plinth::detail {

enum class ReadProbe : int {
    ProcessRead, // process_vm_readv of one byte: EFAULT marks unreadable memory
    Pipe,        // write() of one byte into a private pipe: EFAULT marks unreadable memory
};

// The probe that answers now: ProcessRead unless the system refused it (EPERM, ENOSYS) or a
// test forced the pipe probe.
PLINTH_FOUNDATION_API ReadProbe CurrentReadProbe() noexcept;

// For tests: true forces the pipe probe; false returns to the automatic choice (a refusal seen
// earlier still stands).
PLINTH_FOUNDATION_API void ForcePipeProbe(bool force) noexcept;

// Whether the mapping that holds `address` grants write access, from /proc/self/maps; false when
// no mapping holds it or the file cannot be read.
bool MappingIsWritable(const void* address) noexcept;

} // namespace Plinth::detail

#endif
