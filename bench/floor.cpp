// SPDX-License-Identifier: MIT
// The floors made directly: the system calls a correct trap of the monitor's design must make, in
// the trap's order, around one installation of the actions that every live floor call and the
// floor's scope share, with a handler that only makes the calls a correct handler needs and jumps
// back. Installing and restoring take one lock, as the trap's
// do; a call that finds the actions installed touches one shared counter and makes no system call.
#include "floor.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "faults.hpp"

namespace {

int const fault_signals[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT};
int const alarm_signals[] = {SIGALRM};
int const max_set = sizeof fault_signals / sizeof fault_signals[0];

// Where this thread's handler jumps to; null while no floor call is armed.
thread_local sigjmp_buf* t_jump = nullptr;

// The system calls a correct handler of this design needs, without the work between them: the
// check for a child of vfork (the C library no longer caches the process id), and the faults
// unblocked for the guarded walk of the stack (the kernel blocks SIGSEGV while its handler runs,
// and a fault of the walk must reach the handler instead of killing the process). The handler's
// mask is not put back after the walk: every way out sets the mask again (the jump's caller
// below, an unwind the interrupted code's, a return the kernel's). Async-signal-safe.
extern "C" void floor_handler(int sig, siginfo_t*, void*) {
  if (t_jump == nullptr) std::abort();  // a real fault outside the floor: die of it
  syscall(SYS_getpid);                  // is this a child of vfork, running in its parent's memory?
  sigset_t walk;
  sigemptyset(&walk);
  sigaddset(&walk, SIGSEGV);
  sigaddset(&walk, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &walk, nullptr);
  siglongjmp(*t_jump, sig);
}

struct sigaction floor_action() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &floor_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return action;
}

// One set of actions as installed once for all its holders.
struct shared_set {
  int const* signals;
  int n;
  std::atomic<int> live;  // holders
  struct sigaction before[max_set];
};

shared_set g_faults = {fault_signals, max_set, {0}, {}};
shared_set g_alarm = {alarm_signals, 1, {0}, {}};
pthread_mutex_t g_install_lock = PTHREAD_MUTEX_INITIALIZER;
// Counts installations: a thread's readings of its stack and its mask hold for the one in which
// they were made.
std::atomic<unsigned> g_installation(1);

// The first holder installs, under the lock, keeping what it replaced; later ones count in.
void hold(shared_set& set) {
  for (;;) {
    int n = set.live.load(std::memory_order_acquire);
    if (n == 0) {
      pthread_mutex_lock(&g_install_lock);
      if (set.live.load(std::memory_order_relaxed) != 0) {
        pthread_mutex_unlock(&g_install_lock);
        continue;
      }
      struct sigaction const action = floor_action();
      for (int i = 0; i < set.n; ++i) sigaction(set.signals[i], &action, &set.before[i]);
      set.live.store(1, std::memory_order_release);
      pthread_mutex_unlock(&g_install_lock);
      return;
    }
    if (set.live.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return;
  }
}

// The last holder, whichever thread it is on, puts the originals back under the lock.
void release(shared_set& set) {
  for (;;) {
    int n = set.live.load(std::memory_order_acquire);
    if (n == 1) {
      pthread_mutex_lock(&g_install_lock);
      if (!set.live.compare_exchange_strong(n, 0, std::memory_order_acq_rel)) {
        pthread_mutex_unlock(&g_install_lock);
        continue;
      }
      for (int i = 0; i < set.n; ++i) sigaction(set.signals[i], &set.before[i], nullptr);
      g_installation.fetch_add(1, std::memory_order_acq_rel);
      pthread_mutex_unlock(&g_install_lock);
      return;
    }
    if (set.live.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  }
}

// The floor's alternate stack, one per thread, as large as the monitor's smallest.
alignas(16) thread_local char t_stack[64 * 1024];

bool own_stack_in_force() {
  stack_t now;
  return sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0 &&
         now.ss_sp == t_stack;
}

void take_own_stack_off() {
  stack_t off;
  std::memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

// What this thread read of its signal state, and in which installation.
struct thread_state {
  unsigned stack_read = 0;
  unsigned mask_read = 0;
  sigset_t mask;  // the thread's mask as read: what a jump puts back
  bool own_stack = false;

  // A thread that ends takes its stack off before its memory goes.
  ~thread_state() {
    if (own_stack && own_stack_in_force()) take_own_stack_off();
  }
};
thread_local thread_state t_state;

// The thread's stack, read once per installation; the floor's own goes in when it has none.
void stack_for_call(unsigned now) {
  if (t_state.stack_read == now) return;
  t_state.stack_read = now;
  stack_t old;
  if (sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_DISABLE) == 0) return;
  stack_t ss;
  ss.ss_sp = t_stack;
  ss.ss_size = sizeof t_stack;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0) t_state.own_stack = true;
}

// The mask, read once per installation and unblocking what the call needs in the same call.
void mask_for_call(unsigned now, quarv_bench::floor_plan const& plan) {
  if (t_state.mask_read == now) return;
  t_state.mask_read = now;
  sigset_t needed;
  sigemptyset(&needed);
  for (int sig : fault_signals) sigaddset(&needed, sig);
  if (plan.time_limit) sigaddset(&needed, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &needed, &t_state.mask);
}

// This thread's timer for the time-limit plan, created on first use (not part of a call's cost:
// the monitor keeps its own per thread too). It never expires: the limit is a minute.
timer_t thread_timer() {
  thread_local bool made = false;
  thread_local timer_t timer;
  if (!made) {
    struct sigevent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) std::abort();
    made = true;
  }
  return timer;
}

void set_timer(long seconds) {
  struct itimerspec limit;
  std::memset(&limit, 0, sizeof limit);
  limit.it_value.tv_sec = seconds;
  timer_settime(thread_timer(), 0, &limit, nullptr);
}

// Everything a plan holds for the call, in the trap's order, and given back in its order.
class installed {
 public:
  explicit installed(quarv_bench::floor_plan const& plan) : m_plan(plan) {
    if (m_plan.time_limit) hold(g_alarm);
    if (m_plan.fault_actions) hold(g_faults);
    unsigned const now = g_installation.load(std::memory_order_acquire);
    stack_for_call(now);
    mask_for_call(now, m_plan);
    if (m_plan.time_limit) set_timer(60);
  }

  ~installed() {
    if (m_plan.time_limit) set_timer(0);
    if (m_plan.time_limit) release(g_alarm);
    if (m_plan.fault_actions) release(g_faults);
  }

  installed(installed const&) = delete;
  installed& operator=(installed const&) = delete;

 private:
  quarv_bench::floor_plan const& m_plan;
};

}  // namespace

void quarv_bench::floor_success(floor_plan const& plan, void (*body)()) {
  installed const on(plan);
  sigjmp_buf buf;
  if (sigsetjmp(buf, 0) != 0) std::abort();  // never jumped to
  t_jump = &buf;
  asm volatile("" ::: "memory");  // the jump point is armed for the call, as in the trap
  if (body != nullptr) body();
  t_jump = nullptr;
}

bool quarv_bench::floor_fault(floor_plan const& plan) {
  installed const on(plan);
  sigjmp_buf buf;
  if (sigsetjmp(buf, 0) == 0) {
    t_jump = &buf;
    quarv_test::write_through_null();
    t_jump = nullptr;
    return false;
  }
  t_jump = nullptr;
  pthread_sigmask(SIG_SETMASK, &t_state.mask, nullptr);
  return true;
}

quarv_bench::floor_scope::floor_scope() {
  hold(g_faults);
  hold(g_alarm);
}

quarv_bench::floor_scope::~floor_scope() {
  release(g_alarm);
  release(g_faults);
}

void quarv_bench::floor_leave_thread() {
  if (t_state.own_stack && own_stack_in_force()) take_own_stack_off();
  t_state.own_stack = false;
  t_state.stack_read = 0;
}
