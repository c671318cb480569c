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
//              same thread) traps, or an expired time limit of this thread, ends the call (see
//              "Ending a call"). A SIGALRM that is not the monitor's (the program's own alarm)
//              goes to the earlier action.
//   jumped     the call has ended at the jump point; what follows is teardown.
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
// Ending a call. The handler walks the interrupted stack once, from the signal's context to the
// trap: that walk is the signal's record, and it tells, frame by frame, whose code it is (the
// program's, or the system's: the C library, the loader, the C++ runtime, the allocator's
// library) and what the C++ runtime could run there. A call then ends in one of three ways:
//
//   unwound    a forced unwind from the handler, as asynchronous cancellation does, runs every
//              destructor (and C cleanup buffer) between the interrupted code and the trap, then
//              lands at the jump point. A limit waits for this: it takes effect once no frame of
//              the system's code is live, the return of the outermost one taken over so that it
//              takes effect the moment that frame returns. A fault in the program's own frames,
//              or in abort() and raise() called on purpose, is unwound at once.
//   jumped     the plain siglongjmp, when nothing would run, or something forbids the unwind: a
//              fault with other system frames live (they may hold a lock their cleanups need),
//              an exception in flight, a second fault during the unwind, frames the unwinder
//              cannot see past.
//   ended      the process ends with the report lines and exit 200, written with write(2):
//              an abort from inside the allocator (glibc found the heap corrupt, its lock is held
//              for good), or a limit whose call stays inside the system's code a second past its
//              deadline.
//
// What runs in the handler, all of it async-signal-safe (tests check the lists against the
// library's code: each function named is tagged so, and the library's handler reaches no other
// function, and calls no other of the system's):
// <handler-functions>
//   execution_monitor_signal_handler, begin_record, walk_stack, walk_frame, read_encoded,
//   function_kind_at, end_after_fault, end_call, jump, jump_to, begin_unwind, stop_at_trap,
//   leave_unwind, unwind_exception_deleted, terminate_during_unwind, count_the_unwind,
//   ignore_cleanup, end_process, end_process_with, fd_sink, look_again, queue_timer_signal_here,
//   earlier_action, take_default_action
// </handler-functions>
// and of the system, directly:
// <handler-calls>
//   sigaction, pthread_sigmask, sigemptyset, sigaddset, clock_gettime, timer_settime, syscall,
//   getpid, raise, write, strlen, pause, _exit, abort, siglongjmp, __sigsetjmp, __errno_location,
//   _Unwind_ForcedUnwind, _Unwind_GetCFA, _Unwind_GetIPInfo, __cxa_get_globals, set_terminate,
//   _pthread_cleanup_push, _pthread_cleanup_pop
// </handler-calls>
// and through the unwinder's entry points, chosen once outside any handler (the C++ runtime's own,
// or a private copy of libgcc's):
// <handler-calls-by-pointer>
//   _Unwind_Backtrace, _Unwind_GetIPInfo, _Unwind_GetCFA, _Unwind_GetGR, _Unwind_SetGR,
//   _Unwind_GetLanguageSpecificData, _Unwind_GetRegionStart
// </handler-calls-by-pointer>
// A few of these are not on POSIX's list, and are safe for reasons of their own: libgcc's
// unwinder finds frames with _dl_find_object (glibc 2.35), which takes no lock; the C++ runtime's
// __cxa_get_globals reads a thread-local block that exists once the thread has thrown or the
// trap armed; set_terminate is one atomic exchange; the C library's cleanup buffer list is two
// thread-local words. The handler reads thread-local state only through the initial-exec model,
// and flags that are volatile sig_atomic_t or lock-free atomics. Everything else never runs in the
// handler: it may take the lock, allocate or map memory. Each part says which of its functions
// the handler runs.
//
// What this deliberately does not do:
//  - A frame whose current call site has no entry in its unwind table (a noexcept function, a
//    call the compiler knows cannot throw, a loop without calls) cannot be unwound by the C++
//    runtime's rules: it is left as if it had returned, and its own locals leak; so does the
//    interrupted frame when the signal came between its calls, and the caller of a taken-over
//    function. Destructors run in every frame above them.
//  - An exception in flight when the fault came (a fault in a destructor during unwinding) is
//    abandoned with its frames: the runtime's count is put right, its object leaks. A limit that
//    expires then waits until the exception is caught.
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
#include <quarv/test/impl/system_code.ipp>     // which code is the system's
#include <quarv/test/impl/stack_walk.ipp>      // the one walk of the interrupted stack
#include <quarv/test/impl/call_ending.ipp>     // unwinding, the plain jump, the honest end
#include <quarv/test/impl/takeover.ipp>        // a limit that waits for a system call's return
#include <quarv/test/impl/time_limits.ipp>     // per-thread timers and the stack of deadlines
#include <quarv/test/impl/runtime_state.ipp>   // the C++ runtime's exception state
#include <quarv/test/impl/thread_block.ipp>    // per-thread memory
#include <quarv/test/impl/shared_actions.ipp>  // the six actions, runner scopes, fork
#include <quarv/test/impl/signal_mask.ipp>     // the signals a call needs unblocked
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
  // Until its frame is gone, a trap below this one must not take its limit from inside this one's
  // teardown (take_limit_below ends that).
  if (thread_block* const b = t_block) b->limits.tearing_down = 1;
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
