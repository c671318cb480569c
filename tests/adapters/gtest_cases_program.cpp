// SPDX-License-Identifier: MIT
// The GoogleTest adapter's settings and edge cases, one test per behaviour; the process test picks
// one with --gtest_filter. "--default-limit=N" first on the command line sets the program's
// default time limit before GoogleTest starts.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <quarv/test/gtest.hpp>

#include "faults.hpp"

namespace {

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

int throw_int() { throw 7; }

class Counter : public ::testing::Test {
 protected:
  void SetUp() override { count = 1; }
  void TearDown() override { std::printf("tear-down saw %d\n", count); }
  int count = 0;
};

}  // namespace

// Limits: the default (from the program or the environment) and a test's own.
QUARV_TEST(Limits, UsesTheDefault) { spin_forever(); }
QUARV_TIMED_TEST(Limits, OwnLimit, 1) { spin_forever(); }

// Exceptions GoogleTest cannot describe get the monitor's report.
QUARV_TEST(Exceptions, ExecutionException) {
  throw quarv::execution_exception(quarv::execution_exception::user_error, "told to stop");
}
QUARV_TEST(Exceptions, NestedReport) {
  quarv::execution_monitor inner;
  inner.execute(throw_int);
}
QUARV_TEST(Exceptions, Int) { throw 7; }
QUARV_TEST(Exceptions, Aborted) {
  throw quarv::execution_aborted();  // ends the body early, as a success
}

// Plain and monitored tests share a suite and a fixture; a fault does not skip the tear-down.
TEST(Mixed, Plain) {}
QUARV_TEST(Mixed, Monitored) { quarv_test::write_through_null(); }
TEST_F(Counter, Plain) { EXPECT_EQ(1, count); }
QUARV_TEST_F(Counter, Monitored) {
  count = 2;
  quarv_test::write_through_null();
}

// Two faults in a row in one process, the second in a test after the first.
QUARV_TEST(Repeated, First) { quarv_test::write_through_null(); }
QUARV_TEST(Repeated, Second) { quarv_test::write_through_null(); }

// A death test's child dies of its fault instead of jumping back into the copied test run.
QUARV_TEST(Death, ChildDiesOfItsFault) {
  EXPECT_EXIT(quarv_test::write_through_null(), ::testing::KilledBySignal(SIGSEGV), "");
}
QUARV_TEST(Death, RunsOnce) { std::printf("runs once\n"); }

// A plain test that faults after a monitored one: nothing of the monitor is left in its way.
TEST(PlainAfter, Faults) { quarv_test::write_through_null(); }

int main(int argc, char** argv) {
  char const prefix[] = "--default-limit=";
  if (argc > 1 && std::strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
    quarv::monitored_test::set_default_time_limit(std::atoi(argv[1] + sizeof prefix - 1));
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
