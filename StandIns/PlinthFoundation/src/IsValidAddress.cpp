// IsValidAddress: consults the test hook, counts the query, rejects null and the first page, and
// leaves the rest to the platform probe.
#include <Plinth/IsValidAddress.h>

#include "AddressProbe.h"
#include "FoundationHooks.h"

#include <cstdint>

namespace Plinth {

bool IsValidAddress(const void* address, bool flag)
{
    testing::AddressEvents* events = detail::gAddressEvents.load(std::memory_order_relaxed);
    if (events != nullptr) {
        const int verdict = events->OnQuery(address);
        if (verdict >= 0) {
            detail::gAddressQueryCount.fetch_add(1, std::memory_order_relaxed);
            return verdict != 0;
        }
    }
    detail::gAddressQueryCount.fetch_add(1, std::memory_order_relaxed);
    if (reinterpret_cast<std::uintptr_t>(address) < detail::kLowestProbedAddress) {
        return false;
    }
    return detail::ProbeAddress(address, flag);
}

} // namespace Plinth
