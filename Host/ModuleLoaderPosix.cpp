// The module loader on POSIX systems: dlopen, and /proc/self/exe for the executable's location.
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace Host {

std::string ExecutableDirectory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return std::string();
    }
    const std::string path(buffer.data(), static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LoadModule(const std::string& path)
{
    // Bound at once so that a missing symbol shows here, not in the middle of a case. The handle is
    // never closed: the registry keeps the library's factory for the rest of the process.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) {
        return std::string();
    }
    const char* reason = dlerror();
    return reason != nullptr ? std::string(reason) : std::string("unknown error");
}

} // namespace Host
