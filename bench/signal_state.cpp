// SPDX-License-Identifier: MIT
#include "signal_state.hpp"

#include <cstring>

namespace quarv_bench {
namespace {

struct named_signal {
  int number;
  char const* name;
};
named_signal const signals[6] = {{SIGFPE, "SIGFPE"}, {SIGTRAP, "SIGTRAP"}, {SIGSEGV, "SIGSEGV"},
                                 {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}};

// The kernel's flag, which the C library's headers do not export.
#if !defined(SA_RESTORER) && defined(__linux__)
#define SA_RESTORER 0x04000000
#elif !defined(SA_RESTORER)
#define SA_RESTORER 0
#endif

// Field by field, and of the action's mask only the signals that exist: the C library copies no
// more than the kernel's part, so the rest holds whatever the storage held. SA_RESTORER is the C
// library's own flag, which it adds to every action it sets (a default action the process never
// set has none): it changes nothing about how the signal is handled.
bool same_action(struct sigaction const& a, struct sigaction const& b) {
  if ((a.sa_flags & ~SA_RESTORER) != (b.sa_flags & ~SA_RESTORER)) return false;
  bool const info = (a.sa_flags & SA_SIGINFO) != 0;
  if (info ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) return false;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) return false;
  return true;
}

}  // namespace

signal_state current_signal_state() {
  signal_state s;
  std::memset(&s, 0, sizeof s);
  for (int i = 0; i < 6; ++i) sigaction(signals[i].number, nullptr, &s.actions[i]);
  pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
  return s;
}

std::string differences(signal_state const& a, signal_state const& b) {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (!same_action(a.actions[i], b.actions[i]))
      out += std::string(out.empty() ? "" : ", ") + signals[i].name + " action";
    if (sigismember(&a.mask, signals[i].number) != sigismember(&b.mask, signals[i].number))
      out += std::string(out.empty() ? "" : ", ") + signals[i].name + " mask";
  }
  return out;
}

}  // namespace quarv_bench
