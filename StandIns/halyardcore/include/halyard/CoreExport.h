// Export macro of halyardcore: dllexport while the DLL itself is built, dllimport for its users on
// Windows, default visibility elsewhere (every target builds with hidden visibility by default).
#ifndef HALYARD_COREEXPORT_H
#define HALYARD_COREEXPORT_H

#if defined(_WIN32)
#if defined(HALYARD_CORE_BUILDING)
#define HALYARD_CORE_API __declspec(dllexport)
#else
#define HALYARD_CORE_API __declspec(dllimport)
#endif
#else
#define HALYARD_CORE_API __attribute__((visibility("default")))
#endif

#endif
