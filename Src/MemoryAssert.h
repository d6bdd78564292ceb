// The library's debug tiers.
//   MEMORY_ASSERT(condition): a check of an internal invariant, on in every build without NDEBUG
//     (the Debug builds, the sanitizer builds among them) and compiled out otherwise: the condition
//     is then not evaluated and the shipped Release library contains no trace of it.
//   MEMORY_EXPENSIVE_CHECKS (set by the build): the storage and heap checkers run after every
//     operation that may change storage (StorageCheck.h); implies the assertions.
// A failed check writes one line to stderr and aborts: the state is already wrong, and going on
// would only move the damage away from its cause.
#ifndef MEMORY_SRC_MEMORYASSERT_H
#define MEMORY_SRC_MEMORYASSERT_H

#if !defined(NDEBUG) || defined(MEMORY_EXPENSIVE_CHECKS)
#define MEMORY_ASSERTIONS 1
#else
#define MEMORY_ASSERTIONS 0
#endif

#if MEMORY_ASSERTIONS

namespace Memory {
// Reports `condition` as false at file:line and aborts the process.
[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line) noexcept;
} // namespace Memory

#define MEMORY_ASSERT(condition)                                                                                       \
    (static_cast<bool>(condition) ? static_cast<void>(0) : ::Memory::AssertionFailed(#condition, __FILE__, __LINE__))

#else

// Not evaluated; the operand of sizeof keeps the names it uses "used" for the compiler.
#define MEMORY_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))

#endif

#endif
