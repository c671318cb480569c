// SPDX-License-Identifier: MIT
#include "ending.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace quarv_test {

ending exits(int code, std::string out, std::string err) {
  return {code, 0, std::move(out), std::move(err)};
}

ending dies_of(int sig, std::string out, std::string err) {
  // The -1 is never compared: a nonzero signal sends expect_status down its signal branch.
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
  // These checks are non-fatal, so a wrong status still lets both streams be compared.
  expect_status(r, e);
  expect_stream("standard output", r.out, e.out);
  expect_stream("standard error", r.err, e.err);
}

void expect_rounds(char const* fixture, std::vector<rounds_case> const& cases) {
  std::vector<run_options> runs;
  // Runs parallel to runs: with rounds of 2 and 3, entries 0-1 point to the first case and 2-4 to
  // the second. The pointers refer into cases, so nothing is copied.
  std::vector<rounds_case const*> of;
  for (rounds_case const& c : cases)
    for (int i = 0; i < c.rounds; ++i) {
      runs.push_back(c.options);
      of.push_back(&c);
    }
  // Returns once every child is done, with results in the order of runs. A run that threw has
  // already been reported as a failure and leaves a default result, which reads as exit code 0
  // with empty streams.
  std::vector<run_result> const results = run_fixtures(fixture, runs);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(of[i]->name);
    expect_ending(results[i], of[i]->end);
  }
}

}  // namespace quarv_test
