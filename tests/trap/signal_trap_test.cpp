// SPDX-License-Identifier: MIT
// The signal trap: which signal becomes which report, what the trap leaves behind on every way
// out (actions, alarm, trap stack), and nesting. The suite also runs whole in one process, twice,
// with the program's actions changed between its tests: what one call leaves must not decide what
// the next one restores or hands on.
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/test/detail/trap.hpp>

#include "faults.hpp"

namespace {

using quarv_test::arithmetic_fault;
using quarv_test::call_abort;
using quarv_test::write_through_null;

using quarv::execution_exception;
using quarv::detail::execution_monitor_access;
using quarv::detail::unix_signal_exception;

int const all_six[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGALRM};

int spin_forever() {
  for (;;) pause();
}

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
    return e;
  }
  ADD_FAILURE() << "no signal was trapped";
  return unix_signal_exception(execution_exception::no_error, "");
}

std::string text(quarv::unit_test::const_string s) { return std::string(s.begin(), s.size()); }

TEST(SignalTrap, EachTrappedSignalGivesItsCodeAndMessageEveryTime) {
  signal_case const cases[] = {
      {"null write", write_through_null, 0, execution_exception::system_fatal_error,
       "signal: memory access violation"},
      {"bus error",
       [] {
         // A mapping whose file was cut short: the page exists, its backing does not.
         char name[] = "/tmp/quarv-sigbus-XXXXXX";
         int const fd = mkstemp(name);
         unlink(name);
         std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
         if (fd < 0 || ftruncate(fd, static_cast<off_t>(page)) != 0) return -1;
         void* const mem = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
         int const cut = ftruncate(fd, 0);
         close(fd);
         if (mem == MAP_FAILED || cut != 0) return -1;
         return static_cast<int>(*static_cast<volatile char*>(mem));
       },
       0, execution_exception::system_fatal_error, "signal: memory access violation"},
      {"arithmetic fault", arithmetic_fault, 0, execution_exception::system_error,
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
      EXPECT_EQ(*e.error_message().end(), '\0');
      EXPECT_EQ(execution_monitor_access::active(), nullptr);
    }
  }
}

// Actions of the program's own (two sets, which the program alternates between tests) and of a
// callback's own, each recognisable apart from the others and per signal, so that a restore to
// anything but what was there before shows. Each handler notes that it ran.
volatile sig_atomic_t g_reached[NSIG];  // per signal: the id of the handler that ran last
extern "C" void program_handler(int sig) { g_reached[sig] = 1; }
extern "C" void other_program_handler(int sig) { g_reached[sig] = 2; }
extern "C" void callback_handler(int sig) { g_reached[sig] = 3; }

struct own_actions {
  void (*handler)(int);
  int id;  // what the handler notes
  int flags;
  int blocked;  // in the mask of all six, with SIGRTMIN + the signal's index
};
own_actions const program_actions[2] = {{program_handler, 1, SA_RESTART, SIGUSR1},
                                        {other_program_handler, 2, 0, SIGWINCH}};
own_actions const callback_actions = {callback_handler, 3, SA_NODEFER, SIGUSR2};

struct sigaction own_action(own_actions const& own, std::size_t i) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = own.handler;
  sa.sa_flags = own.flags;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, own.blocked);
  sigaddset(&sa.sa_mask, SIGRTMIN + static_cast<int>(i));
  return sa;
}

void install(own_actions const& own, struct sigaction (&found)[6]) {
  for (std::size_t i = 0; i < 6; ++i) {
    struct sigaction const sa = own_action(own, i);
    sigaction(all_six[i], &sa, &found[i]);
  }
}

void put_back(struct sigaction const (&found)[6]) {
  for (std::size_t i = 0; i < 6; ++i) sigaction(all_six[i], &found[i], nullptr);
}

// The action the monitor must have in force for a trapped signal, and nothing else: the details
// and context of the signal, the alternate stack for a stack overflow; it stays installed after a
// delivery, blocks the signal while it runs and blocks nothing more. It restarts nothing, but for
// SIGALRM when the action it hands the program's SIGALRM to (`own`'s) restarts: the program's
// own SIGALRM keeps that meaning.
struct sigaction monitors_action(int sig, own_actions const& own) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = execution_monitor_access::monitor_action().sa_sigaction;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | (sig == SIGALRM ? own.flags & SA_RESTART : 0);
  sigemptyset(&sa.sa_mask);
  return sa;
}

// On some Linux platforms (x86) the C library adds SA_RESTORER, which <signal.h> does not name, to
// every action it installs, pointing the kernel at its own return code, and the flag is read back
// with the rest: it is no choice of the monitor's, so it is left out of the comparison.
#if defined(SA_RESTORER)
int const added_by_c_library = SA_RESTORER;
#elif defined(__linux__) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__))
int const added_by_c_library = 0x04000000;
#else
int const added_by_c_library = 0;
#endif

// An action as text: whose handler, the flags and every blocked signal, for exact comparison.
std::string describe(struct sigaction const& sa) {
  std::string s;
  bool const info = (sa.sa_flags & SA_SIGINFO) != 0;
  if (info && execution_monitor_access::is_monitor_action(sa))
    s = "the monitor's handler";
  else if (!info && sa.sa_handler == &program_handler)
    s = "the program's handler";
  else if (!info && sa.sa_handler == &other_program_handler)
    s = "the program's other handler";
  else if (!info && sa.sa_handler == &callback_handler)
    s = "the callback's handler";
  else if (!info && sa.sa_handler == SIG_DFL)
    s = "SIG_DFL";
  else
    s = "another handler";
  char flags[32];
  std::snprintf(flags, sizeof flags, ", flags %#x, mask {", sa.sa_flags & ~added_by_c_library);
  s += flags;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&sa.sa_mask, sig) == 1) s += " " + std::to_string(sig);
  return s + " }";
}

// Checks the action in force for each of the six: the monitor's exact action where the trap
// installed it, otherwise the one `own` set.
void expect_actions(own_actions const& own, bool faults_installed, bool alarm_installed) {
  for (std::size_t i = 0; i < 6; ++i) {
    bool const installed = all_six[i] == SIGALRM ? alarm_installed : faults_installed;
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    sigaction(all_six[i], nullptr, &now);
    EXPECT_EQ(describe(now),
              describe(installed ? monitors_action(all_six[i], own) : own_action(own, i)))
        << strsignal(all_six[i]);
  }
}

// Milliseconds left on the program's own alarm, read without disturbing it; 0 when none.
long alarm_left_ms() {
  itimerval left;
  getitimer(ITIMER_REAL, &left);
  return static_cast<long>(left.it_value.tv_sec) * 1000 + left.it_value.tv_usec / 1000;
}

// What a call did, as text: its result, the callback's own exception or a trapped signal's report.
std::string outcome_of(std::function<int()> const& call) {
  try {
    return "returned " + std::to_string(call());
  } catch (int thrown) {
    return "threw " + std::to_string(thrown);
  } catch (unix_signal_exception const& e) {
    return "reported " + std::to_string(e.error_code()) + " " + text(e.error_message());
  }
}

struct way_out {
  char const* name;
  std::function<int()> callback;
  std::vector<bool> catch_system_errors;  // run with each of these
  std::vector<int> timeouts;              // and each of these
  std::string outcome;
};

// What is in force for the five faults and for SIGALRM where a call stands: the monitor's action
// (installed by this call or by one live around it) or the program's own.
struct in_force {
  bool faults;
  bool alarm;
};

// Runs w once under a trap of its own, from wherever the caller stands, with `own`'s actions as
// the program's. Checks what is in force during the call, its outcome, and that it leaves the
// actions and the trap stack as it found them (`around`: the installation of the calls around it).
void expect_way_out(way_out const& w, bool catch_system_errors, int timeout, own_actions const& own,
                    in_force around = {false, false}) {
  quarv::detail::signal_handler const* const below = execution_monitor_access::active();
  quarv::detail::signal_handler const* inside = nullptr;
  std::function<int()> const probe = [&] {
    inside = execution_monitor_access::active();
    expect_actions(own, catch_system_errors || around.faults, timeout > 0 || around.alarm);
    if (below == nullptr) {
      // On a thread without a trap each of the six reaches the program's action in force now,
      // handed on by the monitor's where that is installed.
      std::thread([] {
        for (int sig : all_six) {
          g_reached[sig] = 0;
          raise(sig);
        }
      }).join();
      for (int sig : all_six)
        EXPECT_EQ(g_reached[sig], own.id) << strsignal(sig) << " on a thread without a trap";
    }
    return w.callback();
  };
  EXPECT_EQ(outcome_of([&] {
              return execution_monitor_access::catch_signals(probe, catch_system_errors, timeout);
            }),
            w.outcome);
  EXPECT_NE(inside, nullptr) << "the call ran without a trap of its own";
  EXPECT_NE(inside, below) << "the call ran without a trap of its own";
  EXPECT_EQ(execution_monitor_access::active(), below) << "the trap must pop itself";
  expect_actions(own, around.faults, around.alarm);
}

// Every way out of a call, with every kind of time limit and with and without the program's own
// alarm pending, from top level or from inside an outer trapping call, whose installation the
// inner call shares: what the call found is what it leaves.
void expect_every_way_out(bool nested, own_actions const& program) {
  std::string const memory = "reported 225 signal: memory access violation";
  std::string const aborted = "reported 210 signal: SIGABRT (application abort requested)";
  std::string const expired = "reported 215 signal: SIGALRM (timeout while executing function)";
  way_out const ways[] = {
      {"return", [] { return 7; }, {true, false}, {-1, 0, 5}, "returned 7"},
      {"throw", []() -> int { throw 42; }, {true, false}, {-1, 0, 5}, "threw 42"},
      {"fault", write_through_null, {true}, {-1, 0, 5}, memory},
      {"abort", call_abort, {true}, {-1, 0, 5}, aborted},
      {"time limit", spin_forever, {true}, {1}, expired},
  };
  for (way_out const& w : ways)
    for (bool const catch_system_errors : w.catch_system_errors)
      for (int const timeout : w.timeouts)
        for (bool const alarm_pending : {false, true}) {
          SCOPED_TRACE(std::string(w.name) + ", trapping " + (catch_system_errors ? "on" : "off") +
                       ", timeout " + std::to_string(timeout) +
                       (alarm_pending ? ", the program's alarm pending" : ""));
          if (alarm_pending) alarm(100);
          if (!nested) {
            expect_way_out(w, catch_system_errors, timeout, program);
          } else {
            // The outer trap has a time limit too, so the inner one runs below its deadline.
            std::function<int()> const outer = [&] {
              expect_actions(program, true, true);
              expect_way_out(w, catch_system_errors, timeout, program, {true, true});
              return write_through_null();  // the outer trap must still be there to take it
            };
            EXPECT_EQ(outcome_of(
                          [&] { return execution_monitor_access::catch_signals(outer, true, 30); }),
                      memory);
            EXPECT_EQ(execution_monitor_access::active(), nullptr);
            expect_actions(program, false, false);
          }
          // The program's own alarm is never the monitor's to touch, whatever the limit.
          long const left = alarm_left_ms();
          if (alarm_pending) {
            EXPECT_GT(left, 90 * 1000);
            EXPECT_LE(left, 100 * 1000);
          } else {
            EXPECT_EQ(left, 0);
          }
          alarm(0);
        }
}

// Each test in a process installs the other set of the program's actions than the one before it.
class SignalTrapRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned tests_so_far = 0;
    m_program = &program_actions[tests_so_far++ % 2];
    install(*m_program, m_saved);
  }
  void TearDown() override {
    put_back(m_saved);
    alarm(0);
  }

  own_actions const* m_program = nullptr;

 private:
  struct sigaction m_saved[6];
};

TEST_F(SignalTrapRestore, EveryWayOutAtTopLevelLeavesActionsAlarmAndTrapStackAsFound) {
  expect_every_way_out(false, *m_program);
}

TEST_F(SignalTrapRestore, EveryWayOutOfAnInnerTrapLeavesTheOuterInstallationAsFound) {
  expect_every_way_out(true, *m_program);
}

// The rule for a program that changes the six actions while a call is live, in its callback or on
// another thread: calls share one installation and do not put the monitor's back, so the
// program's change is in force for every call from then on, and when the last live call ends the
// actions from before the first come back.
TEST_F(SignalTrapRestore, AChangeWhileACallIsLiveLastsUntilTheLastCallEnds) {
  struct changer_case {
    char const* name;
    bool other_thread;
  } const cases[] = {{"the callback of the live call", false}, {"another thread", true}};
  for (changer_case const& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction found[6];
    auto const change_and_call = [&] {
      install(callback_actions, found);
      EXPECT_EQ(outcome_of([] {
                  return execution_monitor_access::catch_signals(
                      [] {
                        expect_actions(callback_actions, false, false);  // the program's change
                        return 7;
                      },
                      true, 5);
                }),
                "returned 7");
      expect_actions(callback_actions, false, false);
    };
    if (!c.other_thread) {
      EXPECT_EQ(outcome_of([&] {
                  return execution_monitor_access::catch_signals(
                      [&] {
                        change_and_call();
                        return 3;
                      },
                      true, 30);
                }),
                "returned 3");
    } else {
      std::atomic<bool> live(false);
      std::atomic<bool> done(false);
      std::thread other([&] {
        execution_monitor_access::catch_signals(
            [&] {
              live = true;
              while (!done) std::this_thread::yield();
              return 0;
            },
            true, 30);
      });
      while (!live) std::this_thread::yield();
      change_and_call();
      expect_actions(callback_actions, false, false);  // the other call is still live
      done = true;
      other.join();
    }
    expect_actions(*m_program, false, false);
  }
}

TEST(SignalTrap, AFaultInAnInnerTrapWithSwitchesOffReachesTheInnerJumpPoint) {
  quarv::detail::signal_handler const* outer = nullptr;
  bool inner_reported = false;
  int const result = execution_monitor_access::catch_signals(
      [&] {
        outer = execution_monitor_access::active();
        try {
          execution_monitor_access::catch_signals(write_through_null, false, 0);
        } catch (unix_signal_exception const& e) {
          inner_reported = e.error_code() == execution_exception::system_fatal_error;
        }
        EXPECT_EQ(execution_monitor_access::active(), outer) << "the inner trap must pop itself";
        // The outer trap is still armed and serves a fault of its own.
        unix_signal_exception const again = trapped(write_through_null);
        EXPECT_EQ(again.error_code(), execution_exception::system_fatal_error);
        return 5;
      },
      true, 0);
  EXPECT_TRUE(inner_reported);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(execution_monitor_access::active(), nullptr);
}

TEST(SignalTrap, ResultAndExceptionsOfTheCallbackPassUnchanged) {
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
