// The module loader on Windows: LoadLibraryEx, with the library's own directory searched for its
// dependencies, and GetModuleFileName for the executable's location.
#include "ModuleLoader.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace Host {

std::string ExecutableDirectory()
{
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::string();
        }
        if (length < buffer.size()) {
            const std::string path(buffer.data(), length);
            const std::size_t separator = path.find_last_of("\\/");
            return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string LoadModule(const std::string& path)
{
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    // The altered search order looks for the library's own imports beside it, which needs a full path.
    std::vector<char> full(MAX_PATH);
    DWORD length = GetFullPathNameA(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = GetFullPathNameA(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length != 0 && length < full.size()) {
        native.assign(full.data(), length);
    }
    if (LoadLibraryExA(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr) {
        return std::string();
    }
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD size =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = size != 0 && text != nullptr ? std::string(text, size) : std::string();
    LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason + " (error " + std::to_string(code) + ")";
}

} // namespace Host
