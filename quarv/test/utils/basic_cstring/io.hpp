// SPDX-License-Identifier: MIT
// Stream output of the constant string view.
#ifndef QUARV_TEST_UTILS_BASIC_CSTRING_IO_HPP
#define QUARV_TEST_UTILS_BASIC_CSTRING_IO_HPP

#include <ostream>
#include <string>

#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>

namespace quarv {
namespace unit_test {

/// Writes exactly the view's characters, an embedded NUL included, as one formatted insertion:
/// the stream's width, fill and adjustment apply to the whole view, and the width is 0 after.
/// The temporary string is the price of that formatting; it is the only allocation any view
/// operation makes. When it cannot be made, std::bad_alloc reaches the caller; a failing stream
/// keeps the failure in its state, as any insertion does. Returns os. Narrow streams only: the
/// view's characters are bytes, which a wide stream would take for something else.
template <typename Tr>
inline std::basic_ostream<char, Tr>& operator<<(std::basic_ostream<char, Tr>& os,
                                                basic_cstring<char const> const& str) {
  os << std::basic_string<char, Tr>(str.begin(), str.size());
  return os;
}

}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_UTILS_BASIC_CSTRING_IO_HPP
