// SPDX-License-Identifier: MIT
// The checks against calling through an empty callback or dereferencing an empty pointer stay on
// in a build with NDEBUG, and stop the process naming the condition, the header and the line.
#include <signal.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "spawn.hpp"

namespace {

TEST(EmptyPointerChecks, AbortNamingTheConditionTheHeaderAndTheLine) {
  struct {
    char const* which;
    char const* condition;
    char const* header;
  } const cases[] = {
      {"empty_callback", "px != 0", "shared_ptr.hpp"},
      {"empty_shared_ptr_deref", "px != 0", "shared_ptr.hpp"},
      {"empty_shared_ptr_arrow", "px != 0", "shared_ptr.hpp"},
      {"empty_scoped_ptr_deref", "ptr != 0", "scoped_ptr.hpp"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.which);
    quarv_test::run_options options;
    options.args = {c.which};
    quarv_test::run_result const r =
        quarv_test::run_fixture("support_types_assert_fixture", options);
    quarv_test::expect_status(r, quarv_test::dies_of(SIGABRT));
    EXPECT_EQ(r.out, "") << r.describe();
    // One diagnostic line, with the header's name followed by a line number, and the condition.
    std::regex const shape(std::string("[^\n]*/quarv/") + c.header + ":[1-9][0-9]*:[^\n]*");
    EXPECT_TRUE(std::regex_search(r.err, shape)) << r.err;
    EXPECT_NE(r.err.find(c.condition), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
