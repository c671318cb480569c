// SPDX-License-Identifier: MIT
// After a call ended by its limit or by a fault, nothing it held stays held: a condition
// variable's mutex, a shared mutex's reader, the allocator (glibc's and jemalloc), the locale, the
// loader's lock. A call that cannot be ended safely ends the process with the report instead.
// Each case is a fresh process, run many times, since most faults show only now and then.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

#include <ciso646>  // names the C++ runtime: _LIBCPP_VERSION under libc++
#if defined(_LIBCPP_VERSION)
#define HELD_LIBCXX 1
#else
#define HELD_LIBCXX 0
#endif

namespace {

// Under libc++ the runtime unwinds with LLVM's unwinder, and the monitor ends calls by the plain
// jump instead of unwinding them.
char const* const no_unwinding =
    "under libc++ a call ends by the plain jump, which unwinds nothing";

using quarv_test::child_env;
using quarv_test::ending;
using quarv_test::exits;
using quarv_test::fixture_path;
using quarv_test::run_options;

std::string const expired = "215 signal: SIGALRM (timeout while executing function)\n";
std::string const memory = "225 signal: memory access violation\n";
std::string const twenty = "20 of 20 calls ended by their limit\n";

struct held_case {
  char const* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  ending end;
  int runs;
};

void expect_cases(std::vector<held_case> const& cases) {
  std::vector<quarv_test::rounds_case> rounds;
  for (held_case const& c : cases) {
    run_options o;
    o.args = c.args;
    o.env = child_env(c.env);
    o.timeout_seconds = 40;
    o.under_valgrind = false;  // many rounds of calls cut at random points
    rounds.push_back({c.name, o, c.end, c.runs});
  }
  quarv_test::expect_rounds("nothing_held", rounds);
}

TEST(NothingHeld, ALimitUnwindsThroughTheProgramsLocks) {
  if (HELD_LIBCXX) GTEST_SKIP() << no_unwinding;
  expect_cases({
    {"std::condition_variable::wait",
     {"condition_wait"},
     {},
     exits(0, expired + "the mutex is free\n"),
     20},
#if !defined(__aarch64__)
        // On aarch64 glibc's pthread_rwlock_rdlock hands its wait to an internal function that the
        // monitor cannot name, so the wait is not known for a lock acquisition.
        {"waiting for a read lock",
         {"shared_reader_waits"},
         {},
         exits(0, expired + "the shared mutex is free\n"),
         20},
#endif
        {"holding a read lock",
         {"shared_reader_holds"},
         {},
         exits(0, expired + "the shared mutex is free\n"),
         20},
  });
}

// The unwind passes the initialiser's guard, which gives the static up as an exception would: the
// next use runs the initialiser again.
TEST(NothingHeld, AStaticLocalCutByALimitIsInitialisedAgain) {
  if (HELD_LIBCXX) GTEST_SKIP() << no_unwinding;
  expect_cases({{"a static local's initialiser",
                 {"static_init"},
                 {},
                 exits(0, expired + "returned 7\ninitialised 2 times\n"),
                 10}});
}

TEST(NothingHeld, AFaultUnwindsThroughTheProgramsLocks) {
  if (HELD_LIBCXX) GTEST_SKIP() << no_unwinding;
  expect_cases({
      {"a fault under a lock_guard",
       {"fault_under_lock"},
       {},
       exits(0, memory + "the mutex is free\n"),
       10},
      // The second fault, in a destructor the unwind runs, ends the call by the plain jump.
      {"a destructor that faults during the unwind",
       {"destructor_faults"},
       {},
       exits(0, memory + "returned 3\n"),
       10},
  });
}

// A limit that expires while an exception is on its way (a destructor its unwinding runs) waits
// for the catch: an unwind of its own then would run into the exception's.
TEST(NothingHeld, ALimitWaitsForAnExceptionOnItsWayToBeCaught) {
  expect_cases({{"a destructor run by an exception's unwinding",
                 {"exception_on_its_way"},
                 {},
                 exits(0, expired + "caught 1\n"),
                 10}});
}

TEST(NothingHeld, ALimitWaitsForTheSystemsCodeToReturn) {
  std::vector<held_case> cases = {
    {"a plugin's constructor",
     {"plugin_constructor", fixture_path("libslow_plugin.so")},
     {},
     exits(0, expired + "the loader is free\n"),
     10},
    {"a dl_iterate_phdr callback",
     {"phdr_callback"},
     {},
     exits(0, expired + "the loader is free\n"),
     10},
#if defined(__x86_64__) || defined(__aarch64__)
    // Elsewhere no return is taken over, and a look every millisecond finds memcpy running.
    {"64 MiB memcpy calls", {"copying"}, {}, exits(0, expired), 10},
#endif
    // The C library's pthread_once is live while the callable runs: the limit waits for it.
    {"std::call_once",
     {"call_once"},
     {},
     exits(0, expired + "the once flag is free\nthe callable ran 1 time\n"),
     10},
  };
  // A sanitizer's runtime brings an allocator of its own, built into the program, whose locks the
  // monitor cannot tell from the program's code. Where no return is taken over (i686) a loop that
  // spends nearly all its time in the C++ runtime's functions may be found inside them at every
  // look for a second, and then the process ends: that is the platform's rule, not what these
  // rows test.
#if defined(__x86_64__) || defined(__aarch64__)
  bool const takes_over = true;
#else
  bool const takes_over = false;
#endif
  if (!QUARV_TEST_SANITIZED && takes_over) {
    cases.push_back(
        {"allocating", {"allocating"}, {}, exits(0, twenty + "the allocator is free\n"), 10});
    cases.push_back(
        {"formatting", {"formatting"}, {}, exits(0, twenty + "the locale is free\n"), 10});
#if defined(QUARV_JEMALLOC)
    cases.push_back({"allocating under jemalloc",
                     {"allocating"},
                     {"LD_PRELOAD=" QUARV_JEMALLOC},
                     exits(0, twenty + "the allocator is free\n"),
                     10});
#endif
  }
  expect_cases(cases);
}

// regexec with back-references does not return for seconds: the call is still inside the C
// library a second past its limit, so the process ends there with the report, rather than leave
// the allocator's lock to chance.
TEST(NothingHeld, ACallStuckInTheSystemsCodeEndsTheProcessWithTheReport) {
  expect_cases({
      {"regexec",
       {"backtracking"},
       {},
       exits(200, "\n**** exception(215): signal: SIGALRM (timeout while executing function)\n",
             "**** the call could not be ended safely: it stayed in the system's code (the C "
             "library, the loader, the C++ runtime or the allocator) for a second past its time "
             "limit, so the process ends here\n"
             "******** errors detected; see standard output for details ********\n"),
       4},
  });
}

}  // namespace
