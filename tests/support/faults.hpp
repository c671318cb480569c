// SPDX-License-Identifier: MIT
// Real faults, provoked on purpose by the tests, fixtures and benchmarks.
// Each one faults for real: the null pointer is itself volatile, so the optimiser cannot prove the
// store traps and drop the call, and UndefinedBehaviorSanitizer is kept out, since it would report
// the fault instead of letting it happen. The valgrind suppressions name write_through_null.
#ifndef QUARV_TESTS_SUPPORT_FAULTS_HPP
#define QUARV_TESTS_SUPPORT_FAULTS_HPP

#include <cstdlib>

namespace quarv_test {

// SIGSEGV.
__attribute__((noinline, no_sanitize("undefined"))) inline int write_through_null() {
  int volatile* volatile p = nullptr;
  *p = 1;
  return 0;
}

// SIGFPE: an integer division, which compilers would otherwise rewrite for a constant dividend.
__attribute__((noinline, no_sanitize("undefined"))) inline int divide_by_zero() {
  int volatile zero = 0;
  int volatile r = 7 / zero;
  return r;
}

// SIGABRT.
inline int call_abort() { std::abort(); }

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_FAULTS_HPP
