// Export macro of PlinthFoundation: dllexport while the DLL itself is built, dllimport for its
// users on Windows, default visibility elsewhere (every target builds with hidden visibility).
#ifndef PLINTH_FOUNDATIONEXPORT_H
#define PLINTH_FOUNDATIONEXPORT_H

#if defined(_WIN32)
#if defined(PLINTH_FOUNDATION_BUILDING)
#define PLINTH_FOUNDATION_API __declspec(dllexport)
#else
#define PLINTH_FOUNDATION_API __declspec(dllimport)
#endif
#else
#define PLINTH_FOUNDATION_API __attribute__((visibility("default")))
#endif

#endif
