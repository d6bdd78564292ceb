// The library's debug tiers.
//   MEMORY_ASSERT(condition): a check of an internal invariant, on in every build without NDEBUG
//     (the Debug builds, the sanitizer builds among them) and compiled out otherwise: the condition
//     is then not evaluated and the shipped Release library contains no trace of it.
//   MEMORY_ASSERT_CALLER(condition, message...): the same, for a rule of the interface that the
//     host's calls can break; its report says which rule.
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

#include <initializer_list>

namespace Memory {
// Reports `condition` as false at file:line and aborts the process.
[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line) noexcept;
} // namespace Memory

#define MEMORY_ASSERT(condition)                                                                                       \
    (static_cast<bool>(condition) ? static_cast<void>(0) : ::Memory::AssertionFailed(#condition, __FILE__, __LINE__))

namespace Memory {
// Reports, in the host's terms, a rule of the interface that a call has broken (the message, the
// concatenation of `message`), then the condition at file:line, and aborts the process.
[[noreturn]] void CallerRuleBroken(const char* condition, const char* file, int line,
                                   std::initializer_list<const char*> message) noexcept;
} // namespace Memory

// A check that the host can fail by breaking a rule of the interface rather than by a fault of ours:
// the report names the rule. The message's parts, strings, are evaluated only when the check fails.
#define MEMORY_ASSERT_CALLER(condition, ...)                                                                           \
    (static_cast<bool>(condition) ? static_cast<void>(0)                                                               \
                                  : ::Memory::CallerRuleBroken(#condition, __FILE__, __LINE__, {__VA_ARGS__}))

#else

// Not evaluated; the operand of sizeof keeps the names it uses "used" for the compiler.
#define MEMORY_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#define MEMORY_ASSERT_CALLER(condition, ...) MEMORY_ASSERT(condition)

#endif

#endif
