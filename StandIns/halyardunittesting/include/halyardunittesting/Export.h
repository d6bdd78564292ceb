// HALYARDUNITTESTING_API marks what the check framework's shared library exports: dllexport while
// the DLL itself is built, dllimport for its users on Windows, default visibility elsewhere (the
// library builds with hidden visibility, so only marked names leave it).
#ifndef HALYARDUNITTESTING_EXPORT_H
#define HALYARDUNITTESTING_EXPORT_H

#if defined(_WIN32)
#if defined(HALYARDUNITTESTING_BUILDING)
#define HALYARDUNITTESTING_API __declspec(dllexport)
#else
#define HALYARDUNITTESTING_API __declspec(dllimport)
#endif
#else
#define HALYARDUNITTESTING_API __attribute__((visibility("default")))
#endif

#endif
