// The process-wide list of registered tests: modules register a name and a factory, usually while
// they are being loaded, and a runner later builds each test through its factory. Thread-safe.
#ifndef HALYARDUNITTESTING_TESTREGISTRY_H
#define HALYARDUNITTESTING_TESTREGISTRY_H

#include "Export.h"
#include "Test.h"

#include <string>
#include <vector>

namespace halyardunittesting {

// Builds a new tree on each call; the caller owns what it returns.
using TestFactory = Test* (*)();

struct Registration {
    std::string name;
    TestFactory factory;
};

class HALYARDUNITTESTING_API TestRegistry {
public:
    TestRegistry() = delete;
    // Appends (copy of name, factory). A name registered twice is listed twice. Registrations are
    // never removed, so a factory must stay loaded for as long as a runner may call it.
    static void RegisterTest(const std::string& name, TestFactory factory);
    // A copy of the list, in registration order, taken under the registry's lock.
    static std::vector<Registration> Registrations();
};

} // namespace halyardunittesting

#endif
