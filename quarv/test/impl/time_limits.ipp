// SPDX-License-Identifier: MIT
// Time limits, per thread: the whole policy. Each trapping thread has one POSIX timer on
// CLOCK_MONOTONIC that delivers SIGALRM to that thread alone, with si_value naming the thread's
// limit state, so the handler tells a limit's signal from the program's own alarm(), which the
// monitor never touches. The traps of a thread form a stack of deadlines: each trap's deadline is
// the earlier of its own and the one below it, so an inner limit never stretches an outer one,
// and the timer is set for the top trap's deadline. Part of the monitor's implementation.
//
// A limit's signal is taken (the trap jumps) by an armed trap whose deadline has passed; held
// while no trap is armed, and acted on when the next one arms or the one below is re-armed;
// dropped when it is late. An expired limit is not acted on while the interrupted code works
// inside the C library: a jump there could leave the allocator's or stdio's lock held for good.
// It looks again after short, varying delays for about a second; code still inside the C library
// then ends the process, naming the timeout (end_inside_c_library).
//
// In the handler: limit_takes_effect and what it calls (is_limit_signal, defer_delay_ns,
// set_limit_timer, fire_limit_timer_in, end_inside_c_library). Never in it: ensure_limit_timer,
// limit_after_fork, release_limit.
#ifndef QUARV_TEST_IMPL_TIME_LIMITS_IPP
#define QUARV_TEST_IMPL_TIME_LIMITS_IPP

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <quarv/test/impl/report_line.ipp>
#include <quarv/test/impl/trap_platform.ipp>

namespace quarv {
namespace detail {
namespace {

long long const ns_per_s = 1000000000LL;

// One thread's timer and what its limits are doing, in the thread's block.
struct limit_state {
  timer_t timer;
  bool has_timer;
  volatile sig_atomic_t alarm_held;  // a limit's SIGALRM came while no trap could take it
  volatile sig_atomic_t deferrals;   // times the current expiry waited for the C library
};

// Looks at an expired limit inside the C library again this many times, about a second in all.
int const defer_limit = 1000;

// The delay before the n-th look: 0.2 to 1.8 ms, varied with n and the interrupted address, so
// that a loop around malloc and free is caught between the two. Async-signal-safe.
long long defer_delay_ns(int n, void const* pc) {
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u ^
                    static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pc));
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return 200LL * 1000 + static_cast<long long>(x % 1600u) * 1000;
}

// Appends to standard error. Async-signal-safe.
struct stderr_sink {
  // Async-signal-safe.
  void operator()(char const* p, std::size_t n) const {
    ssize_t const r = write(STDERR_FILENO, p, n);
    (void)r;
  }
};

// A limit that expired a second ago in code that never left the C library: jumping would leave
// whatever lock it holds held, and the report or the program would wait on it forever. The
// process ends instead, naming the timeout. Async-signal-safe.
[[noreturn]] void end_inside_c_library() {
  static char const why[] =
      "; the call could not be ended safely inside the C library, so the process ends here\n";
  stderr_sink put;
  trapped_signal const& alarm = signal_handler::s_signals[signal_handler::fault_count];
  put_report_line(put, alarm.code, unit_test::const_string(alarm.message, alarm.message_size));
  put(why, sizeof why - 1);
  _exit(200);
}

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
itimerspec timer_value(long long ns) {
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_sec = static_cast<time_t>(ns / ns_per_s);
  its.it_value.tv_nsec = static_cast<long>(ns % ns_per_s);
  return its;
}

// Sets the thread's timer for an absolute deadline; 0 disarms it. A deadline already past fires
// at once. Async-signal-safe.
void set_limit_timer(limit_state& s, long long deadline) {
  if (!s.has_timer) return;
  itimerspec const its = timer_value(deadline);
  timer_settime(s.timer, deadline != 0 ? TIMER_ABSTIME : 0, &its, 0);
}

// Fires the thread's timer after a relative delay. Async-signal-safe.
void fire_limit_timer_in(limit_state& s, long long delay) {
  if (!s.has_timer) return;
  itimerspec const its = timer_value(delay);
  timer_settime(s.timer, 0, &its, 0);
}

// A SIGALRM from this thread's own timer, not the program's alarm. Async-signal-safe.
bool is_limit_signal(siginfo_t const* info, limit_state const* s) {
  return s != 0 && info != 0 && info->si_code == SI_TIMER && info->si_value.sival_ptr == s;
}

// A new trap's deadline, given the one below it (0: none) and its own timeout in nanoseconds
// (above 0: a limit), into deadline; sets rearm when the trap's own limit is the earlier and the timer
// must be set for it. Returns false when the trap's limit cannot be set (no timer could be made):
// such a call must not run, since nothing would end it. Not async-signal-safe (it may create the
// timer).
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

// A trap arms: a new expiry starts its deferrals afresh. Async-signal-safe.
void limit_on_arm(limit_state& s) { s.deferrals = 0; }

// Once armed: a limit that expired while no trap could take it is over now if it is this call's
// (or one below), before the call starts; otherwise it was late and is dropped.
// Async-signal-safe.
bool limit_expired_before_start(limit_state& s, long long deadline) {
  if (!s.alarm_held) return false;
  s.alarm_held = 0;
  return deadline != 0 && monotonic_ns() >= deadline;
}

// What a SIGALRM of this thread's own timer does, for a top trap (deadline 0 or no trap: none)
// armed or not: true when the trap must take it now. Otherwise it has been held, deferred or
// dropped, and the handler returns. Async-signal-safe.
bool limit_takes_effect(limit_state& s, long long deadline, bool armed, void const* ctx) {
  if (deadline == 0) return false;  // late: the limit it was set for is gone
  if (!armed) {
    s.alarm_held = 1;
    return false;
  }
  if (monotonic_ns() < deadline) return false;  // late: set for a deadline since moved
  void const* const pc = interrupted_pc(ctx);
  if (!working_in_c_library(pc, ctx)) return true;
  if (s.deferrals >= defer_limit) end_inside_c_library();
  s.deferrals = s.deferrals + 1;
  fire_limit_timer_in(s, defer_delay_ns(s.deferrals, pc));
  return false;
}

// A trap ends: if it set the timer for its own deadline, the timer goes back to the one below (0:
// disarmed). Runs before the SIGALRM action is put back, so no limit of this trap may fire after.
// Async-signal-safe.
void limit_before_restore(limit_state& s, bool rearmed, long long below) {
  if (rearmed) set_limit_timer(s, below);
}

// A trap has ended: whether the deadline of the trap below it has passed (its own limit ended this
// call, a caller caught that report and goes on, or a limit expired during the teardown and was
// held). If so, the trap below must take its limit now. Async-signal-safe.
bool limit_due_below(limit_state& s, long long below) {
  s.alarm_held = 0;
  return below != 0 && monotonic_ns() >= below;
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

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TIME_LIMITS_IPP
