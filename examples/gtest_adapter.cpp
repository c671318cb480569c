// SPDX-License-Identifier: MIT
// GoogleTest with monitored tests: a null write, an abort and a hang each fail their own test with
// the monitor's report, and the run goes on. GoogleTest counts the passes, the skip and the
// failures itself and exits with 1.
//
// expected exit code: 1
// expected summary: [  FAILED  ] 5 tests, listed below:
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <quarv/test/gtest.hpp>

namespace {

// The faults are the point of this example: keep the undefined-behaviour sanitizer out of their
// way, and use volatile accesses so the compiler leaves them in.
__attribute__((no_sanitize("undefined"))) void write_through_null() {
  int volatile* volatile p = nullptr;
  *p = 1;
}

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

class Stack : public ::testing::Test {
 protected:
  void SetUp() override { values.push_back(1); }
  std::vector<int> values;
};

}  // namespace

QUARV_TEST(Adapter, Passes) { EXPECT_EQ(4, 2 + 2); }

QUARV_TEST(Adapter, NullWrite) { write_through_null(); }

QUARV_TEST(Adapter, Abort) { std::abort(); }

QUARV_TIMED_TEST(Adapter, Hang, 1) { spin_forever(); }

QUARV_TEST(Adapter, Throws) { throw std::runtime_error("no such file"); }

QUARV_TEST(Adapter, FailedAssertion) {
  ASSERT_EQ(5, 2 + 2) << "arithmetic is broken";
  write_through_null();  // never reached: ASSERT_EQ returned
}

QUARV_TEST(Adapter, Skipped) { GTEST_SKIP() << "needs a network"; }

QUARV_TEST_F(Stack, FixtureSetUp) { EXPECT_EQ(1u, values.size()); }
