// Storage and setters of the PlinthFoundation test hooks. The hook is installed with a release
// store, so a thread started after the install sees a fully constructed hook object.
#include "FoundationHooks.h"

namespace Plinth::detail {

std::atomic<testing::AddressEvents*> gAddressEvents{nullptr};
std::atomic<std::uint64_t> gAddressQueryCount{0};

} // namespace Plinth::detail

namespace Plinth::testing {

void SetAddressEvents(AddressEvents* events) { detail::gAddressEvents.store(events, std::memory_order_release); }

std::uint64_t AddressQueryCount() { return detail::gAddressQueryCount.load(std::memory_order_relaxed); }

} // namespace Plinth::testing
