// SPDX-License-Identifier: MIT
// The signal trap's declarations: signal_handler (one trap, a scope object around one monitored
// call), the exception that carries a trapped signal out of it, and the small entry points through
// which the trap's own tests reach its inside. Internal: programs include execution_monitor.hpp.
#ifndef QUARV_TEST_DETAIL_TRAP_HPP
#define QUARV_TEST_DETAIL_TRAP_HPP

#include <setjmp.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include <quarv/test/detail/export.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>

#if defined(__GNUC__) || defined(__clang__)
// The handler reads thread-local state; with initial-exec the read is one load from the thread
// pointer, which is async-signal-safe, where the general model may call into the dynamic loader
// (and allocate there on a thread's first access). It must be on every definition the handler
// reads, not only on a declaration.
#define QUARV_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#else
#define QUARV_TLS_INITIAL_EXEC
#endif

namespace quarv {
namespace detail {

extern "C" void execution_monitor_signal_handler(int sig, siginfo_t* info, void* ctx);

class signal_handler;
typedef struct ::sigaction signal_action;
// The action sig had before the monitor's, as this thread sees it. Async-signal-safe.
signal_action const* earlier_action(int sig, signal_handler const* top);
// In a child of fork(): makes the holds of the forking thread the child's own.
void child_after_fork();

// One signal the trap takes: the table of them (signal_handler::s_signals) is the one list that
// installation, chaining, reports and fork all read. Plain data, constant-initialised.
struct trapped_signal {
  int number;                               // SIGSEGV, ...
  char const* name;                         // "SIGSEGV"
  execution_exception::error_code code;     // what its report carries
  char const* message;                      // the report's text, a literal
  std::size_t message_size;                 // its length
  struct sigaction signal_handler::*saved;  // where a trap keeps the action it replaced
};

// The C++ runtime's per-thread exception state (the Itanium ABI's __cxa_eh_globals): the stack of
// caught exceptions and the count of uncaught ones, as they stood when a trap armed.
struct eh_state {
  void* caught;
  unsigned int uncaught;
};

// One trap: the signal actions and time limit in force for one monitored call, and its jump
// point. Made as a local of run_trapped(); traps on one thread nest strictly.
class signal_handler {
 public:
  QUARV_EXPORT signal_handler(bool catch_system_errors, int timeout);  // installs, arms the limit
  struct nanoseconds {
    long long count;
  };
  signal_handler(bool catch_system_errors, nanoseconds timeout);  // the same, with any precision
  QUARV_EXPORT ~signal_handler();  // re-arms the outer limit, restores the actions, pops the trap

  QUARV_EXPORT static sigjmp_buf& jump_buffer();  // this thread's innermost jump point

  // The jump point is recorded: a trapped signal may jump to it from now until the trap ends.
  // Returns false when the call must not start: a time limit already expired (held while the
  // trap was unarmed), or could not be set; caught_signal() then tells which.
  QUARV_EXPORT bool arm();
  // The signal that jumped here, limit_unavailable, or 0.
  int caught_signal() const { return m_caught_signal; }
  static int const limit_unavailable = -1;  // the call's time limit could not be set
  // execute() was called from a signal handler that interrupted this thread's own installation
  // of the actions: the call cannot be made.
  static int const reentered = -2;
  void after_jump();  // puts the signal mask and the C++ runtime's state back as they were

  // The five faults in the order in which they are installed, then SIGALRM.
  static trapped_signal const s_signals[6];
  static int const fault_count = 5;

 private:
  signal_handler(signal_handler const&);
  signal_handler& operator=(signal_handler const&);

  friend void execution_monitor_signal_handler(int sig, siginfo_t* info, void* ctx);
  friend signal_action const* earlier_action(int sig, signal_handler const* top);
  friend void child_after_fork();
  friend class execution_monitor_access;
  friend struct trap_parts;  // what the implementation's parts reach of a trap

  void end();  // the teardown after the trap-stack check: limit, actions, stack, pop

  struct sigaction m_same_action_for_all_signals;
  struct sigaction m_old_SIGFPE_action;
  struct sigaction m_old_SIGTRAP_action;
  struct sigaction m_old_SIGSEGV_action;
  struct sigaction m_old_SIGBUS_action;
  struct sigaction m_old_SIGABRT_action;
  struct sigaction m_old_SIGALRM_action;
  sigjmp_buf m_sigjmp_buf;
  signal_handler* m_prev_handler;
  QUARV_EXPORT static thread_local signal_handler* s_active_handler  // this thread's top trap
      QUARV_TLS_INITIAL_EXEC;
  bool m_catch_system_errors;
  bool m_set_timeout;

  // Read by the handler, and fixed before the trap is pushed, so it never sees them change.
  bool m_traps_faults;   // this trap or one below it on the thread traps the five faults
  long long m_deadline;  // CLOCK_MONOTONIC ns at which the call times out; 0: no limit

  // Read by the handler, and set before the trap arms.
  std::uintptr_t m_body_sp;  // the stack pointer at the call of the body: where an unwind ends

  // Read by the handler, and set once the matching m_old_ fields hold what this trap replaced.
  volatile sig_atomic_t m_faults_installed;  // this trap installed the five fault actions itself
  volatile sig_atomic_t m_alarm_installed;   // the same for SIGALRM

  // The teardown's own; the handler reads none of them.
  bool m_holds_faults;            // it holds the five faults' installation, to give back
  bool m_holds_alarm;             // the same for SIGALRM's
  bool m_swapped_stack;           // it put the library's stack in place of the program's small one
  bool m_rearmed_timer;           // its limit is earlier than the one below, so it set the timer
  bool m_limit_unavailable;       // its limit could not be set: the call must not run
  unsigned m_unblocked;           // the trapped signals it unblocked for the call (table rows)
  unsigned m_ensured_below;       // those the traps below it on the thread had made sure of
  stack_t m_old_stack;            // the alternate stack it replaced
  eh_state m_eh;                  // the runtime's exception state when it armed
  volatile sig_atomic_t m_armed;  // the jump point may be used; read by the handler
  volatile sig_atomic_t m_caught_signal;  // written by the handler just before it jumps
};

// A trapped signal as catch_signals() throws it. The message views a literal. Exported, so that a
// handler outside the library (the trap's own tests) shares its type information.
class QUARV_EXPORT unix_signal_exception {
 public:
  unix_signal_exception(execution_exception::error_code ec, unit_test::const_string em)
      : m_error_code(ec), m_error_message(em) {}
  ~unix_signal_exception() {}

  execution_exception::error_code error_code() const { return m_error_code; }
  unit_test::const_string error_message() const { return m_error_message; }

 private:
  execution_exception::error_code m_error_code;
  unit_test::const_string m_error_message;
};

// The trap's inside, for the trap's own tests; the library defines these and calls none of them.
class execution_monitor_access {
 public:
  // catch_signals() on a monitor of its own: F's result, or unix_signal_exception.
  QUARV_EXPORT static int catch_signals(unit_test::callback0<int> const& F,
                                        bool catch_system_errors, int timeout);
  QUARV_EXPORT static signal_handler const* active();  // this thread's innermost trap, or null
  // Whether an action is the monitor's own, and that action (its handler is not exported).
  QUARV_EXPORT static bool is_monitor_action(struct sigaction const& action);
  QUARV_EXPORT static struct sigaction monitor_action();
  // The report of the translation, composed from two parts exactly as execute() composes one.
  QUARV_EXPORT static execution_exception report_error(execution_exception::error_code ec,
                                                       unit_test::const_string msg1,
                                                       unit_test::const_string msg2);
};

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_DETAIL_TRAP_HPP
