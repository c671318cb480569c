// SPDX-License-Identifier: MIT
// The execution monitor's implementation: the signal trap and the translation of every failure
// into an execution_exception. Compiled into the library by exactly one translation unit.
#ifndef QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
#define QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP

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
// What runs in the handler, all of it async-signal-safe (tests check both lists against the
// library's code: each function named is tagged so, and the library's handler reaches no other
// function of the system):
// <handler-functions>
//   execution_monitor_signal_handler, end_faulted_walk, capture_frames, collect_frame,
//   has_fault_address, is_limit_signal, limit_takes_effect, defer_delay_ns, fire_limit_timer_in,
//   timer_value, end_inside_c_library, put_report_line, stderr_sink, interrupted_pc,
//   working_in_c_library, waiting_in_system_call, monotonic_ns, forward_to_earlier,
//   take_default_action, earlier_action, original_action, is_monitor_action, signal_index,
//   saved_action, refaults, raise_again, kernel_thread_id, in_vfork_child
// </handler-functions>
// and of the system:
// <handler-calls>
//   sigaction, pthread_sigmask, sigemptyset, sigaddset, clock_gettime, timer_settime, syscall,
//   getpid, raise, write, _exit, siglongjmp, __sigsetjmp, _Unwind_Backtrace, _Unwind_GetIPInfo,
//   __errno_location
// </handler-calls>
// The handler reads thread-local state only through the initial-exec model, and flags that are
// volatile sig_atomic_t or lock-free atomics. Everything else never runs in the handler: it may
// take the lock, allocate or map memory. Each part says which of its functions the handler runs.
//
// What this deliberately does not do:
//  - Frames abandoned by the jump are not unwound: destructors between the fault and the trap do
//    not run, and locks or counts held there stay held. A time limit is not acted on while the
//    interrupted code is working inside the C library (whose locks the report and the program
//    would need): it looks again at short varying delays, about a thousand times over a second,
//    and a call that is still there then ends the process, naming the timeout, rather than jump.
//    A thread that waits in a system call there is not working, and times out at once.
//  - An exception in flight when the fault came (a fault in a destructor during unwinding) is
//    abandoned with its frames: the runtime's count is put right, its object leaks.
//  - Signals other than the six, and faults with trapping off, are left to the program.
//===------------------------------------------------------------------------------------------===//

// The parts, in reading order; each includes the parts it builds on.
// clang-format off
#include <quarv/test/detail/trap.hpp>          // signal_handler and the tests' access
#include <quarv/test/impl/trap_platform.ipp>   // the interrupted PC, thread ids, the C library
#include <quarv/test/impl/report_line.ipp>     // the outcome line of a failed call
#include <quarv/test/impl/trapped_signals.ipp> // the table of the six signals
#include <quarv/test/impl/alternate_stack.ipp> // the stack the handler runs on
#include <quarv/test/impl/capture.ipp>         // the signal's record and its interface
#include <quarv/test/impl/time_limits.ipp>     // per-thread timers and the stack of deadlines
#include <quarv/test/impl/runtime_state.ipp>   // the C++ runtime's exception state
#include <quarv/test/impl/thread_block.ipp>    // per-thread memory
#include <quarv/test/impl/shared_actions.ipp>  // the six actions, runner scopes, fork
#include <quarv/test/impl/chaining.ipp>        // handing a signal to the earlier action
#include <quarv/test/impl/translation.ipp>     // report_error and execute
#include <quarv/test/impl/trap_states.ipp>     // the trap's states, the handler, run_trapped
// clang-format on

#include <quarv/detail/assert.hpp>

namespace quarv {
namespace detail {

// The two guards of the stack of traps live here, in the file whose name a failed one reports.

// Not async-signal-safe: may take the lock.
signal_handler::~signal_handler() {
  // Disarm before anything else: a fault from here on (the assertion's abort included) must not
  // jump back into a frame that is ending.
  m_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Ended out of order: the trap stack is broken, and the assertion's abort must reach the
  // program's own action, not an armed trap above this one.
  if (s_active_handler != this) s_active_handler = 0;
  QUARV_ASSERT(s_active_handler == this);
  end();
}

// Not async-signal-safe (the assertion's report).
sigjmp_buf& signal_handler::jump_buffer() {
  QUARV_ASSERT(!!s_active_handler);
  return s_active_handler->m_sigjmp_buf;
}

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
