// SPDX-License-Identifier: MIT
// Whole-process behaviour of the trap where it is hardest: stack overflow, faults on threads that
// run no monitored call, the moments before a jump point exists and after it was used, and traps
// ended out of order. Each case runs in a child process.
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::dies_of;
using quarv_test::ending;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::expect_status;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";

TEST(StackOverflow, IsReportedAsAMemoryFault) {
  struct overflow_case {
    char const* name;
    std::vector<std::string> env;
    std::string out_after_report;
  } const cases[] = {
      {"the monitor's own alternate stack", {}, ""},
      {"the program's alternate stack, installed before main",
       {"TRAP_OWN_ALTSTACK=1"},
       "own alternate stack: kept, used\n"},
  };
  for (overflow_case const& c : cases) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.env = child_env(c.env);
    expect_ending(
        run_fixture("trap_stack_overflow", o),
        exits(200, "\n**** exception(225): signal: memory access violation\n" + c.out_after_report,
              errors_line));
  }
}

TEST(UnmonitoredThread, FaultMeetsTheActionFromBeforeTheMonitor) {
  struct thread_case {
    char const* name;
    std::vector<std::string> env;
    ending end;
  };
  std::string const faulting = "faulting with the monitor's action in force\n";
  thread_case const cases[] = {
      {"default action: the process dies of it", {}, dies_of(SIGSEGV, faulting)},
      {"default action for an arithmetic fault", {"TRAP_FAULT=fpe"}, dies_of(SIGFPE, faulting)},
      {"the program's own handler runs",
       {"TRAP_OWN_HANDLER=1"},
       exits(42, faulting + "program's own SIGSEGV handler\n")},
  };
  for (thread_case const& c : cases) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.env = child_env(c.env);
    expect_ending(run_fixture("trap_thread_fault", o), c.end);
  }
}

TEST(TrapWindow, SignalsOutsideTheArmedWindowGetThePreviousAction) {
  struct window_case {
    char const* mode;
    char const* fault;
    ending end;
  };
  std::string const own_ran = "own handler ran 1 time(s); in force after the trap: yes\n";
  std::string const jumped = "trapped signal " + std::to_string(SIGSEGV) + "\n";
  // The program's line just before its fault: the monitor had not crashed by then, and its action
  // was the one in force.
  std::string const faulting = "faulting with the monitor's action in force\n";
  window_case const cases[] = {
      {"before_arm", "segv", dies_of(SIGSEGV, faulting)},
      {"before_arm", "fpe", dies_of(SIGFPE, faulting)},
      {"before_arm", "abort", dies_of(SIGABRT, faulting)},
      {"before_arm_own", "segv", exits(0, own_ran)},
      {"before_arm_own", "fpe", exits(0, own_ran)},
      {"before_arm_own", "abort", exits(0, own_ran)},
      {"after_jump", "segv", dies_of(SIGSEGV, jumped)},
      {"after_jump", "fpe", dies_of(SIGFPE, jumped)},
      {"after_jump", "abort", dies_of(SIGABRT, jumped)},
  };
  for (window_case const& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.fault);
    run_options o;
    o.args = {c.mode, c.fault};
    o.env = child_env();
    expect_ending(run_fixture("trap_window", o), c.end);
  }
}

// Ending the outer of two live traps first: the trap-stack assertion must stop the process with
// its one line, naming the file and line of the check and the condition, and its abort.
void expect_trap_stack_assertion(char const* inner) {
  run_options o;
  o.args = {"out_of_order", inner};
  o.env = child_env();
  run_result const r = run_fixture("trap_window", o);
  expect_status(r, dies_of(SIGABRT));
  EXPECT_EQ(r.out, "");
  std::regex const line(
      "[^\n]*/quarv/test/impl/execution_monitor\\.ipp:[1-9][0-9]*: ~signal_handler: "
      "Assertion `s_active_handler == this' failed\\.\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

TEST(TrapStack, EndingTheOuterTrapFirstStopsTheProcessNamingTheCondition) {
  expect_trap_stack_assertion("unarmed");
}

// The inner trap is armed when the outer one ends; it must not take the assertion's abort like any
// SIGABRT and jump to its jump point, carrying the process on past a broken trap stack.
TEST(TrapStack, AnArmedInnerTrapDoesNotTakeTheAssertionsAbort) {
  expect_trap_stack_assertion("armed");
}

}  // namespace
