// SPDX-License-Identifier: MIT
// Reads a number of seconds, whole or decimal ("2", "0.5"), as nanoseconds: for the environment
// switches that give time limits. No locale is consulted and nothing is allocated.
#ifndef QUARV_TEST_DETAIL_SECONDS_HPP
#define QUARV_TEST_DETAIL_SECONDS_HPP

namespace quarv {
namespace detail {

// Digits, then optionally a point and more digits; nothing else, not even blanks. A fraction finer
// than a nanosecond rounds up, so that no positive limit reads as none. False, with ns untouched,
// when text is not such a number or the count of nanoseconds would not fit.
inline bool parse_seconds(char const* text, long long& ns) {
  long long const most_seconds = 9223372035;  // so that whole and fraction fit in nanoseconds
  long long whole = 0;
  long long fraction = 0;
  long long scale = 100000000;  // the value of the first decimal, in nanoseconds
  bool digits = false;
  char const* p = text;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
    whole = whole * 10 + (*p - '0');
    if (whole > most_seconds) return false;
  }
  bool finer = false;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p, digits = true) {
      fraction += (*p - '0') * scale;
      finer = finer || (scale == 0 && *p != '0');
      scale /= 10;
    }
  }
  if (!digits || *p != '\0') return false;
  ns = whole * 1000000000 + fraction + (finer ? 1 : 0);
  return true;
}

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_DETAIL_SECONDS_HPP
