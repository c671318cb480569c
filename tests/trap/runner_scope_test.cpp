// SPDX-License-Identifier: MIT
// The runner scope: while one lives, the monitor's actions stay installed between calls, every
// outcome of a call is reported as without it, and the program's actions come back when the last
// scope ends. A signal on a thread without a trap still reaches the program's own handler.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv_test::write_through_null;

// The fixture's loops and its saved array use the literal 6, so a signal added here needs those
// changed too.
int const all_six[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGALRM};

std::atomic<int> g_marker_runs(0);
extern "C" void marker_handler(int) { g_marker_runs.fetch_add(1); }

// Passing a null new action makes sigaction a pure query. SA_SIGINFO is tested first because
// sa_handler and sa_sigaction may share storage, so sa_handler is meaningful only when that flag
// is clear.
bool marker_in_force(int sig) {
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == &marker_handler;
}

// The code of the report, or -1 - the result when the call returned.
int outcome(std::function<int()> const& f, int timeout = 0) {
  execution_monitor monitor;
  try {
    // A result of zero or more lands at -1 or below, so it cannot be mistaken for a positive
    // report code: 7 becomes -8, while a null write gives 225.
    return -1 - monitor.execute(f, true, timeout);
  } catch (execution_exception const& e) {
    return static_cast<int>(e.code());
  }
}

class RunnerScope : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < 6; ++i) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = marker_handler;
      sigemptyset(&sa.sa_mask);
      // The previous action is saved by the same call that installs the marker, at the index
      // TearDown reads it back from.
      sigaction(all_six[i], &sa, &m_saved[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < 6; ++i) sigaction(all_six[i], &m_saved[i], nullptr);
  }

 private:
  struct sigaction m_saved[6];
};

TEST_F(RunnerScope, KeepsTheActionsInstalledUntilTheLastScopeEnds) {
  {
    execution_monitor::runner_scope outer;
    for (int sig : all_six) EXPECT_FALSE(marker_in_force(sig)) << strsignal(sig);
    {
      // Nested on purpose: the end of this scope must not bring the marker back while the outer
      // one lives, which the checks after this block confirm.
      execution_monitor::runner_scope inner;
      EXPECT_EQ(outcome(write_through_null), 225);
    }
    EXPECT_EQ(outcome([] { return 0; }), -1);
    for (int sig : all_six) EXPECT_FALSE(marker_in_force(sig)) << "between calls";
  }
  for (int sig : all_six) EXPECT_TRUE(marker_in_force(sig)) << strsignal(sig);
}

TEST_F(RunnerScope, EveryOutcomeIsReportedAsWithoutIt) {
  struct scope_case {
    char const* name;
    std::function<int()> f;
    int timeout;
    int expected;
  } const cases[] = {
      {"return", [] { return 7; }, 0, -8},
      {"throw", []() -> int { throw std::runtime_error("x"); }, 0, 205},
      {"null write", write_through_null, 0, 225},
      {"abort",
       [] {
         std::abort();
         return 0;
       },
       0, 210},
      {"raise(SIGTRAP)", [] { return raise(SIGTRAP); }, 0, 210},
      {"time limit",
       [] {
         // pause() returns whenever a handler returns, so the loop ensures that only the
         // one-second limit can end this call.
         for (;;) pause();
         return 0;
       },
       1, 215},
      {"a fault in an inner call, then one in the outer",
       [] {
         // The inner call has its own monitor and has ended by the time the second fault happens,
         // so that fault must be reported by the outer call.
         EXPECT_EQ(outcome(write_through_null), 225);
         return write_through_null();
       },
       0, 225},
  };
  execution_monitor::runner_scope scope;
  for (scope_case const& c : cases) {
    // Twice: the jump must leave the signal unblocked.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      EXPECT_EQ(outcome(c.f, c.timeout), c.expected);
    }
  }
}

TEST_F(RunnerScope, AFaultLeavesTheThreadsSignalMaskAsItWas) {
  execution_monitor::runner_scope scope;
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked before the call so that a mask merely emptied by the report would show up
  // as a difference.
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  EXPECT_EQ(outcome(write_through_null), 225);
  // One call both puts the original mask back and hands over the mask the fault left, which is
  // what the two checks read.
  pthread_sigmask(SIG_SETMASK, &before, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGSEGV), 0);
}

TEST_F(RunnerScope, ASignalOnAThreadWithoutATrapReachesTheProgramsHandler) {
  execution_monitor::runner_scope scope;
  g_marker_runs = 0;
  // raise() signals the calling thread and returns after the handler has run, so the count is
  // settled once the thread is joined.
  std::thread([] { raise(SIGTRAP); }).join();
  EXPECT_EQ(g_marker_runs.load(), 1);
  EXPECT_EQ(outcome([] { return raise(SIGTRAP); }), 210) << "the scope's action must be in force";
}

TEST_F(RunnerScope, ThreadsMakeTheirCallsAtOnce) {
  execution_monitor::runner_scope scope;
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // Adding t puts the threads out of step: at i = 0 threads 0 to 3 take kinds 0, 1, 2 and 0,
        // so returns, faults and throws can overlap.
        int const kind = (i + t) % 3;
        int const got = kind == 0   ? outcome([i] { return i; })
                        : kind == 1 ? outcome(write_through_null)
                                    : outcome([]() -> int { throw 1; });
        // With t = 0 and i = 3 the kind is 0, the callback returns 3 and the expected outcome is
        // -4.
        int const want = kind == 0 ? -1 - i : kind == 1 ? 225 : 205;
        if (got != want) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
