#pragma once

// g++ says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_TESTING_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CV_TESTING_ADDRESS_SANITIZER
#endif

namespace cv_testing {

// Whether this program runs under AddressSanitizer; a test built so runs the
// daemon built beside it, which does too. Its allocator holds freed blocks in
// quarantine, so resident sizes then say nothing about our own use of memory.
#if defined(CV_TESTING_ADDRESS_SANITIZER)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

inline constexpr const char* quarantine_skip = "AddressSanitizer's allocator keeps freed memory in quarantine";

}  // namespace cv_testing
