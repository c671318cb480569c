// SPDX-License-Identifier: MIT
// Catch2 (version 2) test cases whose bodies run under the execution monitor: QUARV_TEST_CASE in
// place of TEST_CASE. A fault, an abort, an expired time limit or an exception Catch2 cannot
// describe fails that test case with the monitor's report, and the run goes on.
#ifndef QUARV_TEST_CATCH2_HPP
#define QUARV_TEST_CATCH2_HPP

#include <exception>
#include <string>

#include <catch2/catch.hpp>

#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// Catch2's REQUIRE exception and the types Catch2 describes itself reach it unchanged.
typedef describing_guard<Catch::TestFailureException> catch2_guard;

}  // namespace monitored_test
}  // namespace quarv

// The framework's macros under the names it gives them with CATCH_CONFIG_PREFIX_ALL or without.
#ifdef CATCH_CONFIG_PREFIX_ALL
#define QUARV_CATCH2_TEST_CASE_ CATCH_TEST_CASE
#define QUARV_CATCH2_FAIL_ CATCH_FAIL
#else
#define QUARV_CATCH2_TEST_CASE_ TEST_CASE
#define QUARV_CATCH2_FAIL_ FAIL
#endif

// TEST_CASE(name, tags) with the body monitored; both arguments are optional, as for TEST_CASE.
#define QUARV_TEST_CASE(...)                                                                      \
  QUARV_CATCH2_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), ::quarv::monitored_test::use_default_limit, \
                     __VA_ARGS__)

// QUARV_TEST_CASE with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_CASE(name, tags, seconds) \
  QUARV_CATCH2_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), seconds, name, tags)

#define QUARV_CATCH2_NAME_(n) QUARV_CATCH2_CAT_(quarv_catch2_body_, n)
#define QUARV_CATCH2_CAT_(a, b) a##b

#define QUARV_CATCH2_IMPL_(body, seconds, ...)                                              \
  static void body();                                                                       \
  QUARV_CATCH2_TEST_CASE_(__VA_ARGS__) {                                                    \
    ::quarv::monitored_test::outcome const quarv_outcome =                                  \
        ::quarv::monitored_test::run<::quarv::monitored_test::catch2_guard>(body, seconds); \
    if (quarv_outcome.failed) QUARV_CATCH2_FAIL_(quarv_outcome.message);                    \
  }                                                                                         \
  static void body()

#endif  // QUARV_TEST_CATCH2_HPP
