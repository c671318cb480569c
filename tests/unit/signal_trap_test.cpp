// SPDX-License-Identifier: MIT
// The signal trap: which signal becomes which report, what the trap leaves behind on every way
// out (actions, alarm, trap stack), and nesting.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <quarv/test/impl/execution_monitor.ipp>

#include "faults.hpp"

namespace quarv {
namespace detail {

// The tests' way to the private trap; the library itself never defines this class.
class execution_monitor_access {
 public:
  // Builds a fresh monitor for each call, so no monitor state carries over from one call to the
  // next. Whatever leaves the trap, the callback's own exception or a unix_signal_exception, goes
  // straight on to the test. f must return int, since it is wrapped in a callback0<int>.
  static int catch_signals(std::function<int()> f, bool catch_system_errors, int timeout) {
    execution_monitor monitor;
    return monitor.catch_signals(unit_test::callback0<int>(f), catch_system_errors, timeout);
  }
  // The top of the trap stack, null when no trap is live. The tests only compare this pointer:
  // once its call has ended it may no longer be dereferenced.
  static signal_handler const* active() { return signal_handler::s_active_handler; }
};

}  // namespace detail
}  // namespace quarv

namespace {

using quarv_test::divide_by_zero;
using quarv_test::write_through_null;

using quarv::execution_exception;
using quarv::detail::execution_monitor_access;
using quarv::detail::unix_signal_exception;

// The order matters: a signal's index here is also its slot in m_saved and the number kept in its
// marker flags.
int const all_six[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGALRM};

// pause() returns whenever a handler returns, hence the loop. Only a jump out of the handler ends
// this call, so it needs a time limit.
int spin_forever() {
  for (;;) pause();
}

// One row: what provokes the signal, the time limit in seconds (0 for none), and the code and text
// the report must carry.
struct signal_case {
  char const* name;
  std::function<int()> provoke;
  int timeout;
  execution_exception::error_code code;
  char const* message;
};

// Runs f under the trap and returns the report it produced; fails the test if there was none.
unix_signal_exception trapped(std::function<int()> const& f, bool catch_system_errors = true,
                              int timeout = 0) {
  try {
    execution_monitor_access::catch_signals(f, catch_system_errors, timeout);
  } catch (unix_signal_exception const& e) {
    // Returns a copy, so the report outlives the exception object, which is destroyed when the
    // catch block ends.
    return e;
  }
  // ADD_FAILURE does not leave the function, so a placeholder report follows. Its no_error code
  // then fails the caller's own comparisons as well.
  ADD_FAILURE() << "no signal was trapped";
  return unix_signal_exception(execution_exception::no_error, "");
}

// Copies by size rather than up to a NUL, so a string_const with a wrong length shows up in the
// comparison.
std::string text(quarv::unit_test::const_string s) { return std::string(s.begin(), s.size()); }

TEST(SignalTrap, EachTrappedSignalGivesItsCodeAndMessageEveryTime) {
  signal_case const cases[] = {
      {"null write", write_through_null, 0, execution_exception::system_fatal_error,
       "signal: memory access violation"},
      {"bus error",
       [] {
         // A mapping whose file was cut short: the page exists, its backing does not.
         char name[] = "/tmp/quarv-sigbus-XXXXXX";
         // mkstemp writes the final name into its argument, which is why name is a writable array
         // and not a pointer to a literal.
         int const fd = mkstemp(name);
         // The open descriptor keeps the file alive without its name, so nothing stays in /tmp
         // however the callback ends.
         unlink(name);
         std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
         if (fd < 0 || ftruncate(fd, static_cast<off_t>(page)) != 0) return -1;
         void* const mem = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
         // The cut comes after mmap: the mapping was made while the file was one page long, and
         // now no byte of the file lies behind it. Closing fd next does not undo the mapping.
         int const cut = ftruncate(fd, 0);
         close(fd);
         if (mem == MAP_FAILED || cut != 0) return -1;
         // The volatile read cannot be optimised away, and it is what raises SIGBUS. A setup
         // failure returns -1 instead, which trapped() turns into a test failure.
         return static_cast<int>(*static_cast<volatile char*>(mem));
       },
       0, execution_exception::system_fatal_error, "signal: memory access violation"},
      {"divide by zero", divide_by_zero, 0, execution_exception::system_error,
       "signal: SIGFPE (arithmetic exception)"},
      {"trap", [] { return raise(SIGTRAP); }, 0, execution_exception::system_error,
       "signal: SIGTRAP (perhaps integer divide by zero)"},
      {"abort",
       [] {
         std::abort();
         return 0;
       },
       0, execution_exception::system_error, "signal: SIGABRT (application abort requested)"},
      {"timeout", spin_forever, 1, execution_exception::timeout_error,
       "signal: SIGALRM (timeout while executing function)"},
  };
  for (signal_case const& c : cases) {
    // Twice in a row: the jump must have restored the signal mask, or the second one kills us.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      unix_signal_exception const e = trapped(c.provoke, true, c.timeout);
      EXPECT_EQ(e.error_code(), c.code);
      EXPECT_EQ(text(e.error_message()), c.message);
      // The message covers the whole literal and ends at its NUL.
      EXPECT_EQ(e.error_message().size(), std::strlen(c.message));
      // Reads one past the last character, which is valid only because the message views a
      // NUL-terminated literal.
      EXPECT_EQ(*e.error_message().end(), '\0');
      EXPECT_EQ(execution_monitor_access::active(), nullptr);
    }
  }
}

// Recognisable actions, one per signal, so that a restore to anything else shows.
extern "C" void marker_handler(int) {}

// Puts a marker action on all six signals before each test and the earlier actions back
// afterwards, so a test can tell an exact restore from a reset to the default.
class SignalTrapRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < 6; ++i) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = marker_handler;
      // The indices 0 to 5 fit in the low three flag bits. SIGSEGV, at index 2, gets SA_RESTART |
      // 2, so restoring it with the action of SIGBUS, index 3, would be noticed.
      sa.sa_flags = SA_RESTART | static_cast<int>(i);  // i keeps the six apart
      sigemptyset(&sa.sa_mask);
      sigaddset(&sa.sa_mask, SIGUSR1);
      sigaction(all_six[i], &sa, &m_saved[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < 6; ++i) sigaction(all_six[i], &m_saved[i], nullptr);
    // Cancels an alarm that a test left pending, which would otherwise go off during a later one.
    alarm(0);
  }
  static void expect_markers_in_force() {
    for (std::size_t i = 0; i < 6; ++i) {
      struct sigaction now;
      sigaction(all_six[i], nullptr, &now);
      SCOPED_TRACE(strsignal(all_six[i]));
      EXPECT_EQ(now.sa_handler, &marker_handler);
      // The mask 7 keeps just the three index bits and SA_RESTART, so other flags the system may
      // report do not matter.
      EXPECT_EQ(now.sa_flags & (SA_RESTART | 7), SA_RESTART | static_cast<int>(i));
      EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1);
    }
  }
  // A static function taking a signal number and returning its handler. The null new action makes
  // sigaction a pure query.
  static void (*action_now(int sig))(int) {
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
  }

 private:
  struct sigaction m_saved[6];
};

struct way_out {
  char const* name;
  std::function<int()> callback;
  bool catch_system_errors;
  int timeout;
};

TEST_F(SignalTrapRestore, AllSixActionsAreBackOnEveryWayOut) {
  way_out const ways[] = {
      {"return", [] { return 7; }, true, 5},
      {"throw", []() -> int { throw 42; }, true, 5},
      {"fault", write_through_null, true, 5},
      {"abort",
       [] {
         std::abort();
         return 0;
       },
       true, 5},
      {"timeout", spin_forever, true, 1},
      {"return, trapping off", [] { return 7; }, false, 0},
      {"throw, trapping off", []() -> int { throw 42; }, false, 0},
  };
  for (way_out const& w : ways) {
    SCOPED_TRACE(w.name);
    try {
      // When the callback throws or faults, control leaves before the comparison, so 7 is checked
      // only for the ways that return.
      EXPECT_EQ(
          execution_monitor_access::catch_signals(w.callback, w.catch_system_errors, w.timeout), 7);
    } catch (int thrown) {
      EXPECT_EQ(thrown, 42);  // the callback's own exception, unchanged
    } catch (unix_signal_exception const&) {
    }
    expect_markers_in_force();
    EXPECT_EQ(execution_monitor_access::active(), nullptr);
    // alarm(0) returns the seconds left, 0 if none, and also cancels, so one way out cannot
    // disturb the next.
    EXPECT_EQ(alarm(0), 0u) << "no alarm may stay pending after a call with a time limit";
  }
}

TEST_F(SignalTrapRestore, TrappingOffInstallsNothingYetStillPushesTheTrap) {
  quarv::detail::signal_handler const* inside = nullptr;
  int const result = execution_monitor_access::catch_signals(
      [&] {
        inside = execution_monitor_access::active();
        // Checked from inside the call, because afterwards a restored action would look the same
        // as one never replaced.
        for (int sig : all_six) EXPECT_EQ(action_now(sig), &marker_handler);
        return 7;
      },
      false, 0);
  EXPECT_EQ(result, 7);
  EXPECT_NE(inside, nullptr);
  EXPECT_EQ(execution_monitor_access::active(), nullptr);
}

TEST_F(SignalTrapRestore, WithoutATimeLimitAPendingAlarmIsLeftAlone) {
  alarm(100);
  execution_monitor_access::catch_signals(
      [] {
        EXPECT_EQ(action_now(SIGALRM), &marker_handler) << "SIGALRM must not be installed";
        return 0;
      },
      true, 0);
  unsigned const left = alarm(0);
  // The range allows for a slow run while excluding the failures: a cancelled alarm would give 0.
  EXPECT_GT(left, 90u);
  EXPECT_LE(left, 100u);
}

TEST_F(SignalTrapRestore, ATimeLimitLeavesTheProgramsOwnAlarmPending) {
  alarm(100);  // the program's own: a time limit uses a timer of its own and leaves this alone
  // The limit of 5 is far from 100, so an alarm replaced by the time limit would leave at most 5
  // and fail the lower bound.
  EXPECT_EQ(execution_monitor_access::catch_signals([] { return 3; }, true, 5), 3);
  unsigned const left = alarm(0);
  EXPECT_GT(left, 90u);
  EXPECT_LE(left, 100u);
  expect_markers_in_force();
}

TEST(SignalTrap, AFaultInAnInnerTrapWithSwitchesOffReachesTheInnerJumpPoint) {
  quarv::detail::signal_handler const* outer = nullptr;
  bool inner_reported = false;
  int const result = execution_monitor_access::catch_signals(
      [&] {
        outer = execution_monitor_access::active();
        try {
          // With its switches off the inner trap installs no actions, so the outer trap's are the
          // ones that catch this fault. The report must still come out of the inner call, the top
          // of the trap stack, and not unwind the outer one.
          execution_monitor_access::catch_signals(write_through_null, false, 0);
        } catch (unix_signal_exception const& e) {
          inner_reported = e.error_code() == execution_exception::system_fatal_error;
        }
        EXPECT_EQ(execution_monitor_access::active(), outer) << "the inner trap must pop itself";
        // The outer trap is still armed and serves a fault of its own.
        unix_signal_exception const again = trapped(write_through_null);
        EXPECT_EQ(again.error_code(), execution_exception::system_fatal_error);
        // Reaching this return shows that neither fault ended the outer callback, and 5 must come
        // back as the outer result.
        return 5;
      },
      true, 0);
  EXPECT_TRUE(inner_reported);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(execution_monitor_access::active(), nullptr);
}

TEST(SignalTrap, ResultAndExceptionsOfTheCallbackPassUnchanged) {
  // A type local to this test, which the library cannot know, so it can only arrive intact if the
  // trap lets foreign exceptions through.
  struct own_error {
    int value;
  };
  EXPECT_EQ(execution_monitor_access::catch_signals([] { return 7; }, true, 0), 7);
  EXPECT_EQ(execution_monitor_access::catch_signals([] { return -7; }, false, 0), -7);
  try {
    execution_monitor_access::catch_signals([]() -> int { throw own_error{11}; }, true, 0);
    ADD_FAILURE() << "the exception was swallowed";
  } catch (own_error const& e) {
    EXPECT_EQ(e.value, 11);
  }
  EXPECT_EQ(execution_monitor_access::active(), nullptr);
}

}  // namespace
