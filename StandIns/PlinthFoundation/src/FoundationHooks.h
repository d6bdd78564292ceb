// The state behind the PlinthFoundation test hooks, shared between the setters and
// IsValidAddress: the installed hook (null: none) and the count of answered queries.
#ifndef PLINTH_SRC_FOUNDATIONHOOKS_H
#define PLINTH_SRC_FOUNDATIONHOOKS_H

#include <Plinth/testing/FoundationTestHooks.h>

#include <atomic>
#include <cstdint>

namespace Plinth::detail {

extern std::atomic<testing::AddressEvents*> gAddressEvents;
extern std::atomic<std::uint64_t> gAddressQueryCount;

} // namespace Plinth::detail

#endif
