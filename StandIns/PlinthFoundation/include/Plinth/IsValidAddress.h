// Plinth::IsValidAddress: tells, without ever faulting, whether an address is memory that the
// process can read (and, on request, also write). Safe to call from any thread at once.
#ifndef PLINTH_ISVALIDADDRESS_H
#define PLINTH_ISVALIDADDRESS_H

#include <Plinth/FoundationExport.h>

namespace Plinth {

// Answers for the byte at `address`:
// - false for null and for every address in the first page (below 4096);
// - false when that byte is not readable memory of the process: unmapped, reserved without
//   access (PROT_NONE, PAGE_NOACCESS), or a guard page;
// - with `flag` false: true for readable memory;
// - with `flag` true: true only when the memory is also writable.
// The answer describes the moment of the query; another thread may change the mapping after it.
// errno (on POSIX) is left as it was. Only a test hook can make it throw.
PLINTH_FOUNDATION_API bool IsValidAddress(const void* address, bool flag);

} // namespace Plinth

#endif
