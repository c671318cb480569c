// SPDX-License-Identifier: MIT
// Tells a test which sanitizer it was built with, for the few checks that cannot run under one.
// ThreadSanitizer's runtime defines the global operator new and delete itself, so a test that
// replaces them to count or fail allocations cannot link under it.
#ifndef QUARV_TESTS_SUPPORT_SANITIZER_HPP
#define QUARV_TESTS_SUPPORT_SANITIZER_HPP

#if defined(__SANITIZE_THREAD__)
#define QUARV_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARV_TEST_TSAN 1
#endif
#endif
#if !defined(QUARV_TEST_TSAN)
#define QUARV_TEST_TSAN 0
#endif

#endif  // QUARV_TESTS_SUPPORT_SANITIZER_HPP
