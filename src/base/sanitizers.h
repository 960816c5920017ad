// Whether this build runs under AddressSanitizer (MORVATEL_ASAN) or ThreadSanitizer (MORVATEL_TSAN):
// GCC says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MORVATEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVATEL_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define MORVATEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVATEL_TSAN 1
#endif
#endif
