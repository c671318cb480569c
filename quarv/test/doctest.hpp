// SPDX-License-Identifier: MIT
// doctest test cases whose bodies run under the execution monitor: QUARV_TEST_CASE in place of
// TEST_CASE. A fault, an abort, an expired time limit or an exception doctest cannot describe
// fails that test case with the monitor's report, and the run goes on.
#ifndef QUARV_TEST_DOCTEST_HPP
#define QUARV_TEST_DOCTEST_HPP

#include <exception>
#include <string>

#include <doctest/doctest.h>

#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// doctest's REQUIRE exception and the types doctest describes itself reach it unchanged.
typedef describing_guard<doctest::detail::TestFailureException> doctest_guard;

}  // namespace monitored_test
}  // namespace quarv

// TEST_CASE(decorators) with the body monitored; decorators such as doctest::skip() apply as usual.
#define QUARV_TEST_CASE(decorators)                                 \
  QUARV_DOCTEST_IMPL_(QUARV_DOCTEST_NAME_(__COUNTER__), decorators, \
                      ::quarv::monitored_test::use_default_limit)

// QUARV_TEST_CASE with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_CASE(decorators, seconds) \
  QUARV_DOCTEST_IMPL_(QUARV_DOCTEST_NAME_(__COUNTER__), decorators, seconds)

#define QUARV_DOCTEST_NAME_(n) QUARV_DOCTEST_CAT_(quarv_doctest_body_, n)
#define QUARV_DOCTEST_CAT_(a, b) a##b

#define QUARV_DOCTEST_IMPL_(body, decorators, seconds)                                        \
  static void body();                                                                         \
  DOCTEST_TEST_CASE(decorators) {                                                             \
    ::quarv::monitored_test::outcome const quarv_outcome =                                    \
        ::quarv::monitored_test::run<::quarv::monitored_test::doctest_guard>(body, seconds);  \
    if (quarv_outcome.failed) DOCTEST_FAIL(::doctest::String(quarv_outcome.message.c_str())); \
  }                                                                                           \
  static void body()

#endif  // QUARV_TEST_DOCTEST_HPP
