// SPDX-License-Identifier: MIT
// Time limits, per thread: the whole policy. Each trapping thread has one POSIX timer on
// CLOCK_MONOTONIC that delivers SIGALRM to that thread alone, with si_value naming the thread's
// limit state, so the handler tells a limit's signal from the program's own alarm(), which the
// monitor never touches. The traps of a thread form a stack of deadlines: each trap's deadline is
// the earlier of its own and the one below it, so an inner limit never stretches an outer one,
// and the timer is set for the top trap's deadline. Part of the monitor's implementation.
//
// A limit's signal is due for an armed trap whose deadline has passed; it is held while no trap
// is armed, and acted on when the next one arms or the one below is re-armed; dropped when it is
// late. A due limit takes effect at the first moment when no frame of the system's code (the C
// library, the loader, the C++ runtime, the allocator's library) is live between the interrupted
// instruction and the trap: the call is then unwound (call_ending.ipp). While such frames are
// live, the return of the outermost of them is taken over (takeover.ipp), so the limit takes
// effect the moment it returns; a wait that glibc built for cancellation is unwound at once. A
// call still in the system's code a second past its deadline (a deadlock there, a regexec that
// never ends) ends the process, with the timeout's report.
//
// In the handler: limit_is_due, end_after_limit and what it calls (is_limit_signal,
// fire_limit_timer_in, set_limit_timer, timer_value). Never in it: ensure_limit_timer,
// limit_after_fork, release_limit, limit_after_landing.
#ifndef QUARV_TEST_IMPL_TIME_LIMITS_IPP
#define QUARV_TEST_IMPL_TIME_LIMITS_IPP

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <quarv/test/impl/call_ending.ipp>
#include <quarv/test/impl/capture.ipp>
#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/takeover.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/impl/trapped_signals.ipp>

namespace quarv {
namespace detail {

// One thread's timer and what its limits are doing, in the thread's block.
struct limit_state {
  timer_t timer;
  bool has_timer;
  volatile sig_atomic_t alarm_held;    // a limit's SIGALRM came while no trap could take it
  volatile sig_atomic_t tearing_down;  // a trap of this thread is ending: its frame is still live
  volatile sig_atomic_t waiting;       // a due limit waits for the system's code to return
};

// This thread's, or null (defined with the thread's block). Async-signal-safe.
QUARV_HIDDEN limit_state* this_thread_limits();

namespace {

long long const ns_per_s = 1000000000LL;

// How long past its deadline a call may stay in the system's code before the process ends.
long long const limit_bound_ns = ns_per_s;
// How often a limit looks again while it waits: for a taken-over return, and when none can be.
long long const takeover_look_ns = 5 * 1000 * 1000;
long long const poll_ns = 1000 * 1000;

char const could_not_end[] =
    "**** the call could not be ended safely: it stayed in the system's code (the C library, the "
    "loader, the C++ runtime or the allocator) for a second past its time limit, so the process "
    "ends here\n";

// Creates the thread's timer on first use. Not async-signal-safe (timer_create); called when a
// limit is set, outside the handler.
bool ensure_limit_timer(limit_state& s) {
  if (s.has_timer) return true;
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGALRM;
  sev.sigev_value.sival_ptr = &s;
#if defined(sigev_notify_thread_id)
  sev.sigev_notify_thread_id = kernel_thread_id();
#else
  sev._sigev_un._tid = kernel_thread_id();
#endif
  if (timer_create(CLOCK_MONOTONIC, &sev, &s.timer) != 0) return false;
  s.has_timer = true;
  return true;
}

// A timer value of ns nanoseconds. Async-signal-safe.
QUARV_NO_ASAN itimerspec timer_value(long long ns) {
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_sec = static_cast<time_t>(ns / ns_per_s);
  its.it_value.tv_nsec = static_cast<long>(ns % ns_per_s);
  return its;
}

// Sets the thread's timer for an absolute deadline; 0 disarms it. A deadline already past fires
// at once. Async-signal-safe.
QUARV_NO_ASAN void set_limit_timer(limit_state& s, long long deadline) {
  if (!s.has_timer) return;
  itimerspec const its = timer_value(deadline);
  timer_settime(s.timer, deadline != 0 ? TIMER_ABSTIME : 0, &its, 0);
}

// Fires the thread's timer after a relative delay. Async-signal-safe.
QUARV_NO_ASAN void fire_limit_timer_in(limit_state& s, long long delay) {
  if (!s.has_timer) return;
  itimerspec const its = timer_value(delay);
  timer_settime(s.timer, 0, &its, 0);
}

// A SIGALRM from this thread's own timer, not the program's alarm. Async-signal-safe.
QUARV_NO_ASAN bool is_limit_signal(siginfo_t const* info, limit_state const* s) {
  return s != 0 && info != 0 && info->si_code == SI_TIMER && info->si_value.sival_ptr == s;
}

// A new trap's deadline, given the one below it (0: none) and its own timeout in nanoseconds
// (above 0: a limit), into deadline; sets rearm when the trap's own limit is the earlier and the
// timer must be set for it. Returns false when the trap's limit cannot be set (no timer could be
// made): such a call must not run, since nothing would end it. Not async-signal-safe (it may create
// the timer).
bool limit_deadline(limit_state* s, long long below, long long timeout, long long& deadline,
                    bool& rearm) {
  rearm = false;
  deadline = below;
  if (timeout <= 0) return true;
  if (s == 0 || !ensure_limit_timer(*s)) return false;
  long long const own = monotonic_ns() + timeout;
  if (below != 0 && below <= own) return true;
  rearm = true;
  deadline = own;
  return true;
}

// Once armed: a limit that expired while no trap could take it is over now if it is this call's
// (or one below), before the call starts; otherwise it was late and is dropped.
// Async-signal-safe.
bool limit_expired_before_start(limit_state& s, long long deadline) {
  if (!s.alarm_held) return false;
  s.alarm_held = 0;
  return deadline != 0 && monotonic_ns() >= deadline;
}

// Whether a due limit waited for the system's code to return during the call that has just
// returned, which then ends with the limit all the same; clears it. Async-signal-safe.
bool limit_waited(limit_state& s) {
  bool const waited = s.waiting != 0;
  s.waiting = 0;
  return waited;
}

// Whether a SIGALRM of this thread's own timer is due for a top trap with the given deadline (0:
// no trap, or no limit) that is armed or not. When not, it has been held or dropped, and the
// handler returns. Async-signal-safe.
QUARV_NO_ASAN bool limit_is_due(limit_state& s, long long deadline, bool armed) {
  if (deadline == 0) return false;  // late: the limit it was set for is gone
  if (!armed) {
    s.alarm_held = 1;
    return false;
  }
  return monotonic_ns() >= deadline;  // else late: set for a deadline since moved
}

// The limit looks again after delay, or, past the bound, ends the process. Async-signal-safe.
QUARV_NO_ASAN void look_again(limit_state& s, long long deadline, long long delay) {
  if (monotonic_ns() > deadline + limit_bound_ns)
    end_process_with(signal_handler::fault_count, could_not_end);
  fire_limit_timer_in(s, delay);
}

// A due limit of the armed trap t: ends the call now, or arranges for it to end as soon as it
// safely can. Returns when the call goes on for now. Async-signal-safe.
QUARV_NO_ASAN void end_after_limit(limit_state& s, stack_walk& w, call_ending& e,
                                   return_takeover& r, capture_state& c, signal_handler& t,
                                   siginfo_t const* info, void* ctx) {
  long long const deadline = trap_parts::deadline(t);
  std::uintptr_t const body_sp = trap_parts::body_sp(t);
  s.waiting = 1;
  // A trap above t is ending and its frame is still live: an unwind from there would run its
  // teardown twice. The teardown takes the limit itself when it is done.
  if (s.tearing_down) return look_again(s, deadline, poll_ns);
  if (r.live) {
    // A return is taken over: on its way through the landing, or still inside the system's
    // code, it goes on; a takeover an exception or a longjmp has left behind is decided afresh.
    if (in_landing(interrupted_pc(ctx))) return fire_limit_timer_in(s, takeover_look_ns);
    bool const walked = walk_stack(w, ctx, body_sp, 0, false);
    if (!walked || !w.reached_trap || takeover_is_live(r, w))
      return look_again(s, deadline, takeover_look_ns);
    r.live = 0;
  }
  // An exception on its way: the unwind would run into it, and a takeover would shift the frames
  // its second phase finds again by their identity. It is normally caught within microseconds.
  if (exception_in_flight(t)) return look_again(s, deadline, poll_ns);
  begin_record(SIGALRM, info, ctx, c);
  bool const walked = walk_stack(w, ctx, body_sp, &c.record, capture_wanted());
  // Frames the unwinder cannot see past (code without unwind information): nothing is known.
  if (!walked || !w.reached_trap) return look_again(s, deadline, poll_ns);
  int outermost = -1;
  for (int i = 0; i < w.count; ++i)
    if (w.frames[i].system) outermost = i;
  if (outermost < 0) end_call(e, t, SIGALRM, ctx, w, w.last_no_entry + 1, w.kept_after_no_entry);

  // A wait that glibc built for cancellation, and only that, innermost: unwound at once, as its
  // own cancellation would (its cleanups run; a mutex waiter is registered nowhere). Where the C
  // library's cleanups would resume the unwind with another unwinder than the C++ runtime's, a
  // run with cleanups of its own is not unwound at once.
  bool one_run = true;
  bool pads = false;
  for (int i = 0; i <= outermost; ++i) {
    one_run = one_run && w.frames[i].system;
    pads = pads || w.frames[i].state != no_table;
  }
  // The innermost function that the trap knows by name: past the vDSO, through which the C
  // library enters the kernel (i686), and past the internal functions a known one waits in
  // (__wait4_time64 under waitpid, a futex wait under pthread_cond_wait).
  int inner = 0;
  while (inner < outermost &&
         (w.frames[inner].kind == kernel_entry || w.frames[inner].kind == other_function))
    ++inner;
  int const outer = w.frames[outermost].kind;
  bool const cancellable =
      outer == cancellable_wait || outer == lock_wait || w.frames[inner].kind == cancellable_wait;
  if (one_run && cancellable && waiting_in_system_call(interrupted_pc(ctx), ctx) &&
      (g_libgcc_unwinder || !pads))
    end_call(e, t, SIGALRM, ctx, w, w.last_no_entry + 1, w.kept_after_no_entry);

  if (take_over_return(r, w, ctx, body_sp, outermost, outer))
    return fire_limit_timer_in(s, takeover_look_ns);
  look_again(s, deadline, poll_ns);
}

// A trap ends: if it set the timer for its own deadline, the timer goes back to the one below (0:
// disarmed). Runs before the SIGALRM action is put back, so no limit of this trap may fire after.
// Async-signal-safe.
void limit_before_restore(limit_state& s, bool rearmed, long long below) {
  if (rearmed) set_limit_timer(s, below);
}

// A trap has ended and its frame is gone: if the deadline of the trap below it has passed (its
// own limit ended this call, a caller caught that report and goes on, or a limit expired during
// the teardown and was held), the trap below takes its limit now, from the caller's frame.
// Async-signal-safe.
void limit_after_teardown(limit_state& s, long long below, bool below_armed) {
  s.tearing_down = 0;
  s.alarm_held = 0;
  if (below != 0 && below_armed && monotonic_ns() >= below) queue_timer_signal_here(&s);
}

// In a child of fork(): the timer did not come along. A new one keeps the top trap's deadline.
// Not async-signal-safe in general (timer_create), which fork's child handlers may call.
void limit_after_fork(limit_state& s, long long top_deadline) {
  s.has_timer = false;
  if (top_deadline != 0 && ensure_limit_timer(s)) set_limit_timer(s, top_deadline);
}

// A thread's end. Not async-signal-safe.
void release_limit(limit_state& s) {
  if (s.has_timer) timer_delete(s.timer);
  s.has_timer = false;
}

// A trap's frame is gone: the trap below it is on top again, and takes its limit now if its
// deadline has passed (a call is over, before its callback can go on and start another call of
// its own under a deadline already gone). Not inlined, so that the signal comes in a frame of its
// own, with no trap object left to destroy in it. Async-signal-safe.
QUARV_KEPT_CALL void take_limit_below() {
  limit_state* const s = this_thread_limits();
  if (s == 0 || !s->tearing_down) return;
  signal_handler const* const top = trap_parts::top();
  limit_after_teardown(*s, top != 0 ? trap_parts::deadline(*top) : 0,
                       top != 0 && trap_parts::armed(*top));
}

}  // namespace

// A taken-over function of the given kind has returned into the program's code, in normal
// context. A lock acquisition goes back to its caller, which records the lock it took, and the
// limit looks again in a moment; anything else ends the call from here, at once. Not
// async-signal-safe: it runs as the program's own code.
void limit_after_landing(int kind) {
  limit_state* const s = this_thread_limits();
  if (s == 0) return;
  if (kind == lock_wait || kind == shared_lock_wait) return fire_limit_timer_in(*s, poll_ns);
  queue_timer_signal_here(s);
}

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TIME_LIMITS_IPP
