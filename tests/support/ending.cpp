// SPDX-License-Identifier: MIT
#include "ending.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace quarv_test {

ending exits(int code, std::string out, std::string err) {
  return {code, 0, std::move(out), std::move(err)};
}

ending dies_of(int sig, std::string out, std::string err) {
  return {-1, sig, std::move(out), std::move(err)};
}

void expect_status(run_result const& r, ending const& e) {
  if (e.signal != 0) {
    EXPECT_TRUE(r.signaled()) << r.describe();
    EXPECT_EQ(r.term_signal(), e.signal) << r.describe();
  } else {
    EXPECT_TRUE(r.exited()) << r.describe();
    EXPECT_EQ(r.exit_code(), e.exit_code) << r.describe();
  }
}

namespace {

// Both texts are shown through shown(), so that a child's "[  SKIPPED ]" in them cannot make CTest
// take the failure for a skip.
void expect_stream(char const* name, std::string const& got, std::string const& want) {
  if (got == want) return;
  ADD_FAILURE() << name << " differs\n  expected: " << ::testing::PrintToString(shown(want))
                << "\n       got: " << ::testing::PrintToString(shown(got));
}

}  // namespace

void expect_ending(run_result const& r, ending const& e) {
  expect_status(r, e);
  expect_stream("standard output", r.out, e.out);
  expect_stream("standard error", r.err, e.err);
}

}  // namespace quarv_test
