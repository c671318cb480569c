// SPDX-License-Identifier: MIT
// Handing a signal that no trap takes to the action the program had before the monitor's: for a
// fault on a thread without a trap, in a trap's unarmed moments, or a program's own SIGALRM. The
// earlier handler is called directly, so the monitor's action stays in force for the traps of
// other threads. Part of the monitor's implementation.
//
// "The earlier action" is what the innermost trap of this thread found, unless that was the
// monitor's own, else what the first holder in the process found.
//
// In the handler: everything here.
#ifndef QUARV_TEST_IMPL_CHAINING_IPP
#define QUARV_TEST_IMPL_CHAINING_IPP

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/impl/shared_actions.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/impl/trapped_signals.ipp>

namespace quarv {
namespace detail {

// Async-signal-safe.
QUARV_NO_ASAN signal_action const* earlier_action(int sig, signal_handler const* top) {
  int const row = signal_index(sig);
  if (row < 0) return 0;
  for (signal_handler const* t = top; t != 0; t = t->m_prev_handler) {
    bool const installed = row == alarm_index ? t->m_alarm_installed : t->m_faults_installed;
    // What a trap found is the monitor's own when another holder was live: look further down.
    if (installed && !is_monitor_action(saved_action(*t, row))) return &saved_action(*t, row);
  }
  return original_action(sig);
}

namespace {

// Sends sig to this thread again with the same siginfo_t, so a death by it keeps its origin (a
// fault's code and address) for whoever reads it: a debugger, a core dump. Async-signal-safe.
QUARV_NO_ASAN void raise_again(int sig, siginfo_t* info) {
#if defined(SYS_rt_tgsigqueueinfo)
  if (info != 0 && syscall(SYS_rt_tgsigqueueinfo, getpid(), kernel_thread_id(), sig, info) == 0)
    return;
#else
  (void)info;
#endif
  raise(sig);
}

// A fault that the instruction raises again when the handler returns to it. (A breakpoint's
// SIGTRAP does not: the instruction after it runs.) Async-signal-safe.
QUARV_NO_ASAN bool refaults(int sig, siginfo_t const* info) {
  return info != 0 && info->si_code > 0 &&
         (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
}

// The default action, which ends the process for all six: put it back and let the signal come
// again once the handler returns and unblocks it. Nothing else runs after that. A fault the kernel
// raised comes again by itself, from the same instruction with the same details.
// Async-signal-safe.
QUARV_NO_ASAN void take_default_action(int sig, siginfo_t* info) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, 0);
  if (!refaults(sig, info)) raise_again(sig, info);
}

// Hands the signal on as the kernel would have delivered it to the earlier action: ignored, the
// default action, or its handler with its flags' meaning: its sa_mask added while it runs, the
// signal itself unblocked for SA_NODEFER, and SA_RESETHAND's reset to SIG_DFL before the call
// (kept for the monitor's later deliveries, and for what it puts back). Async-signal-safe,
// provided the earlier handler is.
QUARV_NO_ASAN void forward_to_earlier(int sig, siginfo_t* info, void* ctx,
                                      signal_handler const* top) {
  struct sigaction const* before = earlier_action(sig, top);
  if (before == 0) return;
  int const row = signal_index(sig);
  bool const reset = (before->sa_flags & SA_RESETHAND) != 0;
  if (reset && g_reset_by_delivery[row]) return take_default_action(sig, info);
  if ((before->sa_flags & SA_SIGINFO) == 0 && before->sa_handler == SIG_IGN) return;
  if ((before->sa_flags & SA_SIGINFO) == 0 && before->sa_handler == SIG_DFL)
    return take_default_action(sig, info);
  if (reset) g_reset_by_delivery[row] = 1;
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &before->sa_mask, &saved);
  if (before->sa_flags & SA_NODEFER) {
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    pthread_sigmask(SIG_UNBLOCK, &self, 0);
  }
  if (before->sa_flags & SA_SIGINFO)
    before->sa_sigaction(sig, info, ctx);
  else
    before->sa_handler(sig);
  pthread_sigmask(SIG_SETMASK, &saved, 0);
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_CHAINING_IPP
