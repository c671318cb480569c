// SPDX-License-Identifier: MIT
// A time limit armed by a worker thread's trap. alarm() is process-directed and the kernel hands
// it to the main thread first when that thread does not block it, so the monitor has to pass it
// on to the worker. The main thread, meanwhile:
//   idle      only waits for the worker (it never made a trap)
//   in_trap   waits inside a monitored call of its own, trapping faults but with no time limit
// Each thread writes one line with its outcome.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <quarv/test/execution_monitor.hpp>

namespace {

std::string outcome(quarv::unit_test::callback0<int> const& f, bool catch_system_errors,
                    int timeout) {
  quarv::execution_monitor monitor;
  std::ostringstream s;
  try {
    int const r = monitor.execute(f, catch_system_errors, timeout);
    s << "returned " << r;
  } catch (quarv::execution_exception const& e) {
    s << static_cast<int>(e.code()) << ' ' << std::string(e.what().begin(), e.what().size());
  }
  return s.str();
}

int sleep_forever() {
  for (;;) pause();
}

std::string g_worker;

// The worker's alternate signal stack, in static storage far from every thread stack. Memcheck
// takes a jump between stacks closer than its largest frame (2 MiB) for a frame change and then
// flags the live frames as uninitialised; the stack the monitor maps for a thread of its own lies
// right beside that thread's stack. Forwarding, not the stack, is what this program is about.
alignas(64) char g_worker_signal_stack[256 * 1024];

void worker() {
  stack_t ss;
  ss.ss_sp = g_worker_signal_stack;
  ss.ss_size = sizeof g_worker_signal_stack;
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);
  g_worker = outcome(sleep_forever, true, 1);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string const mode = argc > 1 ? argv[1] : "";
  std::string main_line;
  if (mode == "idle") {
    std::thread t(worker);
    t.join();
    main_line = "idle";
  } else if (mode == "in_trap") {
    main_line = outcome(
        [] {
          std::thread t(worker);
          t.join();
          return 0;
        },
        true, 0);
  } else {
    std::cout << "unknown mode '" << mode << "'" << std::endl;
    return 2;
  }
  std::cout << "worker: " << g_worker << "\nmain: " << main_line << std::endl;
  return 0;
}
