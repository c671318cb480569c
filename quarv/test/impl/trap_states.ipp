// SPDX-License-Identifier: MIT
// The trap's mechanism: signal_handler's construction (installed), arm() (armed), the handler's
// jump (jumped) and end() (restored), and run_trapped(), which puts them around one call. Each
// concern (the shared actions, the time limits, the alternate stack, the record, the runtime's
// state) is asked what to do in its own part; this part only puts them in order. Part of the
// monitor's implementation.
//
// In the handler: execution_monitor_signal_handler.
#ifndef QUARV_TEST_IMPL_TRAP_STATES_IPP
#define QUARV_TEST_IMPL_TRAP_STATES_IPP

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/impl/alternate_stack.ipp>
#include <quarv/test/impl/call_ending.ipp>
#include <quarv/test/impl/capture.ipp>
#include <quarv/test/impl/chaining.ipp>
#include <quarv/test/impl/runtime_state.ipp>
#include <quarv/test/impl/shared_actions.ipp>
#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/takeover.ipp>
#include <quarv/test/impl/thread_block.ipp>
#include <quarv/test/impl/time_limits.ipp>
#include <quarv/test/impl/translation.ipp>
#include <quarv/test/impl/trapped_signals.ipp>

namespace quarv {
namespace detail {

QUARV_TLS_INITIAL_EXEC thread_local signal_handler* signal_handler::s_active_handler = 0;

// Not async-signal-safe (see the other constructor).
signal_handler::signal_handler(bool catch_system_errors, int timeout)
    : signal_handler(catch_system_errors, nanoseconds{timeout > 0 ? timeout * ns_per_s : 0}) {}

// Not async-signal-safe: may map this thread's block, create its timer, take the lock.
signal_handler::signal_handler(bool catch_system_errors, nanoseconds timeout)
    : m_prev_handler(s_active_handler),
      m_catch_system_errors(catch_system_errors),
      m_set_timeout(timeout.count > 0),
      m_traps_faults(catch_system_errors ||
                     (m_prev_handler != 0 && m_prev_handler->m_traps_faults)),
      m_deadline(m_prev_handler != 0 ? m_prev_handler->m_deadline : 0),
      m_body_sp(0),
      m_faults_installed(0),
      m_alarm_installed(0),
      m_holds_faults(false),
      m_holds_alarm(false),
      m_swapped_stack(false),
      m_rearmed_timer(false),
      m_limit_unavailable(false),
      m_unblocked(0),
      m_ensured_below(0),
      m_armed(0),
      m_caught_signal(0) {
  installation_mark const installing;
  bool const scope = inside_runner_scope();
  thread_block* b = t_block;
  if (b != 0) b->limits.tearing_down = 0;  // a trap ended without its caller saying so
  if (m_catch_system_errors || m_set_timeout) {
    m_same_action_for_all_signals = monitor_action();
    prepare_for_fork();
    b = this_thread_block();
    if (b != 0) prepare_capture(b->capture);
    keep_spare_reports(sizeof(execution_exception));
  }
  if (m_set_timeout)
    m_limit_unavailable = !limit_deadline(b != 0 ? &b->limits : 0, m_deadline, timeout.count,
                                          m_deadline, m_rearmed_timer);

  // Pushed before anything is installed, so that a signal in between finds this trap unarmed
  // rather than jumping to the one below past a trap that has not finished its construction.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_active_handler = this;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  if (m_set_timeout && !scope) {
    m_holds_alarm = true;
    if (hold_alarm(*this)) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      m_alarm_installed = 1;
    }
  }
  if (m_catch_system_errors && !scope) {
    m_holds_faults = true;
    if (hold_faults(*this)) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      m_faults_installed = 1;
    }
  }
  // The handler runs on an alternate stack large enough for it whenever this trap needs it, for a
  // fault or for a limit. Read after the holds, within the installation they make.
  if ((m_catch_system_errors || m_set_timeout) && b != 0)
    m_swapped_stack = stack_for_call(b->stack, m_old_stack);
  // Once the actions are in, the signals they serve are unblocked for the call: a signal pending
  // while blocked reaches the monitor's action, not the default one.
  if (b != 0) {
    signal_rows const needed = (m_catch_system_errors ? fault_rows : 0) |
                               (m_deadline != 0 && !m_limit_unavailable ? alarm_row : 0);
    mask_change const change = unblock_for_call(b->mask, needed);
    m_unblocked = change.unblocked;
    m_ensured_below = change.ensured_before;
  }
  if (m_rearmed_timer) set_limit_timer(b->limits, m_deadline);
}

// Not async-signal-safe (it records the runtime's state).
bool signal_handler::arm() {
  m_eh = record_runtime_state();
  if (m_limit_unavailable) {
    m_caught_signal = limit_unavailable;
    return false;
  }
  thread_block* const b = t_block;
  if (b != 0) {
    b->takeover.live = 0;  // a return taken over for a call before is no longer this one's
    b->limits.waiting = 0;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  m_armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (b != 0 && limit_expired_before_start(b->limits, m_deadline)) {
    m_armed = 0;
    m_caught_signal = SIGALRM;
    record_limit_before_start(b->capture);
    return false;
  }
  return true;
}

// Not async-signal-safe: ending abandoned catches destroys their exceptions.
void signal_handler::after_jump() {
  if (thread_block* const b = t_block) {
    b->limits.waiting = 0;  // the limit that waited has ended this call, or another end came first
    mask_change change = {m_unblocked, m_ensured_below};
    restore_after_jump(b->mask, change);
    m_unblocked = change.unblocked;
  }
  restore_runtime_state(m_eh);
}

// The teardown, once the trap-stack check has passed. Not async-signal-safe: may take the lock.
void signal_handler::end() {
  thread_block* const b = t_block;
  long long const below = m_prev_handler != 0 ? m_prev_handler->m_deadline : 0;
  // The timer first: once the SIGALRM action is put back, no limit of this trap may fire.
  if (b != 0) limit_before_restore(b->limits, m_rearmed_timer, below);
  if (b != 0) {
    mask_change const change = {m_unblocked, m_ensured_below};
    restore_after_call(b->mask, change);
  }
  if (m_swapped_stack) swap_out_stack(b->stack, m_old_stack);
  if (m_holds_alarm) release_alarm();
  if (m_holds_faults) release_faults();

  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_active_handler = m_prev_handler;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Async-signal-safe throughout: see the list at the top of execution_monitor.ipp.
extern "C" QUARV_NO_ASAN void execution_monitor_signal_handler(int sig, siginfo_t* info,
                                                               void* ctx) {
  thread_block* const b = t_block;
  end_faulted_walk(b != 0 ? &b->walk : 0, sig);
  int const saved_errno = errno;
  signal_handler* const top = signal_handler::s_active_handler;

  if (b != 0 && b->ending.unwinding && (sig != SIGALRM || is_limit_signal(info, &b->limits))) {
    // A call is being unwound: a fault in a destructor, or the runtime's own abort, ends it by the
    // plain jump; a limit's signal leaves it alone, but for the bound on a destructor that blocks.
    if (sig != SIGALRM) leave_unwind(b->ending);
    if (top != 0 && top->m_deadline != 0 && monotonic_ns() > top->m_deadline + limit_bound_ns)
      end_process_with(signal_handler::fault_count, could_not_end);
    errno = saved_errno;
    return;
  }
  if (sig == SIGALRM && b != 0 && is_limit_signal(info, &b->limits)) {
    // This thread's own time limit: the time-limit policy decides.
    if (top != 0 && limit_is_due(b->limits, top->m_deadline, top->m_armed != 0))
      end_after_limit(b->limits, b->walk, b->ending, b->takeover, b->capture, *top, info, ctx);
    errno = saved_errno;
    return;
  }
  if (sig != SIGALRM && top != 0 && top->m_armed && top->m_traps_faults) {
    if (in_vfork_child()) {
      // A child of vfork() runs on its parent's stack, in its parent's memory: a jump would run
      // the parent's code in the child. Its signals take the default action, as without it.
      take_default_action(sig, info);
      errno = saved_errno;
      return;
    }
    if (b == 0) jump_to(*top, sig);  // no block: no record, nothing to walk with
    begin_record(sig, info, ctx, b->capture);
    bool const walked =
        walk_stack(b->walk, ctx, top->m_body_sp, &b->capture.record, capture_wanted());
    end_after_fault(b->ending, b->walk, *top, sig, ctx, walked);
  }

  forward_to_earlier(sig, info, ctx, top);
  errno = saved_errno;
}

namespace {

// What a trap's body is: the callback, through the monitor's translator when it has one.
struct body_call {
  unit_test::callback0<int> const* callback;
  translate_exception_base* translator;
};

// Calls the body, having noted the stack pointer at the call: where an unwind of the body's
// frames ends. Not inlined and not a tail call, so that its frame is the boundary of the trap's.
// Not async-signal-safe (the body is the program's).
__attribute__((noinline)) int call_body(signal_handler& t, body_call const& c) {
  trap_parts::set_body_sp(t, reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa()));
  int const result = c.translator != 0 ? (*c.translator)(*c.callback) : (*c.callback)();
  __asm__ volatile("" ::: "memory");
  return result;
}

}  // namespace
}  // namespace detail

// Not async-signal-safe.
int execution_monitor::run_trapped(unit_test::callback0<int> const& F, bool catch_system_errors,
                                   long long timeout_ns, int& caught) {
  // Both are written after the jump point is recorded and read after a jump: volatile.
  volatile int result = 0;
  volatile int trapped = 0;
  if (detail::installing_on_this_thread()) {
    // A signal handler interrupted this thread's own installation of the actions, which holds
    // the lock a trap would wait for: the call cannot be made, and says so at once.
    caught = detail::signal_handler::reentered;
    return 0;
  }
  {
    detail::signal_handler local_signal_handler(catch_system_errors,
                                                detail::signal_handler::nanoseconds{timeout_ns});
    // The mask is not saved with the jump point: the trap read it already, and puts it back.
    if (sigsetjmp(detail::signal_handler::jump_buffer(), 0) == 0) {
      detail::body_call const body = {&F, m_custom_translators ? &*m_custom_translators : 0};
      if (local_signal_handler.arm()) {
        result = detail::call_body(local_signal_handler, body);
        // A due limit waited for the system's code to return, and the callback returned before
        // the limit could take effect: it ends the call all the same.
        detail::limit_state* const limits = detail::this_thread_limits();
        if (limits != 0 && detail::limit_waited(*limits)) {
          result = 0;
          trapped = SIGALRM;
        }
      } else
        trapped = local_signal_handler.caught_signal();
    } else {
      local_signal_handler.after_jump();
      trapped = local_signal_handler.caught_signal();
    }
  }
  // The trap has ended (limit re-armed, actions back, trap popped) before anything leaves. If the
  // deadline of the trap below has passed, that trap takes its limit here.
  detail::take_limit_below();
  caught = trapped;
  return result;
}

// Not async-signal-safe.
int execution_monitor::catch_signals(unit_test::callback0<int> const& F, bool catch_system_errors,
                                     int timeout) {
  int caught = 0;
  long long const ns = timeout > 0 ? timeout * detail::ns_per_s : 0;
  int const result = run_trapped(F, catch_system_errors, ns, caught);
  if (caught != 0) throw detail::signal_exception_for(caught);
  return result;
}

// Not async-signal-safe.
int detail::execution_monitor_access::catch_signals(unit_test::callback0<int> const& F,
                                                    bool catch_system_errors, int timeout) {
  execution_monitor monitor;
  return monitor.catch_signals(F, catch_system_errors, timeout);
}

// Not async-signal-safe (it is not needed there).
detail::signal_handler const* detail::execution_monitor_access::active() {
  return signal_handler::s_active_handler;
}

// Not async-signal-safe (it is not needed there).
bool detail::execution_monitor_access::is_monitor_action(struct sigaction const& action) {
  return detail::is_monitor_action(action);
}

// Not async-signal-safe (it is not needed there).
struct sigaction detail::execution_monitor_access::monitor_action() {
  return detail::monitor_action();
}

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRAP_STATES_IPP
