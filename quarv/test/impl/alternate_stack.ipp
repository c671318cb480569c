// SPDX-License-Identifier: MIT
// The alternate signal stack on which the handler runs, so that a stack overflow is reported. A
// program's own stack that is large enough is used as it is; otherwise the library's (one per
// thread, in the thread's block) is put in for each outermost trapping call and the program's is
// put back after it. Inside a runner scope the library's stays in between calls, until the thread
// ends or makes a call outside any scope. Part of the monitor's implementation.
//
// Nothing here runs in the handler.
#ifndef QUARV_TEST_IMPL_ALTERNATE_STACK_IPP
#define QUARV_TEST_IMPL_ALTERNATE_STACK_IPP

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <quarv/test/impl/trap_platform.ipp>

namespace quarv {
namespace detail {
namespace {

// One thread's alternate stacks: the library's, and what the program has.
struct stack_state {
  stack_t stack;              // the library's, in the thread's block
  bool program_stack_serves;  // the program's own is large enough: never swap
  int stack_swaps;            // traps of this thread that have the library's stack in
  bool stack_kept;            // left in by calls inside a runner scope
  stack_t kept_old;           // the program's stack, to put back when the thread leaves the scope
};

// The C library's own suggestion; since glibc 2.34 a run-time value, which grows with the
// processor's vector state (AVX-512, AMX). Not async-signal-safe (sysconf).
std::size_t system_stack_size() {
#if defined(_SC_SIGSTKSZ)
  long const n = sysconf(_SC_SIGSTKSZ);
  if (n > 0) return static_cast<std::size_t>(n);
#endif
  return SIGSTKSZ;
}

// Room for the kernel's signal frame with the widest vector state, for the unwinder's walk, and
// more under sanitizers, whose interceptors run on this stack too. Not async-signal-safe.
std::size_t library_stack_size() {
  std::size_t const floor = std::size_t(QUARV_SANITIZED ? 256 : 64) * 1024;
  std::size_t const suggested = 4 * system_stack_size();
  return suggested > floor ? suggested : floor;
}

// Whether a stack is in force and large enough for the handler. Not async-signal-safe.
bool stack_serves(stack_t const& s) {
  return (s.ss_flags & SS_DISABLE) == 0 && s.ss_size >= system_stack_size();
}

// Puts the library's alternate stack in for a trapping call when the program's does not serve.
// Returns whether it did, with the program's in old. Costs one system call, and only then.
// Not async-signal-safe.
bool swap_in_stack(stack_state& s, stack_t& old, bool keep) {
  if (s.program_stack_serves) return false;
  if (s.stack_swaps > 0 || s.stack_kept) return false;  // already in
  if (sigaltstack(&s.stack, &old) != 0) return false;
  if (stack_serves(old)) {
    // The program has a stack of its own now, large enough: use that from here on.
    sigaltstack(&old, 0);
    s.program_stack_serves = true;
    return false;
  }
  if (keep) {
    s.stack_kept = true;
    s.kept_old = old;
    return false;
  }
  ++s.stack_swaps;
  return true;
}

// The stack for one trapping call: inside a scope the library's stays in after the call; a call
// outside any scope on a thread that kept it from one inside swaps per call again, and the
// program's goes back after this one. Returns whether the caller must swap the program's (old)
// back when the call ends. Not async-signal-safe.
bool stack_for_call(stack_state& s, stack_t& old, bool in_scope) {
  if (in_scope) {
    swap_in_stack(s, old, true);
    return false;
  }
  if (s.stack_kept) {
    s.stack_kept = false;
    old = s.kept_old;
    ++s.stack_swaps;
    return true;
  }
  return swap_in_stack(s, old, false);
}

// Puts the program's alternate stack back after the call that swapped it in.
// Not async-signal-safe.
void swap_out_stack(stack_state& s, stack_t const& old) {
  --s.stack_swaps;
  sigaltstack(&old, 0);
}

// A thread's end: the library's stack must not be in force when its memory goes.
// Not async-signal-safe.
void release_stack(stack_state const& s) {
  stack_t current;
  if (sigaltstack(0, &current) == 0 && current.ss_sp == s.stack.ss_sp &&
      (current.ss_flags & SS_DISABLE) == 0) {
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, 0);
  }
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_ALTERNATE_STACK_IPP
