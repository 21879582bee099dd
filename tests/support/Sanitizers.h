#pragma once

// Which sanitizer the tests run under, for the few tests that cannot run as
// written under one: they skip there (GTEST_SKIP with the reason) and run in
// every other build.

#if defined(__SANITIZE_ADDRESS__)
#define TESTSUPPORT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTSUPPORT_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TESTSUPPORT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTSUPPORT_THREAD_SANITIZER 1
#endif
#endif

namespace testsupport {

#if defined(TESTSUPPORT_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(TESTSUPPORT_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace testsupport
