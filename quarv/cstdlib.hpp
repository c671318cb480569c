// SPDX-License-Identifier: MIT
// The exit codes of a monitored program.
#ifndef QUARV_CSTDLIB_HPP
#define QUARV_CSTDLIB_HPP

namespace quarv {

int const exit_success = 0;              ///< cpp_main returned 0
int const exit_failure = 1;              ///< cpp_main returned anything else
int const exit_exception_failure = 200;  ///< cpp_main failed: an exception, signal or timeout
int const exit_test_failure = 201;       ///< reserved; never returned

}  // namespace quarv

#endif  // QUARV_CSTDLIB_HPP
