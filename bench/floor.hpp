// SPDX-License-Identifier: MIT
// The floor of a monitored call: the system calls the trap cannot avoid, made directly and with
// nothing else, so that the monitor's own cost is what is left above it.
#ifndef QUARV_BENCH_FLOOR_HPP
#define QUARV_BENCH_FLOOR_HPP

namespace quarv_bench {

// What one trapped call must make, besides the callback. This is the one place to change when the
// trap's system calls change; the census (syscall_census.hpp) checks each plan against the path
// it stands for.
struct floor_plan {
  int fault_actions;     // fault signals whose action is installed before the call, restored after
  bool alternate_stack;  // a stack of the monitor's own for the handler, then the program's back
  bool time_limit;       // SIGALRM's action installed and restored, the thread's timer set, reset
  // The jump point saves the signal mask (sigsetjmp's rt_sigprocmask; the jump puts it back).
  // Otherwise the handler keeps the interrupted mask and it is put back after the jump: only a
  // fault pays that system call.
  bool save_mask;
};

// A call on the per-call path, on a thread without an alternate stack of its own:
// 5 + 5 sigaction, 2 sigaltstack and the jump point's rt_sigprocmask.
constexpr floor_plan per_call_plan = {5, true, false, true};
// The same with a time limit: 2 more sigaction and 2 timer_settime.
constexpr floor_plan per_call_limit_plan = {5, true, true, true};
// A call inside a runner scope: the actions and the stack stay installed, and the jump point makes
// no system call; a fault puts the mask back after the jump.
constexpr floor_plan in_scope_plan = {0, false, false, false};

// One call that succeeds: the plan around a jump point that is not used.
void floor_success(floor_plan const& plan);
// One call that faults: the plan around a null write whose handler jumps back.
// Returns whether the write really faulted and came back through the handler.
bool floor_fault(floor_plan const& plan);

// Keeps the floor's handler installed for the fault signals and its alternate stack on this
// thread, as a runner scope keeps the monitor's, so that floor_fault(in_scope_plan) can fault.
class floor_scope {
 public:
  floor_scope();
  ~floor_scope();
  floor_scope(floor_scope const&) = delete;
  floor_scope& operator=(floor_scope const&) = delete;
};

}  // namespace quarv_bench

#endif  // QUARV_BENCH_FLOOR_HPP
