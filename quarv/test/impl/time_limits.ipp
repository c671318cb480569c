// SPDX-License-Identifier: MIT
// Time limits, per thread. Each trapping thread has one POSIX timer on CLOCK_MONOTONIC that
// delivers SIGALRM to that thread alone, with si_value naming the thread's block, so the handler
// tells a limit's signal from the program's own alarm(), which the monitor never touches. The
// traps of a thread form a stack of deadlines: each trap's deadline is the earlier of its own and
// the one below it, so an inner limit never stretches an outer one, and the timer is set for the
// top trap's deadline. Part of the monitor's implementation; included by execution_monitor.ipp.
#ifndef QUARV_TEST_IMPL_TIME_LIMITS_IPP
#define QUARV_TEST_IMPL_TIME_LIMITS_IPP

namespace quarv {
namespace detail {
namespace {

long long const ns_per_s = 1000000000LL;

// An expired limit is not acted on while the interrupted code works inside the C library: a jump
// there could leave the allocator's or stdio's lock held for good. It looks again after a short,
// varying delay (so that a loop around malloc and free is caught between the two), up to about a
// second; code still inside the C library then ends the process (see end_inside_c_library).
int const defer_limit = 1000;

// The delay before the n-th look: 0.2 to 1.8 ms, varied with n and the interrupted address.
// Async-signal-safe.
long long defer_delay_ns(int n, void const* pc) {
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u ^
                    static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pc));
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return 200LL * 1000 + static_cast<long long>(x % 1600u) * 1000;
}

// A limit that expired a second ago in code that never left the C library: jumping would leave
// whatever lock it holds held, and the report or the program would wait on it forever. The
// process ends instead, naming the timeout. Async-signal-safe.
[[noreturn]] void end_inside_c_library() {
  static char const line[] =
      "**** exception(215): signal: SIGALRM (timeout while executing function); the call could "
      "not be ended safely inside the C library, so the process ends here\n";
  ssize_t const n = write(STDERR_FILENO, line, sizeof line - 1);
  (void)n;
  _exit(200);
}

// Not async-signal-safe (timer_create); called when a limit is set, outside the handler.
bool ensure_limit_timer(thread_block& b) {
  if (b.has_limit_timer) return true;
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGALRM;
  sev.sigev_value.sival_ptr = &b;
#if defined(sigev_notify_thread_id)
  sev.sigev_notify_thread_id = kernel_thread_id();
#else
  sev._sigev_un._tid = kernel_thread_id();
#endif
  if (timer_create(CLOCK_MONOTONIC, &sev, &b.limit_timer) != 0) return false;
  b.has_limit_timer = true;
  return true;
}

itimerspec timer_value(long long ns) {
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_sec = static_cast<time_t>(ns / ns_per_s);
  its.it_value.tv_nsec = static_cast<long>(ns % ns_per_s);
  return its;
}

// Sets the thread's timer for an absolute deadline; 0 disarms it. A deadline already past fires
// at once. Async-signal-safe.
void set_limit_timer(thread_block& b, long long deadline) {
  if (!b.has_limit_timer) return;
  itimerspec const its = timer_value(deadline);
  timer_settime(b.limit_timer, deadline != 0 ? TIMER_ABSTIME : 0, &its, 0);
}

// Fires the thread's timer after a relative delay. Async-signal-safe.
void fire_limit_timer_in(thread_block& b, long long delay) {
  if (!b.has_limit_timer) return;
  itimerspec const its = timer_value(delay);
  timer_settime(b.limit_timer, 0, &its, 0);
}

// A SIGALRM from this thread's own timer, not the program's alarm. Async-signal-safe.
bool is_limit_signal(siginfo_t const* info, thread_block const* b) {
  return b != 0 && info != 0 && info->si_code == SI_TIMER && info->si_value.sival_ptr == b;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TIME_LIMITS_IPP
