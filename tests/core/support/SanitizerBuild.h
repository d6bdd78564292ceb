// Which sanitizer the test build runs under, as GCC and Clang each tell it: MEMORY_TEST_ASAN under
// AddressSanitizer, MEMORY_TEST_TSAN under ThreadSanitizer, for tests that must skip or adapt there.
#ifndef MEMORY_TESTS_SANITIZERBUILD_H
#define MEMORY_TESTS_SANITIZERBUILD_H

#if defined(__SANITIZE_THREAD__)
#define MEMORY_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MEMORY_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_TEST_ASAN 1
#endif
#endif

#endif
