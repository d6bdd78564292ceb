// The process-wide registry. Modules register while they are loaded, possibly on several threads and
// before any static object of this library's users exists, so the list is a function-local static
// (built on first use) and every access holds its mutex.
#include <halyardunittesting/TestRegistry.h>

#include <mutex>

namespace halyardunittesting {
namespace {

struct RegistryState {
    std::mutex mutex;
    std::vector<Registration> entries; // registration order; guarded by mutex
};

RegistryState& State()
{
    static RegistryState state;
    return state;
}

} // namespace

void TestRegistry::RegisterTest(const std::string& name, TestFactory factory)
{
    RegistryState& state = State();
    const std::lock_guard<std::mutex> hold(state.mutex);
    state.entries.push_back(Registration{name, factory});
}

std::vector<Registration> TestRegistry::Registrations()
{
    RegistryState& state = State();
    const std::lock_guard<std::mutex> hold(state.mutex);
    return state.entries;
}

} // namespace halyardunittesting
