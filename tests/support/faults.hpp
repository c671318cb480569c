// SPDX-License-Identifier: MIT
// Real faults, provoked on purpose by the tests, fixtures and benchmarks.
// Each one faults for real: the null pointer is itself volatile, so the optimiser cannot prove the
// store traps and drop the call, and UndefinedBehaviorSanitizer is kept out, since it would report
// the fault instead of letting it happen. The valgrind suppressions name write_through_null.
// Each may throw as far as the compiler can tell (the branch on the volatile pointer), as a
// function in another file may: a call the compiler knows cannot throw gets no cleanup in its
// caller's table, and then nothing, the monitor's unwind included, can run the caller's
// destructors at that call.
#ifndef QUARV_TESTS_SUPPORT_FAULTS_HPP
#define QUARV_TESTS_SUPPORT_FAULTS_HPP

#include <signal.h>

#include <cstdlib>

namespace quarv_test {

// SIGSEGV.
__attribute__((noinline, no_sanitize("undefined"))) inline int write_through_null() {
  int volatile* volatile p = nullptr;
  if (p == reinterpret_cast<int volatile*>(1)) throw 1;
  *p = 1;
  return 0;
}

// SIGFPE, on every platform. Where an integer division by zero traps (x86, 32- and 64-bit) it is
// that division, a real fault; the volatile divisor keeps the compiler from rewriting it. Elsewhere
// the division yields a value instead (0 on aarch64) and floating-point traps are optional
// hardware, so the signal is raised on the calling thread, where the fault would have been.
__attribute__((noinline, no_sanitize("undefined"))) inline int arithmetic_fault() {
  int volatile zero = 0;
  if (zero == 1) throw 1;
#if defined(__x86_64__) || defined(__i386__)
  int volatile r = 7 / zero;
  return r;
#else
  return raise(SIGFPE);
#endif
}

// SIGABRT.
__attribute__((noinline)) inline int call_abort() {
  int volatile never = 0;
  if (never == 1) throw 1;
  std::abort();
}

// SIGSEGV on the stack's guard page: a recursion without end.
__attribute__((noinline, no_sanitize("undefined"))) inline int overflow_the_stack(int depth = 0) {
  static int volatile never = 0;  // keeps the recursion from being proven endless and folded away
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (never) return frame[0];
  return overflow_the_stack(depth + 1) + frame[0];
}

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_FAULTS_HPP
