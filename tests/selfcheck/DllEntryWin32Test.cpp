// Memory.dll's entry point, observed through the loader's own record of the module: once the
// library is loaded, the loader no longer calls it for thread attach and detach, so thread creation
// and exit in the host never run library code; nor do they once the library, with the core runtime
// library that came with it, has been unloaded.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // the mingw-w64 C++ headers define it already
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The leading fields of the loader's entry for a module, as every Windows version since NT lays
// them out and as Wine does. `flags` carries the loader's per-module bits.
struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    void* dllBase;
    void* entryPoint;
    ULONG sizeOfImage;
    UNICODE_STRING fullDllName;
    UNICODE_STRING baseDllName;
    ULONG flags;
};

// Set by DisableThreadLibraryCalls: no thread attach or detach calls for this module.
constexpr ULONG kNoThreadCalls = 0x00040000;

// The loader's entry for `module`, or null.
const LoaderEntry* FindLoaderEntry(HMODULE module)
{
    const PEB* peb = NtCurrentTeb()->ProcessEnvironmentBlock;
    const LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        const auto* entry = reinterpret_cast<const LoaderEntry*>(reinterpret_cast<const char*>(link) -
                                                                 offsetof(LoaderEntry, inMemoryOrder));
        if (entry->dllBase == module) {
            return entry;
        }
    }
    return nullptr;
}

HMODULE LoadMemoryLibrary()
{
    std::string path = MEMORY_LIBRARY_PATH;
    std::replace(path.begin(), path.end(), '/', '\\');
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

TEST(DllEntry, LoadingSwitchesOffThreadNotificationsForTheLibraryOnly)
{
    HMODULE memory = LoadMemoryLibrary();
    ASSERT_NE(memory, nullptr) << "error " << GetLastError();
    const LoaderEntry* entry = FindLoaderEntry(memory);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->entryPoint, nullptr) << "Memory.dll has an entry point";
    EXPECT_NE(entry->flags & kNoThreadCalls, 0u) << "flags 0x" << std::hex << entry->flags;

    // The framework's DLL, loaded with it, keeps its notifications: the bit is the library's own.
    const LoaderEntry* framework = FindLoaderEntry(GetModuleHandleA("halyardunittesting.dll"));
    ASSERT_NE(framework, nullptr);
    EXPECT_EQ(framework->flags & kNoThreadCalls, 0u);
    // The library stays loaded, as the host keeps it: the check registry holds its factory.
}

// The pointer-block exports of a loaded Memory.dll, for a thread of the test to call, and the
// events by which that thread tells it has used them and is told to end.
using NewPtrExport = void* (*)(uint32_t);
using DisposePtrExport = void (*)(void*);
NewPtrExport newPtr = nullptr;
DisposePtrExport disposePtr = nullptr;
HANDLE used = nullptr;
HANDLE go = nullptr;

// Makes and releases a pointer block, so that the allocator behind them keeps something for this
// thread, then waits to be told to end.
DWORD WINAPI UsePointerBlocksThenWait(void*)
{
    disposePtr(newPtr(100));
    SetEvent(used);
    return WaitForSingleObject(go, INFINITE);
}

// A fault on any thread ends the process with the fault's code, where Wine would start a debugger.
LONG WINAPI EndWithTheFault(EXCEPTION_POINTERS* fault) { ExitProcess(fault->ExceptionRecord->ExceptionCode); }

// Exit code 0: the thread ended after the unload and the process went on; 2: the library could
// not be loaded, or it was still loaded after FreeLibrary (the test cannot tell then).
[[noreturn]] void EndAThreadAfterTheUnload()
{
    SetUnhandledExceptionFilter(&EndWithTheFault);
    HMODULE memory = LoadMemoryLibrary();
    if (memory == nullptr) {
        ExitProcess(2);
    }
    newPtr = reinterpret_cast<NewPtrExport>(reinterpret_cast<void*>(GetProcAddress(memory, "MxNewPtr")));
    disposePtr = reinterpret_cast<DisposePtrExport>(reinterpret_cast<void*>(GetProcAddress(memory, "MxDisposePtr")));
    used = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE user = CreateThread(nullptr, 0, &UsePointerBlocksThenWait, nullptr, 0, nullptr);
    WaitForSingleObject(used, INFINITE);
    FreeLibrary(memory);
    if (GetModuleHandleA("halyardcore.dll") != nullptr) {
        ExitProcess(2);
    }
    SetEvent(go);
    WaitForSingleObject(user, INFINITE);
    ExitProcess(0);
}

TEST(DllEntry, AThreadThatUsedTheLibraryEndsCleanlyAfterTheUnload)
{
    EXPECT_EXIT(EndAThreadAfterTheUnload(), ::testing::ExitedWithCode(0), "");
}

} // namespace
