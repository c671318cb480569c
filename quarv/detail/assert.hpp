// SPDX-License-Identifier: MIT
// An assertion that stays active whatever NDEBUG says.
// The library's invariants (the trap stack, non-empty callbacks and pointers) guard against jumping
// through a dead frame or calling through null, so a release build must keep them. The report has
// the standard shape, naming the source file, the line, the function and the condition, and the
// process then stops through abort(), as a failed assert() does.
#ifndef QUARV_DETAIL_ASSERT_HPP
#define QUARV_DETAIL_ASSERT_HPP

#include <cstdio>
#include <cstdlib>

namespace quarv {
namespace detail {

// Out of line in spirit: cold, and kept apart so that the check itself stays one compare.
[[noreturn]] inline void assertion_failed(char const* expr, char const* file, int line,
                                          char const* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

}  // namespace detail
}  // namespace quarv

#define QUARV_ASSERT(expr)       \
  ((expr) ? static_cast<void>(0) \
          : ::quarv::detail::assertion_failed(#expr, __FILE__, __LINE__, __func__))

#endif  // QUARV_DETAIL_ASSERT_HPP
