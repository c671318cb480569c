// SPDX-License-Identifier: MIT
// The outcome line of a call that failed, "**** exception(<code>): <message>", as the library's
// main prints it: written in one place for main, its watchdog and the process's honest end after a
// limit that could not take effect. Part of the implementations of both libraries.
//
// In the handler: put_report_line, with a sink that is itself async-signal-safe.
#ifndef QUARV_TEST_IMPL_REPORT_LINE_IPP
#define QUARV_TEST_IMPL_REPORT_LINE_IPP

#include <cstddef>

#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>

namespace quarv {
namespace detail {
namespace {

// Writes the line, without a newline before or after it, through put(char const*, std::size_t).
// The code in decimal, with a minus sign when negative. Async-signal-safe when put is.
template <typename Put>
void put_report_line(Put& put, int code, unit_test::const_string what) {
  static char const head[] = "**** exception(";
  put(head, sizeof head - 1);
  char digits[12];
  std::size_t k = sizeof digits;
  unsigned v = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
  do digits[--k] = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0);
  if (code < 0) digits[--k] = '-';
  put(digits + k, sizeof digits - k);
  put("): ", 3);
  put(what.begin(), what.size());
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_REPORT_LINE_IPP
