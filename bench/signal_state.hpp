// SPDX-License-Identifier: MIT
// What a path leaves behind: the process's actions for the six signals the trap installs, and
// the calling thread's mask of them, read before a path runs and compared after it.
#ifndef QUARV_BENCH_SIGNAL_STATE_HPP
#define QUARV_BENCH_SIGNAL_STATE_HPP

#include <signal.h>

#include <string>

namespace quarv_bench {

struct signal_state {
  struct sigaction actions[6];  // SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGALRM
  sigset_t mask;                // the calling thread's
};

signal_state current_signal_state();

// The signals whose action or mask bit differ between a and b, "SIGSEGV action, SIGALRM mask";
// empty when none does.
std::string differences(signal_state const& a, signal_state const& b);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_SIGNAL_STATE_HPP
