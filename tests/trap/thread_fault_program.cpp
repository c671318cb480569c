// SPDX-License-Identifier: MIT
// The main thread sits inside the monitored cpp_main while a second thread, which runs no
// monitored call, writes to a read-only page. That fault is not the monitor's to report: the
// process must meet the action it had before the monitor, as if there were no monitor. Before the
// fault the thread says whether the monitor's action is the one in force, which is what hands the
// fault on.
//
// With TRAP_OWN_HANDLER=1 in the environment the program installs its own SIGSEGV handler
// before main runs; that handler writes one line and ends the process with exit code 42. With
// TRAP_FAULT=fpe the thread makes an arithmetic fault instead, which only the default action
// turns into a death by SIGFPE (a crash of the monitor's own would be a SIGSEGV or SIGABRT).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "faults.hpp"
#include "own_handler.hpp"

namespace {

void say(char const* line) {
  ssize_t const n = write(STDOUT_FILENO, line, std::strlen(line));
  (void)n;
}

bool monitors_action_in_force(int sig) {
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) != 0;
}

// A real SIGSEGV that memcheck does not count as an error of its own (the page is addressable,
// only the protection forbids the write), so the run stays clean when a handler survives it.
void write_to_read_only_page() {
  void* const page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  *static_cast<int volatile*>(page) = 1;
}

quarv_test::own_segv_handler_if const g_install_own_handler("TRAP_OWN_HANDLER");

void fault() {
  char const* how = std::getenv("TRAP_FAULT");
  bool const arithmetic = how != nullptr && std::strcmp(how, "fpe") == 0;
  say(monitors_action_in_force(arithmetic ? SIGFPE : SIGSEGV)
          ? "faulting with the monitor's action in force\n"
          : "faulting without the monitor's action\n");
  if (arithmetic)
    quarv_test::arithmetic_fault();
  else
    write_to_read_only_page();
}

}  // namespace

int cpp_main(int, char*[]) {
  alarm(20);  // a watchdog: should the fault loop instead of ending the process, SIGALRM ends it
  std::thread faulting(fault);
  faulting.join();
  return 0;  // never reached: the fault ends the process
}
