// SPDX-License-Identifier: MIT
// GoogleTest tests whose bodies run under the execution monitor: QUARV_TEST and QUARV_TEST_F in
// place of TEST and TEST_F. A fault, an abort, an expired time limit or an exception GoogleTest
// cannot describe fails that test with the monitor's report, and the run goes on.
#ifndef QUARV_TEST_GTEST_HPP
#define QUARV_TEST_GTEST_HPP

#include <exception>

#include <gtest/gtest.h>

#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// GoogleTest reports every std::exception with its what(), its own failure exception (thrown
// under --gtest_throw_on_failure) among them; everything else is left to the monitor.
struct gtest_guard {
  static bool const whole_run_scope = true;  // GoogleTest installs no signal actions

  // Not in the child that a "threadsafe" death test runs again from the start: it is there to die.
  static bool monitored() {
#if GTEST_HAS_DEATH_TEST
    return GTEST_FLAG_GET(internal_run_death_test).empty();
#else
    return true;
#endif
  }

  template <typename Body>
  static std::exception_ptr call(Body& body) {
    try {
      body();
    } catch (std::exception const&) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }
};

}  // namespace monitored_test
}  // namespace quarv

// TEST(suite, name) with the body monitored.
#define QUARV_TEST(suite, name) \
  QUARV_GTEST_IMPL_(suite, name, ::testing::Test, ::quarv::monitored_test::use_default_limit)

// TEST_F(fixture, name) with the body monitored; SetUp and TearDown run as GoogleTest runs them.
#define QUARV_TEST_F(fixture, name) \
  QUARV_GTEST_IMPL_(fixture, name, fixture, ::quarv::monitored_test::use_default_limit)

// QUARV_TEST with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST(suite, name, seconds) \
  QUARV_GTEST_IMPL_(suite, name, ::testing::Test, seconds)

// QUARV_TEST_F with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_F(fixture, name, seconds) \
  QUARV_GTEST_IMPL_(fixture, name, fixture, seconds)

#define QUARV_GTEST_CLASS_(suite, name) suite##_##name##_QuarvTest

// Registered through RegisterTest with a factory that returns the parent type, so GoogleTest
// sees the same fixture as for TEST or TEST_F and both kinds can share one suite.
#define QUARV_GTEST_IMPL_(suite, name, parent, seconds)                                          \
  static_assert(sizeof(#suite) > 1, "the suite name must not be empty");                         \
  static_assert(sizeof(#name) > 1, "the test name must not be empty");                           \
  class QUARV_GTEST_CLASS_(suite, name) : public parent {                                        \
   public:                                                                                       \
    QUARV_GTEST_CLASS_(suite, name)() {}                                                         \
                                                                                                 \
   private:                                                                                      \
    void TestBody() override;                                                                    \
    void quarv_body();                                                                           \
    static ::testing::TestInfo* const quarv_test_info;                                           \
  };                                                                                             \
  ::testing::TestInfo* const QUARV_GTEST_CLASS_(suite, name)::quarv_test_info =                  \
      ::testing::RegisterTest(#suite, #name, nullptr, nullptr, __FILE__, __LINE__,               \
                              []() -> parent* { return new QUARV_GTEST_CLASS_(suite, name); });  \
  void QUARV_GTEST_CLASS_(suite, name)::TestBody() {                                             \
    auto quarv_call = [this] { quarv_body(); };                                                  \
    ::quarv::monitored_test::outcome const quarv_outcome =                                       \
        ::quarv::monitored_test::run<::quarv::monitored_test::gtest_guard>(quarv_call, seconds); \
    if (quarv_outcome.failed) GTEST_FAIL_AT(__FILE__, __LINE__) << quarv_outcome.message;        \
  }                                                                                              \
  void QUARV_GTEST_CLASS_(suite, name)::quarv_body()

#endif  // QUARV_TEST_GTEST_HPP
