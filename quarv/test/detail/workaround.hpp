// SPDX-License-Identifier: MIT
// Small helpers that keep compilers quiet without changing what the code does.
#ifndef QUARV_TEST_DETAIL_WORKAROUND_HPP
#define QUARV_TEST_DETAIL_WORKAROUND_HPP

namespace quarv {
namespace unit_test {
namespace ut_detail {

// Marks a parameter as deliberately unused.
template <typename T>
inline void ignore_unused_variable_warning(T const&) {}

}  // namespace ut_detail
}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_DETAIL_WORKAROUND_HPP
