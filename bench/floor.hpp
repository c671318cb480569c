// SPDX-License-Identifier: MIT
// The floor of a monitored call: the system calls the trap makes, made directly and with nothing
// else, so that the monitor's own cost is what is left above it.
#ifndef QUARV_BENCH_FLOOR_HPP
#define QUARV_BENCH_FLOOR_HPP

namespace quarv_bench {

// What one trapped call holds of the one installation of the actions that all live calls share:
// the first holder in the process installs, the last restores, the others count themselves in and
// out. The floors make what a correct trap of the monitor's design must make, and no more; the
// census (syscall_census.hpp) checks each plan against the path it stands for, and names any call
// the trap makes beyond it (report.cpp).
//
// Whatever the plan, a thread reads its alternate stack and its signal mask once per installation
// (one sigaltstack, one rt_sigprocmask that also unblocks what the call needs); a thread without
// a stack gets the floor's, and keeps it between calls. The jump point does not save the mask: a
// fault puts it back after the jump. The handler checks for a child of vfork (getpid) and
// unblocks the faults for its walk of the stack (one rt_sigprocmask).
struct floor_plan {
  bool fault_actions;  // holds the five fault signals' actions
  bool time_limit;     // holds SIGALRM's action too; the thread's timer set, then reset
};

// A lone call: 5 + 5 sigaction, 1 sigaltstack, 1 rt_sigprocmask.
constexpr floor_plan per_call_plan = {true, false};
// The same with a time limit: 2 more sigaction and 2 timer_settime.
constexpr floor_plan per_call_limit_plan = {true, true};
// A call inside the floor's scope, which holds both sets: no system call.
constexpr floor_plan in_scope_plan = {false, false};

// One call that succeeds: the plan around a jump point that is not used, and body (when given)
// inside it, for a call that stays live while others come and go.
void floor_success(floor_plan const& plan, void (*body)() = nullptr);
// One call that faults: the plan around a null write whose handler jumps back.
// Returns whether the write really faulted and came back through the handler.
bool floor_fault(floor_plan const& plan);

// Holds both sets for as long as it lives, as a runner scope holds the monitor's, so that
// floor_fault(in_scope_plan) can fault. One at a time, on any thread.
class floor_scope {
 public:
  floor_scope();
  ~floor_scope();
  floor_scope(floor_scope const&) = delete;
  floor_scope& operator=(floor_scope const&) = delete;
};

// Takes the floor's own alternate stack off the calling thread when it is in force there (the
// thread had none): a thread that goes on to measure the monitor must not lend it the floor's.
// Threads that end do this themselves.
void floor_leave_thread();

}  // namespace quarv_bench

#endif  // QUARV_BENCH_FLOOR_HPP
