// SPDX-License-Identifier: MIT
// What the processor makes of an integer division by zero, a floating-point one and the compiler's
// trap instruction, run under the library's main in a child process. The outcomes differ by
// architecture; each case states what every supported one does, and the README's platform table
// says the same.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";
std::string const confirm_line = "no errors detected\n";
std::string const sigfpe_report = "\n**** exception(210): signal: SIGFPE (arithmetic exception)\n";
std::string const sigtrap_report =
    "\n**** exception(210): signal: SIGTRAP (perhaps integer divide by zero)\n";

// How one fault ends on one architecture: an exit code (when signal is 0) or death by a signal,
// with both streams exact. known is false where no expectation has been established.
struct outcome {
  bool known;
  int exit_code;
  int signal;
  std::string out;
  std::string err;
};

outcome reported(std::string const& report) { return {true, 200, 0, report, errors_line}; }
outcome returns(std::string const& out) { return {true, 0, 0, out, confirm_line}; }
outcome dies_of(int sig) { return {true, -1, sig, "", ""}; }

struct platform_case {
  char const* mode;
  outcome x86;      // x86-64 and 32-bit x86
  outcome aarch64;  // 64-bit ARM
};

outcome on_this_processor(platform_case const& c) {
#if defined(__x86_64__) || defined(__i386__)
  return c.x86;
#elif defined(__aarch64__)
  return c.aarch64;
#else
  (void)c;
  return {false, 0, 0, "", ""};
#endif
}

TEST(PlatformFaults, EachArchitectureTrapsWhatItsTableRowSays) {
  platform_case const cases[] = {
      // x86's divide instruction faults; ARM's yields 0.
      {"int_divide", reported(sigfpe_report), returns("7 / 0 = 0\n")},
      // Floating-point exceptions are masked by default everywhere: the quotient is infinite.
      {"float_divide", returns("7.0 / 0 = inf\n"), returns("7.0 / 0 = inf\n")},
      // ud2 raises SIGILL, which is not trapped; ARM's brk raises SIGTRAP, which is.
      {"builtin_trap", dies_of(SIGILL), reported(sigtrap_report)},
  };
  for (platform_case const& c : cases) {
    SCOPED_TRACE(c.mode);
    outcome const want = on_this_processor(c);
    if (!want.known) GTEST_SKIP() << "no expected outcomes for this architecture";
    run_options o;
    o.args = {c.mode};
    o.env = child_env();
    run_result const r = run_fixture("platform_fault_program", o);
    if (want.signal != 0) {
      EXPECT_TRUE(r.signaled()) << r.describe();
      EXPECT_EQ(r.term_signal(), want.signal) << r.describe();
    } else {
      EXPECT_TRUE(r.exited()) << r.describe();
      EXPECT_EQ(r.exit_code(), want.exit_code) << r.describe();
    }
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
  }
}

}  // namespace
