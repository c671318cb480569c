// SPDX-License-Identifier: MIT
// The trap in whatever signal state the program is in, each case a child process checked exactly:
// blocked masks, earlier actions' flags, the program's own SIGALRM with SA_RESTART, fork and vfork
// children (forked inside a call or out of it), a small alternate stack, no timer, system() cut by
// a limit, execute() from a handler.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::dies_of;
using quarv_test::ending;
using quarv_test::exits;
using quarv_test::run_fixture;
using quarv_test::run_options;

std::string const memory = "225 signal: memory access violation\n";
std::string const arithmetic = "210 signal: SIGFPE (arithmetic exception)\n";
std::string const expired = "215 signal: SIGALRM (timeout while executing function)\n";

struct state_case {
  char const* mode;
  ending end;
  int runs;  // more than one where the case is a race
};

void expect_cases(std::vector<state_case> const& cases) {
  std::vector<quarv_test::rounds_case> rounds;
  for (state_case const& c : cases) {
    run_options o;
    o.args = {c.mode};
    o.env = child_env();
    o.timeout_seconds = 30;
    rounds.push_back({c.mode, o, c.end, c.runs});
  }
  quarv_test::expect_rounds("signal_state", rounds);
}

TEST(SignalState, TheTrappedSignalsAreUnblockedForTheCallAndTheMaskKeptAfterIt) {
  std::string const seen = memory + arithmetic + expired + "returned 3\nmask as before\n";
  expect_cases({
      {"blocked", exits(0, seen), 1},
      {"blocked_thread", exits(0, seen), 1},
      {"blocked_scope", exits(0, seen), 1},
  });
}

TEST(SignalState, AnOuterLimitEndsItsCallAfterAnInnerReportIsCaught) {
  expect_cases(
      {{"catching_caller", exits(0, expired + "the outer limit ended the outer call\n"), 5}});
}

TEST(SignalState, AnEarlierActionIsCalledWithTheMeaningOfItsFlags) {
  expect_cases({
      // SA_RESETHAND: once, then the default action, as the kernel would.
      {"reset_handler", dies_of(SIGSEGV, "noted a fault\n"), 3},
      // SIG_DFL for a signal that no fault brings back: it is raised again.
      {"default_trap_in_scope", dies_of(SIGTRAP, "the monitor's action is in force\n"), 1},
      {"chained_flags",
       exits(0, "calls 1, SIGTRAP blocked no, SIGUSR1 blocked yes, si_signo " +
                    std::to_string(SIGTRAP) + ", context yes\n"),
       1},
  });
}

TEST(SignalState, TheProgramsOwnSigalrmRestartsWhatItInterrupts) {
  expect_cases({
      {"restarted_read", exits(0, "read 5 bytes\n"), 3},
      {"restarted_read_scope", exits(0, "read 5 bytes\n"), 3},
  });
}

TEST(SignalState, ChildrenThatMustNotReturnIntoTheCallDieAsWithoutTheMonitor) {
  expect_cases({
      {"untrapped_child_limit",
       exits(0, "returned 0\nthe child died of signal " + std::to_string(SIGALRM) + "\n"), 1},
      {"vfork_fault",
       exits(0, "returned 0\nthe child died of signal " + std::to_string(SIGSEGV) + "\n"), 1},
  });
}

TEST(SignalState, AChildForkedInsideACallReportsItsOwnFaultAndLimit) {
  expect_cases(
      {{"forked_fault",
        exits(0, "child: " + memory + "parent: returned 0\nthe child exited with 0\n"), 1}});
  if (QUARV_TEST_TSAN)
    GTEST_SKIP() << "the limit: ThreadSanitizer delivers it only when the spinning call enters "
                    "its runtime";
  expect_cases(
      {{"forked_limit",
        exits(0, "child: " + expired + "parent: returned 0\nthe child exited with 0\n"), 1}});
}

TEST(SignalState, ALimitWithTrappingOffRunsOnAStackLargeEnough) {
  expect_cases({{"small_stack_limit", exits(0, expired + "own stack back\n"), 1}});
}

TEST(SignalState, ALimitThatCannotBeSetIsReportedAndTheFunctionNotRun) {
  expect_cases({{"no_timer",
                 exits(0,
                       "210 monitor: the time limit could not be set (no timer could be made), "
                       "so the function was not run\nthe function did not run\n"),
                 1}});
}

TEST(SignalState, ACutSystemCallLeavesTheMaskAsBefore) {
  expect_cases({{"system_cut_in_scope", exits(0, expired + "SIGCHLD blocked no\n"), 1}});
}

TEST(SignalState, ExecuteFromAHandlerThatInterruptsTheInstallationNeverWaits) {
  expect_cases({{"handler_reentry", exits(0, "every call ended\n"), 24}});
}

}  // namespace
