// SPDX-License-Identifier: MIT
// The floors made directly: the same system calls as the trap, in the same order, with a handler
// that only jumps back. Nothing is shared between threads, so the floor scales as far as the
// kernel lets it.
#include "floor.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "faults.hpp"

namespace {

int const fault_signals[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT};
int const max_fault_actions = sizeof fault_signals / sizeof fault_signals[0];

// Where this thread's handler jumps to; null while no floor call is armed.
thread_local sigjmp_buf* t_jump = nullptr;
// The interrupted code's mask, kept by the handler for a jump point that did not save it.
thread_local sigset_t t_interrupted_mask;

// The monitor's action: three arguments, on the alternate stack.
extern "C" void floor_handler(int sig, siginfo_t*, void* context) {
  if (t_jump == nullptr) std::abort();  // a real fault outside the floor: die of it
  t_interrupted_mask = static_cast<ucontext_t*>(context)->uc_sigmask;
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

// The floor's alternate stack, one per thread, as large as the monitor's smallest.
alignas(16) thread_local char t_stack[64 * 1024];

stack_t floor_stack() {
  stack_t ss;
  ss.ss_sp = t_stack;
  ss.ss_size = sizeof t_stack;
  ss.ss_flags = 0;
  return ss;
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

// Everything a plan installs before the call, and puts back after it.
class installed {
 public:
  explicit installed(quarv_bench::floor_plan const& plan) : m_plan(plan) {
    struct sigaction const action = floor_action();
    for (int i = 0; i < m_plan.fault_actions && i < max_fault_actions; ++i)
      sigaction(fault_signals[i], &action, &m_old[i]);
    if (m_plan.time_limit) sigaction(SIGALRM, &action, &m_old_alarm);
    if (m_plan.alternate_stack) {
      stack_t const ss = floor_stack();
      sigaltstack(&ss, &m_old_stack);
    }
    if (m_plan.time_limit) {
      struct itimerspec limit;
      std::memset(&limit, 0, sizeof limit);
      limit.it_value.tv_sec = 60;
      timer_settime(thread_timer(), 0, &limit, nullptr);
    }
  }

  ~installed() {
    if (m_plan.time_limit) {
      struct itimerspec off;
      std::memset(&off, 0, sizeof off);
      timer_settime(thread_timer(), 0, &off, nullptr);
    }
    if (m_plan.alternate_stack) sigaltstack(&m_old_stack, nullptr);
    if (m_plan.time_limit) sigaction(SIGALRM, &m_old_alarm, nullptr);
    for (int i = 0; i < m_plan.fault_actions && i < max_fault_actions; ++i)
      sigaction(fault_signals[i], &m_old[i], nullptr);
  }

  installed(installed const&) = delete;
  installed& operator=(installed const&) = delete;

 private:
  quarv_bench::floor_plan const& m_plan;
  struct sigaction m_old[max_fault_actions];
  struct sigaction m_old_alarm;
  stack_t m_old_stack;
};

}  // namespace

void quarv_bench::floor_success(floor_plan const& plan) {
  installed const on(plan);
  sigjmp_buf buf;
  if (sigsetjmp(buf, plan.save_mask) != 0) std::abort();  // never jumped to
  t_jump = &buf;
  asm volatile("" ::: "memory");  // the jump point is armed for the call, as in the trap
  t_jump = nullptr;
}

bool quarv_bench::floor_fault(floor_plan const& plan) {
  installed const on(plan);
  sigjmp_buf buf;
  if (sigsetjmp(buf, plan.save_mask) == 0) {
    t_jump = &buf;
    quarv_test::write_through_null();
    t_jump = nullptr;
    return false;
  }
  t_jump = nullptr;
  if (!plan.save_mask) pthread_sigmask(SIG_SETMASK, &t_interrupted_mask, nullptr);
  return true;
}

namespace {
// What the floor's scope found; one scope at a time.
struct sigaction g_scope_old[max_fault_actions];
stack_t g_scope_old_stack;
}  // namespace

quarv_bench::floor_scope::floor_scope() {
  struct sigaction const action = floor_action();
  for (int i = 0; i < max_fault_actions; ++i) sigaction(fault_signals[i], &action, &g_scope_old[i]);
  stack_t const ss = floor_stack();
  sigaltstack(&ss, &g_scope_old_stack);
}

quarv_bench::floor_scope::~floor_scope() {
  sigaltstack(&g_scope_old_stack, nullptr);
  for (int i = 0; i < max_fault_actions; ++i) sigaction(fault_signals[i], &g_scope_old[i], nullptr);
}
