// The system's own record of whether the process has begun to end, looked up as the library
// loads, so that asking it later takes no lock and makes no allocation.
#include "ProcessEnding.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace halyard::detail {

namespace {

using ShutdownQuery = BOOLEAN(WINAPI*)();

ShutdownQuery FindShutdownQuery()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC query = ntdll != nullptr ? GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
    return reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(query));
}

// Set while the library loads, before any thread can call in; a plain pointer, which stays
// readable until the library is gone.
const ShutdownQuery gShutdownQuery = FindShutdownQuery();

} // namespace

bool ProcessEnding() noexcept { return gShutdownQuery != nullptr && gShutdownQuery() != FALSE; }

} // namespace halyard::detail
