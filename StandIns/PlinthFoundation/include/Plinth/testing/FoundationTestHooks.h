// Test hooks of the PlinthFoundation stand-in: override the answer of IsValidAddress for chosen
// addresses, or make it throw, and count the queries. For tests only; the library never calls them.
#ifndef PLINTH_TESTING_FOUNDATIONTESTHOOKS_H
#define PLINTH_TESTING_FOUNDATIONTESTHOOKS_H

#include <Plinth/FoundationExport.h>

#include <cstdint>

namespace Plinth::testing {

class AddressEvents {
public:
    virtual ~AddressEvents() = default;
    // Called first by every IsValidAddress. -1 (or any negative value): answer normally;
    // 0: answer false; 1 (or any positive value): answer true. May throw: the exception passes
    // out of IsValidAddress, and the query does not count as answered.
    virtual int OnQuery(const void* address) = 0;
};

// Installs `events` for IsValidAddress; null turns the hook off. The hot path reads the hook with
// a relaxed load, so install or remove it while no other thread is calling IsValidAddress (for
// instance before starting the threads of a test), and keep `events` alive until it is removed.
PLINTH_FOUNDATION_API void SetAddressEvents(AddressEvents* events);

// The number of queries that IsValidAddress has answered since the library was loaded, overridden
// answers included.
PLINTH_FOUNDATION_API std::uint64_t AddressQueryCount();

} // namespace Plinth::testing

#endif
