// SPDX-License-Identifier: MIT
// Moments of a trap that a monitored call cannot reach on purpose, reproduced with the trap's
// own pieces (the same ones catch_signals() puts together):
//   before_arm <fault>      the trap is installed but its jump point is not recorded yet; a real
//                           fault there must get the action in force before the trap: the
//                           process dies of it. It says first that the monitor's action is in
//                           force.
//   before_arm_own <fault>  the same window, with the program's own handler installed first and
//                           the signal raised: that handler must run, and be back in force after
//                           the trap ends.
//   after_jump <fault>      a first fault has jumped to the jump point and the trap is still
//                           live (in catch_signals() this is the moment before the throw); a
//                           second fault must not land on the used jump point again: the
//                           process dies of it.
//   out_of_order <inner>    two traps, the outer one ended first while the inner one, unarmed
//                           or armed, is still live: the trap-stack assertion must stop the
//                           process, even though a live armed trap could take its abort.
// <fault> is segv (null write), fpe (integer divide by zero) or abort; <inner> unarmed or armed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quarv/test/detail/trap.hpp>

#include "faults.hpp"

namespace {

using quarv::detail::signal_handler;

void say(std::string const& text) {
  ssize_t const n = write(STDOUT_FILENO, text.data(), text.size());
  (void)n;
}

using quarv_test::arithmetic_fault;
using quarv_test::write_through_null;

int signal_of(std::string const& fault) {
  if (fault == "segv") return SIGSEGV;
  if (fault == "fpe") return SIGFPE;
  if (fault == "abort") return SIGABRT;
  say("unknown fault '" + fault + "'\n");
  _exit(2);
}

void provoke(int sig) {
  switch (sig) {
    case SIGSEGV: write_through_null(); break;
    case SIGFPE: arithmetic_fault(); break;
    default: std::abort();
  }
}

volatile sig_atomic_t g_own_runs = 0;
extern "C" void own_handler(int) { g_own_runs = g_own_runs + 1; }

int before_arm(int sig) {
  signal_handler trap(true, 0);
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  say((now.sa_flags & SA_SIGINFO) != 0 ? "faulting with the monitor's action in force\n"
                                       : "faulting without the monitor's action\n");
  provoke(sig);
  say("the fault before the jump point was survived\n");
  return 3;
}

int before_arm_own(int sig) {
  struct sigaction own;
  std::memset(&own, 0, sizeof own);
  own.sa_handler = own_handler;
  sigemptyset(&own.sa_mask);
  sigaction(sig, &own, nullptr);
  {
    signal_handler trap(true, 0);
    raise(sig);
  }
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  say("own handler ran " + std::to_string(g_own_runs) + " time(s); in force after the trap: " +
      (now.sa_handler == own_handler ? "yes" : "no") + "\n");
  return 0;
}

volatile int g_arrivals = 0;  // survives the jump: static and volatile

int after_jump(int second) {
  signal_handler trap(true, 0);
  int const sig = sigsetjmp(signal_handler::jump_buffer(), 1);
  if (sig == 0) {
    trap.arm();
    write_through_null();
    say("the first fault was not trapped\n");
    return 3;
  }
  g_arrivals = g_arrivals + 1;
  if (g_arrivals > 1) {
    say("looped back to the jump point\n");
    _exit(4);
  }
  say("trapped signal " + std::to_string(sig) + "\n");
  provoke(second);  // the trap is live and its actions installed, but its jump point is used
  say("the second fault was survived\n");
  return 5;
}

// The traps live on the heap so that they can be ended in the wrong order.
int out_of_order(bool armed) {
  signal_handler* const outer = new signal_handler(true, 0);
  signal_handler* const inner = new signal_handler(true, 0);
  if (sigsetjmp(signal_handler::jump_buffer(), 1) == 0) {
    if (armed) inner->arm();
    delete outer;
    say("ending the outer trap first was survived\n");
    delete inner;
    return 3;
  }
  say("the failed assertion's abort was trapped\n");
  return 4;
}

}  // namespace

int main(int argc, char* argv[]) {
  alarm(20);  // a watchdog: a signal that loops instead of ending the process meets SIGALRM
  if (argc != 3) {
    say("usage: trap_window before_arm|before_arm_own|after_jump segv|fpe|abort\n"
        "       trap_window out_of_order unarmed|armed\n");
    return 2;
  }
  std::string const mode = argv[1];
  if (mode == "out_of_order") {
    std::string const inner = argv[2];
    if (inner == "unarmed" || inner == "armed") return out_of_order(inner == "armed");
    say("unknown inner trap '" + inner + "'\n");
    return 2;
  }
  int const sig = signal_of(argv[2]);
  if (mode == "before_arm") return before_arm(sig);
  if (mode == "before_arm_own") return before_arm_own(sig);
  if (mode == "after_jump") return after_jump(sig);
  say("unknown mode '" + mode + "'\n");
  return 2;
}
