// SPDX-License-Identifier: MIT
// Forward declaration of the constant string view and its one instantiation.
#ifndef QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_FWD_HPP
#define QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_FWD_HPP

namespace quarv {
namespace unit_test {

template <typename CharT>
class basic_cstring;

/// The read-only view in which every message of the monitor travels; see basic_cstring for
/// what it owns (nothing) and how long it is valid.
typedef basic_cstring<char const> const_string;

}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_FWD_HPP
