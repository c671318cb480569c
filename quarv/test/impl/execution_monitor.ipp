// SPDX-License-Identifier: MIT
// The execution monitor's implementation: the signal trap and the translation of every failure
// into an execution_exception. Compiled into the library by exactly one translation unit.
#ifndef QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
#define QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstddef>

#include <quarv/detail/assert.hpp>
#include <quarv/test/detail/workaround.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

//===------------------------------------------------------------------------------------------===//
// How the trap works, and what it does not do
//
// A monitored call runs inside run_trapped(), under one signal_handler: a trap. A trap passes
// through four states, and a trapped signal goes somewhere definite in each:
//
//   installed  pushed on this thread's trap stack, actions installed, jump point not yet
//              recorded. A fault goes to the earlier action (below); the monitor's own SIGALRM
//              is held and looked at again when the trap arms.
//   armed      sigsetjmp has recorded the jump point. A fault this trap (or one below it on the
//              same thread) traps, or an expired time limit of this thread, jumps there. A
//              SIGALRM that is not the monitor's (the program's own alarm) goes to the earlier
//              action.
//   jumped     the handler has disarmed the trap and jumped; what follows is teardown.
//   restored   teardown: disarmed, actions put back, popped, the time limit of the trap below
//              re-armed. Faults go to the earlier action; the monitor's SIGALRM is held for the
//              trap below, or dropped if no live limit is due.
//
// "The earlier action" is the action that was in force before the monitor's: what the innermost
// trap of this thread found, unless that was the monitor's own, else what the first trap in the
// process found. It is called directly, with the original siginfo_t and context, so the
// monitor's action stays in force for every other thread; SIG_IGN returns; only SIG_DFL is put
// back and the signal raised again with its original siginfo_t, and the process dies of it.
//
// The six actions belong to the process, so the live traps of all threads (and runner scopes)
// share one installation: the first one saves the originals and the last one puts them back,
// under one lock taken only for those two moments; traps that find others live install and
// restore what they found without excluding each other, which keeps nesting on one thread exact.
//
// Time limits are per thread: a POSIX timer on CLOCK_MONOTONIC delivers SIGALRM to the thread that
// set the limit and tells the handler its own signal from the program's alarm() by si_value. A
// thread's traps form a stack of deadlines in which an inner one never outlives an outer one.
//
// Async-signal-safe, and run in the handler: execution_monitor_signal_handler and what it calls
// (forward_to_earlier, on_limit_signal, capture_frames, in_c_library), which read thread-local
// state through the initial-exec model and flags that are volatile sig_atomic_t or lock-free
// atomics, and call only sigaction, pthread_sigmask, clock_gettime, timer_settime,
// rt_tgsigqueueinfo, the unwinder's walk and siglongjmp. Never run in the handler: everything else,
// which may take the lock, allocate or map memory.
//
// What this deliberately does not do:
//  - Frames abandoned by the jump are not unwound: destructors between the fault and the trap do
//    not run, and locks or counts held there stay held. A time limit is not acted on while the
//    interrupted code is working inside the C library (whose locks the report and the program
//    would need), for up to half a second; after that it jumps all the same. A thread that waits
//    in a system call there is not working, and times out at once.
//  - An exception in flight when the fault came (a fault in a destructor during unwinding) is
//    abandoned with its frames: the runtime's count is put right, its object leaks.
//  - Signals other than the six, and faults with trapping off, are left to the program.
//===------------------------------------------------------------------------------------------===//

#if defined(__GNUC__) || defined(__clang__)
// The handler reads thread-local state; with initial-exec the read is one load from the thread
// pointer, which is async-signal-safe, where the general model may call into the dynamic loader
// (and allocate there on a thread's first access). It must be on every definition the handler
// reads, not only on a declaration.
#define QUARV_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#define QUARV_HIDDEN __attribute__((visibility("hidden")))
#else
#define QUARV_TLS_INITIAL_EXEC
#define QUARV_HIDDEN
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARV_SANITIZED 1
#endif
#endif
#if !defined(QUARV_SANITIZED)
#define QUARV_SANITIZED 0
#endif

#if defined(__clang__) || defined(__GNUC__)
// For the code that runs inside the handler and leaves it by a jump: AddressSanitizer's fake
// stack frames, made there on the alternate stack, cannot follow that jump and are later
// mistaken for frames that returned.
#define QUARV_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define QUARV_NO_ASAN
#endif

namespace quarv {
namespace detail {

extern "C" QUARV_HIDDEN void execution_monitor_signal_handler(int sig, siginfo_t* info, void* ctx);

class signal_handler;
typedef struct ::sigaction signal_action;
// The action sig had before the monitor's, as this thread sees it. Async-signal-safe.
QUARV_HIDDEN signal_action const* earlier_action(int sig, signal_handler const* top);
// Makes a child of fork() trap like any single-threaded program.
QUARV_HIDDEN void child_after_fork();

// The C++ runtime's per-thread exception state (the Itanium ABI's __cxa_eh_globals): the stack of
// caught exceptions and the count of uncaught ones, as they stood when a trap armed.
struct eh_state {
  void* caught;
  unsigned int uncaught;
};

// One trap: the signal actions and time limit in force for one monitored call, and its jump
// point. Made only as a local of run_trapped(); traps on one thread nest strictly.
class signal_handler {
 public:
  QUARV_EXPORT signal_handler(bool catch_system_errors, int timeout);  // installs, arms the limit
  QUARV_EXPORT ~signal_handler();  // re-arms the outer limit, restores the actions, pops the trap

  QUARV_EXPORT static sigjmp_buf& jump_buffer();  // this thread's innermost jump point

  // The jump point is recorded: a trapped signal may jump to it from now until the trap ends.
  // Returns false when a time limit already expired (held while the trap was unarmed): the call
  // must not start, and counts as timed out.
  bool arm();
  bool saves_mask() const { return m_save_mask; }        // the jump point was made with the mask
  int caught_signal() const { return m_caught_signal; }  // the signal that jumped here, or 0
  void after_jump();  // puts the signal mask and the C++ runtime's state back as they were

 private:
  signal_handler(signal_handler const&);
  signal_handler& operator=(signal_handler const&);

  friend void execution_monitor_signal_handler(int sig, siginfo_t* info, void* ctx);
  friend signal_action const* earlier_action(int sig, signal_handler const* top);
  friend void child_after_fork();
  friend class execution_monitor_access;
  typedef struct sigaction action;
  static action signal_handler::*const s_old_fault_actions[5];  // m_old_ field of each fault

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
  bool m_save_mask;      // the jump point saves the mask (not inside a runner scope)
  long long m_deadline;  // CLOCK_MONOTONIC ns at which the call times out; 0: no limit

  // Read by the handler, and set once the matching m_old_ fields hold what this trap replaced.
  volatile sig_atomic_t m_faults_installed;  // this trap installed the five fault actions itself
  volatile sig_atomic_t m_alarm_installed;   // the same for SIGALRM

  // The teardown's own; the handler writes m_jump_mask and reads none of the others.
  bool m_faults_first;   // it installed them when no other trap had them
  bool m_alarm_first;    // the same for SIGALRM
  bool m_swapped_stack;  // it put the library's alternate stack in for the call
  bool m_rearmed_timer;  // its limit is earlier than the one below, so it set the timer
  stack_t m_old_stack;   // the alternate stack it replaced
  eh_state m_eh;         // the runtime's exception state when it armed
  sigset_t m_jump_mask;  // the interrupted code's mask, when the jump point does not save it
  volatile sig_atomic_t m_armed;          // the jump point may be used; read by the handler
  volatile sig_atomic_t m_caught_signal;  // written by the handler just before it jumps
};

// A trapped signal as catch_signals() throws it. The message views a literal.
class unix_signal_exception {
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

QUARV_TLS_INITIAL_EXEC thread_local signal_handler* signal_handler::s_active_handler = 0;

}  // namespace detail
}  // namespace quarv

// The parts, in reading order: each builds on the ones before it.
// clang-format off
#include <quarv/test/impl/trap_platform.ipp>   // the interrupted PC, thread ids, the C library
#include <quarv/test/impl/thread_block.ipp>    // per-thread memory: alternate stack, record
#include <quarv/test/impl/shared_actions.ipp>  // the six actions, shared by all live traps
#include <quarv/test/impl/chaining.ipp>        // handing a signal to the earlier action
#include <quarv/test/impl/time_limits.ipp>     // per-thread timers and the stack of deadlines
#include <quarv/test/impl/capture.ipp>         // the signal's record and return addresses
#include <quarv/test/impl/runtime_state.ipp>   // the C++ runtime's exception state
#include <quarv/test/impl/trap_states.ipp>     // signal_handler, the handler, run_trapped
#include <quarv/test/impl/translation.ipp>     // report_error and execute
// clang-format on

#endif  // QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
