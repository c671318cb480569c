// SPDX-License-Identifier: MIT
// Time limits in whole processes: no live limit is ever lost (nested, on several threads), a limit
// ends its call at its deadline, the monitor's SIGALRM is never fatal (not even a hair before or
// after a deadline), a limit inside the allocator never hangs the process, one that finds its call
// inside the C library waits for it and ends the process when it never leaves, the program's own
// alarm, timers and SIGALRM handler are left alone, and a SIGALRM the kernel hands to another
// thread reaches the thread whose trap armed it. Each run is a child process with a deadline,
// checked exactly.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::expect_status;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

std::string const timed_out = "215 signal: SIGALRM (timeout while executing function)";

bool under_valgrind() { return std::getenv("QUARV_VALGRIND") != nullptr; }

// A child's deadline. Under memcheck a limit can fire seconds late and start-up alone is slow,
// so the deadline only guards against a hang there.
int deadline(int seconds) { return under_valgrind() ? 10 * seconds + 20 : seconds; }

// Runs the children, as many at once as there are cores, each with its own deadline, and returns
// their ends in order.
std::vector<run_result> run_all(std::vector<run_options> const& runs) {
  return quarv_test::run_fixtures("time_limit_program", runs);
}

// A mode of the fixture whose whole output is fixed, run `repeats` times.
struct fixed_case {
  std::vector<std::string> args;
  std::string out;
  int deadline_seconds;
  int repeats;
};

void expect_fixed(std::vector<fixed_case> const& cases) {
  std::vector<run_options> runs;
  std::vector<fixed_case const*> of_run;
  for (fixed_case const& c : cases) {
    for (int i = 0; i < c.repeats; ++i) {
      run_options o;
      o.args = c.args;
      o.env = child_env();
      o.timeout_seconds = deadline(c.deadline_seconds);
      runs.push_back(o);
      of_run.push_back(&c);
    }
  }
  std::vector<run_result> const results = run_all(runs);
  for (std::size_t i = 0; i < results.size(); ++i) {
    run_result const& r = results[i];
    fixed_case const& c = *of_run[i];
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    expect_ending(r, exits(0, c.out));
  }
}

TEST(TimeLimits, NestedLimitsAreNeverLostNorStretched) {
  expect_fixed({
      // Inner traps without a limit live through most of the outer call.
      {{"outer_over_unlimited"}, "outer: " + timed_out + "\n", 3, 6},
      // The inner call gets what is left of the outer one, not its own 30 s.
      {{"inner_longer"}, "outer: " + timed_out + "\n", 3, 2},
      // Each inner limit, set and ended in time, leaves the outer one in force.
      {{"inner_returns"}, "inner: 100 of 100 returned 7\nouter: " + timed_out + "\n", 3, 2},
      // So does an inner limit that expires and is reported.
      {{"inner_expires"}, "inner: " + timed_out + "\nouter: " + timed_out + "\n", 4, 2},
  });
}

TEST(TimeLimits, LimitsOnTwoThreadsAreEachEnforcedOnTheirOwnThread) {
  std::string const both = "1 s limit: " + timed_out + "\n2 s limit: " + timed_out + "\n";
  // Memcheck runs one thread at a time and can take the 1 s limit after the 2 s one; there only
  // the outcomes are checked, not their order.
  if (under_valgrind())
    expect_fixed({{{"two_threads"}, both + "main: returned 0\n", 4, 2}});
  else
    expect_fixed({{{"two_threads", "ordered"},
                   both + "ended first: the 1 s limit\nmain: returned 0\n",
                   4,
                   2}});
}

TEST(TimeLimits, TheProgramsOwnAlarmAndHandlerAreLeftAlone) {
  expect_fixed({
      {{"own_alarm_pending"},
       "in time: returned 7; own alarm: 90 to 100 s left\n"
       "timed out: " +
           timed_out +
           "; own alarm: 90 to 100 s left\n"
           "without an alarm: returned 7; own alarm: none pending\n",
       4,
       1},
      // raise(), kill(), the program's own POSIX timer and alarm() during the call; then raise()
      // after it.
      {{"own_sigalrm"},
       "call: returned 4\nown handler got: SI_TKILL SI_USER SI_TIMER SI_KERNEL\n"
       "after the call: own handler ran 5 time(s)\n",
       4,
       1},
  });
}

TEST(TimeLimits, ACallbackThatCallsAlarmKeepsItsOwnLimit) {
  expect_fixed({
      {{"alarm_in_callback", "cancel"}, "call: " + timed_out + "; own alarm: none pending\n", 3, 1},
      {{"alarm_in_callback", "100"},
       "call: " + timed_out + "; own alarm: 90 to 100 s left\n",
       3,
       1},
  });
}

// A race, so it is swept in many runs: callbacks that end from 200 us before their limit to
// 200 us after it, eight threads per child, while another thread of the child keeps making
// trapped calls. Either ending is allowed; dying of SIGALRM, or any third ending, is not.
// Not under memcheck: it runs threads one at a time and stretches every timing the sweep aims at.
TEST(TimeLimits, ACallEndingNearItsLimitNeverDiesOfIt) {
  int const children = 8;
  int const calls_per_child = 48;
  int const from_us = -200;
  int const to_us = 200;
  std::vector<run_options> runs;
  for (int c = 0; c < children; ++c) {
    // Each child sweeps its own slice of the offsets, so that together they cover all of them.
    int const first = from_us + (to_us - from_us) * c / children;
    int const last = from_us + (to_us - from_us) * (c + 1) / children - 1;
    run_options o;
    o.args = {"near_limit", std::to_string(first), std::to_string(last)};
    o.env = child_env();
    o.under_valgrind = false;
    o.timeout_seconds = 15;
    runs.push_back(o);
  }
  std::vector<run_result> const results = run_all(runs);
  int returned_total = 0;
  int timed_out_total = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    run_result const& r = results[i];
    SCOPED_TRACE(runs[i].args[1] + " to " + runs[i].args[2] + " us");
    expect_status(r, exits(0));
    if (!r.exited()) continue;
    int returned = -1;
    int late = -1;
    std::sscanf(r.out.c_str(), "near_limit: %*d calls: %d returned 7, %d timed out", &returned,
                &late);
    EXPECT_EQ(returned + late, calls_per_child) << r.describe();
    EXPECT_EQ(r.out, "near_limit: " + std::to_string(calls_per_child) +
                         " calls: " + std::to_string(returned) + " returned 7, " +
                         std::to_string(late) + " timed out\n");
    EXPECT_EQ(r.err, "");
    returned_total += returned;
    timed_out_total += late;
  }
  std::cout << "near the limit: " << returned_total << " returned, " << timed_out_total
            << " timed out, of " << children * calls_per_child << " calls\n";
}

// A limit that expires inside malloc or free in a fresh multi-threaded process (a warm cache
// would hide it): the call is reported and the allocator still works afterwards. Only now and then
// may the limit find the loop inside the C library at every look for the whole of its wait; the
// process then ends itself, naming the timeout, with exit 200. It never hangs, never dies of the
// monitor's SIGALRM, and never ends at once without waiting: most runs are reported. Not under
// memcheck, whose allocator replaces the C library's.
TEST(TimeLimits, ALimitInsideTheAllocatorNeverHangsTheProcess) {
  if (QUARV_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's, whose locks this is about";
  int const children = 20;
  // The loop is inside the C library about half the time, so a wait that finds it there at each of
  // its thousand looks is as good as never: two honest ends in twenty runs already say the monitor
  // ends the process where it should have waited.
  int const honest_ends_allowed = 1;
  std::vector<run_options> runs(children);
  for (run_options& o : runs) {
    o.args = {"malloc_free"};
    o.env = child_env();
    o.under_valgrind = false;
    // The 1 s limit and the second it may wait for the C library take longer on a loaded machine
    // (twenty children spin at once here, and memcheck runs beside them in the valgrind pass); the
    // deadline only tells a hang from a slow run.
    o.timeout_seconds = under_valgrind() ? 60 : 20;
  }
  std::vector<run_result> const results = run_all(runs);
  std::string const reported = "malloc_free: " + timed_out + "\nafter: the allocator still works\n";
  std::regex const could_not("could not be ended safely");
  int reported_runs = 0;
  int honest_ends = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    run_result const& r = results[i];
    bool const was_reported = r.exited() && r.exit_code() == 0 && r.out == reported && r.err == "";
    // Ended instead of reporting, as the monitor ends a call it cannot end safely: never after a
    // report came back (a heap the jump left corrupted), and never by a signal.
    bool const honest_end = r.exited() && r.exit_code() == 200 &&
                            r.out.find("malloc_free: ") == std::string::npos &&
                            std::regex_search(r.err, could_not);
    reported_runs += was_reported;
    honest_ends += honest_end;
    EXPECT_TRUE(was_reported || honest_end)
        << "run " << i << ": neither reported nor an honest end (SIGKILL: the deadline passed)\n"
        << r.describe();
  }
  EXPECT_LE(honest_ends, honest_ends_allowed)
      << reported_runs << " of " << children << " runs reported the limit";
}

// A 1 s limit ends a spinning call at its deadline, and only the limit bounds it: the child times
// the call itself. Not under memcheck, which delivers signals when it next schedules the thread.
TEST(TimeLimits, ASpinningCallEndsAtItsDeadline) {
  if (under_valgrind()) GTEST_SKIP() << "memcheck delays signals by its own scheduling";
  expect_fixed(
      {{{"one_second"}, "call: " + timed_out + "; ended 1.0 to 1.5 s after it began\n", 5, 3}});
}

// A call that spins inside the C library past its deadline: the limit waits for it to leave (about
// a second of looks), takes effect once it has, and a call that never leaves ends the process with
// exit 200, naming the timeout, a second past its deadline. The wait is each call's own: a call
// after one that waited gets the whole second again.
TEST(TimeLimits, ACallThatNeverLeavesTheCLibraryEndsTheProcessAfterTheWait) {
  if (QUARV_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer's interceptor stands in the C library's place";
  run_options o;
  // The end may come late on a loaded machine, never early: memcheck runs beside it in its pass.
  // Elsewhere it comes at 2 s (the limit, then the second of waiting): a bound of twice that
  // waiting would end it at 3.
  o.args = {"inside_c_library", under_valgrind() ? "20" : "2.7"};
  o.env = child_env();
  o.under_valgrind = false;
  o.timeout_seconds = under_valgrind() ? 60 : 20;
  run_result const r = run_fixture("time_limit_program", o);
  expect_status(r, exits(0));
  // The process ends itself with the outcome line of the call, as the library's main would write
  // it, and the reason on standard error.
  expect_ending(r, exits(0,
                         "first: 215 signal: SIGALRM (timeout while executing function)\n"
                         "\n**** exception(215): signal: SIGALRM (timeout while executing "
                         "function)\n"
                         "second: the process ended: exit 200, 1.8 to " +
                             o.args[1] + " s after it began\n",
                         "**** the call could not be ended safely: it stayed in the system's code "
                         "(the C library, the loader, the C++ runtime or the allocator) for a "
                         "second past its time limit, so the process ends here\n"
                         "******** errors detected; see standard output for details ********\n"));
}

TEST(TimeLimit, AlarmReachesTheThreadWhoseTrapArmedIt) {
  struct alarm_case {
    char const* mode;
    char const* main_line;
  } const cases[] = {
      {"idle", "idle"},
      {"in_trap", "returned 0"},
  };
  for (alarm_case const& c : cases) {
    SCOPED_TRACE(c.mode);
    run_options o;
    o.args = {c.mode};
    o.env = child_env();
    expect_ending(run_fixture("alarm_forward_program", o),
                  exits(0, "worker: " + timed_out + "\nmain: " + c.main_line + "\n"));
  }
}

}  // namespace
