// SPDX-License-Identifier: MIT
// Character operations of the constant string view: equality, ordering, comparison, length.
// Narrow characters only; ordering treats them as signed 8-bit values, so bytes from 0x80 up
// order before plain ASCII whatever the signedness of char on the platform.
#ifndef QUARV_TEST_UTILS_BASIC_CSTRING_BCS_CHAR_TRAITS_HPP
#define QUARV_TEST_UTILS_BASIC_CSTRING_BCS_CHAR_TRAITS_HPP

#include <cstddef>
#include <type_traits>

namespace quarv {
namespace unit_test {
namespace ut_detail {

template <typename CharT>
struct bcs_char_traits_impl {
  typedef typename std::remove_const<CharT>::type char_type;
  typedef char_type const* const_pointer;
  static_assert(sizeof(char_type) == 1, "the view holds narrow characters only");

  static bool eq(char_type c1, char_type c2) { return c1 == c2; }  // same character
  static bool lt(char_type c1, char_type c2) {                     // c1 orders before c2
    return static_cast<signed char>(c1) < static_cast<signed char>(c2);
  }

  // -1, 0 or 1 over the first n characters; a NUL compares like any other character.
  static int compare(const_pointer cstr1, const_pointer cstr2, std::size_t n) {
    for (; n != 0; --n, ++cstr1, ++cstr2) {
      if (!eq(*cstr1, *cstr2)) return lt(*cstr1, *cstr2) ? -1 : 1;
    }
    return 0;
  }

  // Characters before the first NUL; cstr is never null.
  static std::size_t length(const_pointer cstr) {
    char_type const null_char = char_type();
    const_pointer ptr = cstr;
    while (!eq(*ptr, null_char)) ++ptr;
    return static_cast<std::size_t>(ptr - cstr);
  }
};

}  // namespace ut_detail
}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_UTILS_BASIC_CSTRING_BCS_CHAR_TRAITS_HPP
