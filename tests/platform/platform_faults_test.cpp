// SPDX-License-Identifier: MIT
// What the processor makes of an integer division by zero, a floating-point one and the compiler's
// trap instruction, run under the library's main in a child process. The outcomes differ by
// architecture; each case states what every supported one does, and the README's platform table
// says the same.
#include <signal.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::dies_of;
using quarv_test::ending;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::run_fixture;
using quarv_test::run_options;

std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";
std::string const confirm_line = "no errors detected\n";
std::string const sigfpe_report = "\n**** exception(210): signal: SIGFPE (arithmetic exception)\n";
std::string const sigtrap_report =
    "\n**** exception(210): signal: SIGTRAP (perhaps integer divide by zero)\n";
std::string const memory_report = "\n**** exception(225): signal: memory access violation\n";

// How one fault ends on one architecture.
ending reported(std::string const& report) { return exits(200, report, errors_line); }
ending returns(std::string const& out) { return exits(0, out, confirm_line); }

struct platform_case {
  char const* mode;
  ending x86;                  // x86-64 and 32-bit x86
  ending aarch64;              // 64-bit ARM
  bool under_valgrind = true;  // memcheck counts a deliberate bad read as the program's error
};

// Nothing where no expectation has been established.
std::optional<ending> on_this_processor(platform_case const& c) {
#if defined(__x86_64__) || defined(__i386__)
  return c.x86;
#elif defined(__aarch64__)
  return c.aarch64;
#else
  (void)c;
  return std::nullopt;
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
    std::optional<ending> const want = on_this_processor(c);
    if (!want) GTEST_SKIP() << "no expected outcomes for this architecture";
    run_options o;
    o.args = {c.mode};
    o.env = child_env();
    expect_ending(run_fixture("platform_fault_program", o), *want);
  }
}

// The walk of the return addresses reads the smashed stack and faults inside the handler: the
// fault ends the walk, and the report is made all the same.
TEST(PlatformFaults, AFaultWithTheStackPointerSmashedIsReported) {
#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__)
  GTEST_SKIP() << "the fixture smashes the stack pointer only on x86 and 64-bit ARM";
#endif
  if (QUARV_TEST_TSAN) GTEST_SKIP() << "under ThreadSanitizer the walk goes unguarded";
  run_options o;
  o.args = {"smashed_stack"};
  o.env = child_env();
  o.under_valgrind = false;  // memcheck counts the deliberate bad reads as the program's errors
  expect_ending(run_fixture("platform_fault_program", o), reported(memory_report));
}

}  // namespace
