// What memory-host needs from the operating system: where its own executable lies, and loading a
// shared library for the rest of the process. One implementation per platform, chosen by the build.
#ifndef MEMORY_HOST_MODULELOADER_H
#define MEMORY_HOST_MODULELOADER_H

#include <string>

namespace Host {

// The directory of the running executable, ending in a separator; empty when it cannot be found.
std::string ExecutableDirectory();

// Loads the library at path (separators may be '/'), running its load-time code, and keeps it
// loaded until the process ends. Returns an empty string on success, else the system's reason.
std::string LoadModule(const std::string& path);

} // namespace Host

#endif
