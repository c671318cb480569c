// SPDX-License-Identifier: MIT
// The alternate signal stack on which the handler runs, so that a stack overflow is reported. A
// program's own stack that is large enough is used as it is; otherwise the library's (one per
// thread, in the thread's block) is put in for the call. A program's own that is too small comes
// back after each call; a thread that has none keeps the library's between calls, until it ends,
// so that a call makes no system call for the stack once the thread's is known. Part of the
// monitor's implementation.
//
// Nothing here runs in the handler.
#ifndef QUARV_TEST_IMPL_ALTERNATE_STACK_IPP
#define QUARV_TEST_IMPL_ALTERNATE_STACK_IPP

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/trap_platform.ipp>

namespace quarv {
namespace detail {
namespace {

// One thread's alternate stacks: the library's, and what the program has.
struct stack_state {
  stack_t stack;              // the library's, in the thread's block
  bool library_in;            // the library's is in force on the thread
  bool program_stack_serves;  // the program's own was large enough at the last reading
  unsigned installation;      // the installation of the actions in which the stack was last read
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

// The stack for one trapping call: the program's own when it is large enough, else the
// library's. The thread's stack is read once per installation of the actions (one system call)
// and taken to stay as it was read until the installation ends. A thread that had none keeps the
// library's after the call, until it ends; a program's own stack that is too small goes back after
// the call, and then the function returns true, with it in old. Not async-signal-safe.
bool stack_for_call(stack_state& s, stack_t& old) {
  unsigned const now = installation_now();
  if (s.installation == now && (s.library_in || s.program_stack_serves)) return false;
  s.installation = now;
  if (sigaltstack(0, &old) != 0) return false;
  bool const ours = (old.ss_flags & SS_DISABLE) == 0 && old.ss_sp == s.stack.ss_sp;
  s.library_in = ours;
  s.program_stack_serves = !ours && stack_serves(old);
  if (ours || s.program_stack_serves) return false;
  if (sigaltstack(&s.stack, 0) != 0) return false;
  s.library_in = true;
  return (old.ss_flags & SS_DISABLE) == 0;
}

// Puts the program's alternate stack back after the call that swapped it out.
// Not async-signal-safe.
void swap_out_stack(stack_state& s, stack_t const& old) {
  sigaltstack(&old, 0);
  s.library_in = false;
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
