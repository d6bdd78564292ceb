// The entry point of Memory.dll. The runtime's start-up code has constructed the library's static
// objects (ModuleLock, then the self-check registration) before it calls this at process attach.
// The library keeps no per-thread state, so thread attach and detach notifications are switched off.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/)
{
    if (reason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
