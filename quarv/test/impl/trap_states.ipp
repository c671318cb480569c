// SPDX-License-Identifier: MIT
// The trap itself: signal_handler's construction (installed), arm() (armed), the handler's jump
// (jumped) and the destructor (restored), and run_trapped(), which puts them around one call.
// Part of the monitor's implementation; included by execution_monitor.ipp only.
#ifndef QUARV_TEST_IMPL_TRAP_STATES_IPP
#define QUARV_TEST_IMPL_TRAP_STATES_IPP

#include <cerrno>

namespace quarv {
namespace detail {

signal_handler::action signal_handler::*const signal_handler::s_old_fault_actions[5] = {
    &signal_handler::m_old_SIGFPE_action, &signal_handler::m_old_SIGTRAP_action,
    &signal_handler::m_old_SIGSEGV_action, &signal_handler::m_old_SIGBUS_action,
    &signal_handler::m_old_SIGABRT_action};

// Not async-signal-safe: may map this thread's block, create its timer, take the lock.
signal_handler::signal_handler(bool catch_system_errors, int timeout)
    : m_prev_handler(s_active_handler),
      m_catch_system_errors(catch_system_errors),
      m_set_timeout(timeout > 0),
      m_traps_faults(catch_system_errors ||
                     (m_prev_handler != 0 && m_prev_handler->m_traps_faults)),
      m_save_mask(true),
      m_deadline(m_prev_handler != 0 ? m_prev_handler->m_deadline : 0),
      m_faults_installed(0),
      m_alarm_installed(0),
      m_faults_first(false),
      m_alarm_first(false),
      m_swapped_stack(false),
      m_rearmed_timer(false),
      m_armed(0),
      m_caught_signal(0) {
  bool const scope = inside_runner_scope();
  m_save_mask = !scope;
  thread_block* b = 0;
  if (m_catch_system_errors || m_set_timeout) {
    m_same_action_for_all_signals = monitor_action();
    pthread_once(&g_atfork_once, register_atfork);
    b = this_thread_block();
    if (b != 0 && !b->warmed) {
      warm_up_capture();
      b->warmed = true;
    }
    keep_spare_reports(sizeof(execution_exception));
  }
  if (m_set_timeout && b != 0 && ensure_limit_timer(*b)) {
    long long const own = monotonic_ns() + static_cast<long long>(timeout) * ns_per_s;
    if (m_deadline == 0 || own < m_deadline) {
      m_deadline = own;
      m_rearmed_timer = true;
    }
  }

  // Pushed before anything is installed, so that a signal in between finds this trap unarmed
  // rather than jumping to the one below past a trap that has not finished its construction.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_active_handler = this;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  if (m_catch_system_errors && b != 0) {
    if (scope)
      swap_in_stack(*b, m_old_stack, true);
    else if (b->stack_kept)
      unkeep_stack(*b, m_old_stack), m_swapped_stack = true;
    else
      m_swapped_stack = swap_in_stack(*b, m_old_stack, false);
  }
  if (m_set_timeout && !scope) {
    find_c_library();
    struct sigaction* const old[1] = {&m_old_SIGALRM_action};
    m_alarm_first = hold(g_alarm, old);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_alarm_installed = 1;
    if (b != 0) ++b->live_alarm;
  }
  if (m_catch_system_errors && !scope) {
    struct sigaction* const old[5] = {&m_old_SIGFPE_action, &m_old_SIGTRAP_action,
                                      &m_old_SIGSEGV_action, &m_old_SIGBUS_action,
                                      &m_old_SIGABRT_action};
    m_faults_first = hold(g_faults, old);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_faults_installed = 1;
    if (b != 0) ++b->live_faults;
  }
  if (m_rearmed_timer) set_limit_timer(*b, m_deadline);
}

bool signal_handler::arm() {
  m_eh = record_runtime_state();
  thread_block* const b = t_block;
  if (b != 0) b->deferrals = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  m_armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (b != 0 && b->alarm_held) {
    // A limit expired while no trap could take it. If it is this call's (or one below), the call
    // is over before it starts; otherwise it was a late one and is dropped.
    b->alarm_held = 0;
    if (m_deadline != 0 && monotonic_ns() >= m_deadline) {
      m_armed = 0;
      m_caught_signal = SIGALRM;
      signal_record& r = b->record;
      r.signal = SIGALRM;
      r.code = SI_TIMER;
      r.fault_address = 0;
      r.instruction = 0;
      r.frame_count = 0;
      return false;
    }
  }
  return true;
}

void signal_handler::after_jump() {
  if (!m_save_mask) pthread_sigmask(SIG_SETMASK, &m_jump_mask, 0);
  restore_runtime_state(m_eh);
}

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

  thread_block* const b = t_block;
  long long const below = m_prev_handler != 0 ? m_prev_handler->m_deadline : 0;
  // The timer first: once the SIGALRM action is put back, no limit of this trap may fire.
  if (m_rearmed_timer) set_limit_timer(*b, below);
  if (m_alarm_installed) {
    struct sigaction* const old[1] = {&m_old_SIGALRM_action};
    release(g_alarm, old, m_alarm_first);
    if (b != 0) --b->live_alarm;
  }
  if (m_faults_installed) {
    struct sigaction* const old[5] = {&m_old_SIGFPE_action, &m_old_SIGTRAP_action,
                                      &m_old_SIGSEGV_action, &m_old_SIGBUS_action,
                                      &m_old_SIGABRT_action};
    release(g_faults, old, m_faults_first);
    if (b != 0) --b->live_faults;
  }
  if (m_swapped_stack) swap_out_stack(*b, m_old_stack);

  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_active_handler = m_prev_handler;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  // A limit that expired during the teardown was held. This call is over; if the deadline below
  // has passed too, that trap is armed again now and gets it at once.
  if (b != 0 && b->alarm_held) {
    b->alarm_held = 0;
    if (below != 0 && monotonic_ns() >= below) fire_limit_timer_in(*b, 1);
  }
}

sigjmp_buf& signal_handler::jump_buffer() {
  QUARV_ASSERT(!!s_active_handler);
  return s_active_handler->m_sigjmp_buf;
}

// Async-signal-safe.
signal_action const* earlier_action(int sig, signal_handler const* top) {
  for (signal_handler const* t = top; t != 0; t = t->m_prev_handler) {
    struct sigaction const* found = 0;
    if (sig == SIGALRM) {
      if (t->m_alarm_installed) found = &t->m_old_SIGALRM_action;
    } else if (t->m_faults_installed) {
      int const i = index_in(g_faults, sig);
      if (i >= 0) found = &(t->*signal_handler::s_old_fault_actions[i]);
    }
    // What a trap found is the monitor's own when another holder was live: look further down.
    if (found != 0 && !is_monitor_action(*found)) return found;
  }
  return original_action(sig);
}

// Async-signal-safe throughout: see the block comment at the top of execution_monitor.ipp.
extern "C" QUARV_NO_ASAN void execution_monitor_signal_handler(int sig, siginfo_t* info,
                                                               void* ctx) {
  thread_block* const b = t_block;
  if (b != 0 && b->walking && (sig == SIGSEGV || sig == SIGBUS)) {
    b->walking = 0;
    siglongjmp(b->walk_guard, 1);  // the capture's walk faulted: end the walk
  }
  int const saved_errno = errno;
  signal_handler* const top = signal_handler::s_active_handler;

  bool take = false;
  if (sig == SIGALRM && is_limit_signal(info, b)) {
    // This thread's own time limit. Taken by an armed trap whose deadline has passed; held while
    // no trap is armed; dropped when it is late (the deadline it was set for is gone).
    if (top == 0 || top->m_deadline == 0) {
    } else if (!top->m_armed) {
      b->alarm_held = 1;
    } else if (monotonic_ns() >= top->m_deadline) {
      void const* const pc = interrupted_pc(ctx);
      if (!working_in_c_library(pc, ctx)) {
        take = true;
      } else if (b->deferrals < defer_limit) {
        b->deferrals = b->deferrals + 1;
        fire_limit_timer_in(*b, defer_delay_ns(b->deferrals, pc));
      } else {
        end_inside_c_library();
      }
    }
    if (!take) {
      errno = saved_errno;
      return;
    }
  } else if (sig != SIGALRM && top != 0 && top->m_armed && top->m_traps_faults) {
    take = true;
  }

  if (take) {
    top->m_armed = 0;  // a jump point serves once
    top->m_caught_signal = sig;
    if (!top->m_save_mask && ctx != 0)
      top->m_jump_mask = static_cast<ucontext_t const*>(ctx)->uc_sigmask;
    if (b != 0) capture_frames(sig, info, ctx, *b);
    siglongjmp(top->m_sigjmp_buf, sig);
  }

  forward_to_earlier(sig, info, ctx, top);
  errno = saved_errno;
}

// In a child of fork(): the timer did not come along, and the holds of other threads are gone.
void child_after_fork() {
  thread_block* const b = t_block;
  if (b != 0) {
    b->has_limit_timer = false;
    signal_handler const* const top = signal_handler::s_active_handler;
    if (top != 0 && top->m_deadline != 0 && ensure_limit_timer(*b))
      set_limit_timer(*b, top->m_deadline);
  }
  reset_shared_after_fork();
}

namespace {

// The report of a trapped signal. Each message views its whole literal.
template <std::size_t N>
unit_test::const_string literal(char const (&s)[N]) {
  return unit_test::const_string(s, N - 1);
}

unix_signal_exception signal_exception_for(int sig) {
  switch (sig) {
    case SIGALRM:
      return unix_signal_exception(execution_exception::timeout_error,
                                   literal("signal: SIGALRM (timeout while executing function)"));
    case SIGTRAP:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGTRAP (perhaps integer divide by zero)"));
    case SIGFPE:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGFPE (arithmetic exception)"));
    case SIGABRT:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGABRT (application abort requested)"));
    case SIGSEGV:
    case SIGBUS:
      return unix_signal_exception(execution_exception::system_fatal_error,
                                   literal("signal: memory access violation"));
    default:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: unrecognized signal"));
  }
}

}  // namespace
}  // namespace detail

int execution_monitor::run_trapped(unit_test::callback0<int> const& F, bool catch_system_errors,
                                   int timeout, int& caught) {
  // Both are written after the jump point is recorded and read after a jump: volatile.
  volatile int result = 0;
  volatile int trapped = 0;
  {
    detail::signal_handler local_signal_handler(catch_system_errors, timeout);
    if (sigsetjmp(detail::signal_handler::jump_buffer(), local_signal_handler.saves_mask()) == 0) {
      if (local_signal_handler.arm())
        result = m_custom_translators ? (*m_custom_translators)(F) : F();
      else
        trapped = SIGALRM;
    } else {
      local_signal_handler.after_jump();
      trapped = local_signal_handler.caught_signal();
    }
  }
  // The trap has ended (limit re-armed, actions back, trap popped) before anything leaves.
  caught = trapped;
  return result;
}

int execution_monitor::catch_signals(unit_test::callback0<int> const& F, bool catch_system_errors,
                                     int timeout) {
  int caught = 0;
  int const result = run_trapped(F, catch_system_errors, timeout, caught);
  if (caught != 0) throw detail::signal_exception_for(caught);
  return result;
}

execution_monitor::runner_scope::runner_scope() { detail::enter_runner_scope(); }
execution_monitor::runner_scope::~runner_scope() { detail::leave_runner_scope(); }

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRAP_STATES_IPP
