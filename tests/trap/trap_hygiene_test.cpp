// SPDX-License-Identifier: MIT
// The trap leaves the process as it found it: threads that end inside a monitored call, fork in a
// threaded program, signals on threads without a trap, the first installation racing a signal,
// and a fault inside the allocator. Each case runs in a child process with a deadline, since the
// faults it guards against kill, corrupt or hang the process.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

#include <ciso646>  // names the C++ runtime: _LIBCPP_VERSION under libc++
#if defined(_LIBCPP_VERSION)
#define HYGIENE_LIBCXX 1
#else
#define HYGIENE_LIBCXX 0
#endif

namespace {

// AddressSanitizer reports a double free itself, before the allocator could abort.
bool const allocator_is_glibcs = !QUARV_TEST_ASAN;

using quarv_test::child_env;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::expect_status;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

struct hygiene_case {
  char const* name;  // the test's name for it
  char const* what;
  std::vector<std::string> args;
  std::string out;
  bool under_valgrind;  // races need many rounds, which memcheck makes too slow
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(hygiene_case const& c, std::ostream* os) { *os << c.what; }

hygiene_case const cases[] = {
    {"pthread_exit_on",
     "pthread_exit inside a trapping call",
     {"pthread_exit", "on"},
     "thread ended\n",
     true},
    {"pthread_exit_off",
     "pthread_exit inside a call without trapping",
     {"pthread_exit", "off"},
     "thread ended\n",
     true},
    {"pthread_cancel",
     "pthread_cancel inside a call",
     {"pthread_cancel"},
     "thread ended, cancelled\n",
     true},
    {"fork",
     "fork beside a thread making trapped calls",
     {"fork"},
     "children: 100, hung: 0, failed: 0\n",
     false},
    {"stray_ignored",
     "an ignored SIGTRAP on a thread without a trap",
     {"stray_ignored"},
     "reported 20000 of 20000\n",
     false},
    {"stray_recovering",
     "a recovering SIGSEGV handler on a thread without a trap",
     {"stray_recovering"},
     "reported 20000 of 20000, the other thread recovered by itself: yes\n",
     false},
    {"first_install",
     "a signal racing the first installations, on that thread and another",
     {"first_install"},
     "survived 20000 first installations; the program's handler ran on both threads\n",
     false},
    // Memcheck keeps memory of its own for each thread.
    {"threads_unmapped",
     "300 threads that each trapped once and ended",
     {"threads_unmapped"},
     "300 threads trapped once each; the address space is as before\n",
     false},
};

// Why this build cannot run the case, or null.
char const* cannot_run(hygiene_case const& c) {
  // The sanitizer's own runtime is not safe across fork in a threaded process: now and then a
  // child waits forever on one of its locks.
  if (c.args[0] == "fork" && QUARV_TEST_ASAN)
    return "AddressSanitizer's runtime is not safe across fork in a threaded process";
  if (c.args[0] == "threads_unmapped" && QUARV_TEST_SANITIZED)
    return "the sanitizer maps memory of its own for each thread";
  // With libc++, Debian's runtime unwinds with LLVM's unwinder while glibc's pthread_exit and
  // pthread_cancel unwind with libgcc's: a thread that ends through any frame with a destructor
  // crashes even without the monitor. And the unwinder's own lock, copied held into a child of
  // fork now and then, stops the child's first throw.
  if (HYGIENE_LIBCXX &&
      (c.args[0] == "pthread_exit" || c.args[0] == "pthread_cancel" || c.args[0] == "fork"))
    return "libc++'s unwinder cannot follow glibc's forced unwinding, nor fork here";
  return nullptr;
}

class TrapHygieneCase : public ::testing::TestWithParam<hygiene_case> {};

TEST_P(TrapHygieneCase, EndsAsWithoutTheMonitor) {
  hygiene_case const& c = GetParam();
  if (char const* why = cannot_run(c)) GTEST_SKIP() << why;
  run_options o;
  o.args = c.args;
  o.env = child_env();
  o.timeout_seconds = 90;
  o.under_valgrind = c.under_valgrind;
  run_result const r = run_fixture("trap_hygiene", o);
  expect_status(r, exits(0));
  EXPECT_EQ(r.out, c.out) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(, TrapHygieneCase, ::testing::ValuesIn(cases),
                         [](::testing::TestParamInfo<hygiene_case> const& info) {
                           return std::string(info.param.name);
                         });

// glibc's abort from inside its allocator leaves an arena locked for good: nothing may allocate
// again, so the process ends with the report, written without allocating, and exit 200. The
// abort's own message comes first on standard error; with several threads several may print one.
TEST(TrapHygiene, AFaultInsideTheAllocatorEndsTheProcessWithTheReport) {
  if (!allocator_is_glibcs) GTEST_SKIP() << "the sanitizer's allocator reports the double free";
  struct allocator_case {
    char const* name;
    char const* program;
    std::vector<std::string> args;
  };
  allocator_case const cases[] = {
      {"execute", "trap_hygiene", {"free_abort"}},
      {"execute on 8 threads at once", "trap_hygiene", {"free_abort", "8"}},
      {"the library's main", "trap_hygiene_main", {"free_abort"}},
  };
  std::string const report =
      "\n**** exception(210): signal: SIGABRT (application abort requested)\n";
  std::string const errors = "******** errors detected; see standard output for details ********\n";
  for (allocator_case const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      run_options o;
      o.args = c.args;
      o.env = child_env();
      o.timeout_seconds = 30;
      o.under_valgrind = false;  // memcheck's own allocator takes no such lock
      run_result const r = run_fixture(c.program, o);
      expect_status(r, exits(200));
      EXPECT_EQ(r.out, report) << r.describe();
      // glibc's own words for what it found ("double free or corruption", "free(): invalid
      // size", as the platform's allocator sees it) come first.
      ASSERT_GT(r.err.size(), errors.size()) << r.describe();
      EXPECT_EQ(r.err.substr(r.err.size() - errors.size()), errors) << r.describe();
    }
  }
}

TEST(TrapHygiene, CppMainMayEndTheMainThreadWithPthreadExit) {
  if (HYGIENE_LIBCXX) GTEST_SKIP() << "libc++'s unwinder cannot follow glibc's forced unwinding";
  run_options o;
  o.args = {"thread_exit"};
  o.env = child_env({"QUARV_VESKAL_CONFIRM=no"});
  o.timeout_seconds = 30;
  expect_ending(run_fixture("trap_hygiene_main", o), exits(0, "the other thread finished\n"));
}

}  // namespace
