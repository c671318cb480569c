// SPDX-License-Identifier: MIT
// Fails in named functions, so that a backtrace has something to name. The first argument says how:
//   segv            a null write in crash_in_a_named_function, called from cpp_main
//   overflow        unbounded recursion in recurse_without_end
//   throw           a std::runtime_error, which carries no record
//   thread-abort    execute() on a second thread, abort_in_a_named_function calls abort
//   thread-timeout  execute() on a second thread with a 1 s limit, spin_in_a_named_function spins
//   segv-in-handler a null write in the program's own SIGUSR1 handler, which cpp_main raises: the
//                   trace passes through the signal trampoline
//   locked-heap     aborts inside free() with the allocator's lock held, so that nothing
//                   allocates again: not main's report, and not the backtrace
// The thread modes print "caught <code>: <message>" and the backtrace of the record on standard
// output, and return 0. The test finds the lines it expects through the "line:" markers below.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <quarv/test/backtrace.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

volatile int g_never = 0;  // keeps the recursion and the spin from being folded away

__attribute__((noinline, no_sanitize("undefined"))) void crash_in_a_named_function() {
  int volatile* volatile p = nullptr;
  *p = 1;  // line: the null write
}

__attribute__((noinline, no_sanitize("undefined"))) int recurse_without_end(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return recurse_without_end(depth + 1) + frame[0];
}

__attribute__((noinline)) void abort_in_a_named_function() {
  std::abort();  // line: the abort
}

__attribute__((noinline)) void spin_in_a_named_function() {
  while (!g_never) {
  }
}

namespace {

struct run_on_thread {
  void (*function)();
  int operator()() {
    function();
    return 0;
  }
};

// The worker's alternate signal stack, in static storage far from every thread stack: memcheck
// takes a jump between stacks closer than its largest frame for a frame change and then flags the
// live frames as uninitialised, and the stack the monitor maps for a thread lies beside its stack.
alignas(64) char g_worker_signal_stack[256 * 1024];

void execute_on_a_thread(void (*function)(), int timeout) {
  std::thread worker([=] {
    stack_t ss;
    ss.ss_sp = g_worker_signal_stack;
    ss.ss_size = sizeof g_worker_signal_stack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
    quarv::execution_monitor monitor;
    try {
      monitor.execute(quarv::unit_test::callback0<int>(run_on_thread{function}), true, timeout);
      std::cout << "returned\n";
    } catch (quarv::execution_exception const& e) {
      std::cout << "caught " << static_cast<int>(e.code()) << ": " << e.what() << "\n";
      if (quarv::signal_record const* r = quarv::last_signal_record())
        quarv::write_backtrace(std::cout, *r);
      else
        std::cout << "no record\n";
    }
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
  });
  worker.join();
}

// Not a tail call, so that the handler keeps a frame of its own.
extern "C" __attribute__((noinline)) void crash_in_a_handler(int) {
  crash_in_a_named_function();
  asm volatile("");
}

}  // namespace

int cpp_main(int argc, char* argv[]) {
  char const* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "segv") == 0) {
    crash_in_a_named_function();  // line: the call
  } else if (std::strcmp(mode, "segv-in-handler") == 0) {
    std::signal(SIGUSR1, crash_in_a_handler);
    std::raise(SIGUSR1);
  } else if (std::strcmp(mode, "overflow") == 0) {
    return recurse_without_end(0);
  } else if (std::strcmp(mode, "throw") == 0) {
    throw std::runtime_error("boom");
  } else if (std::strcmp(mode, "locked-heap") == 0) {
    std::thread idle([] { pause(); });  // the allocator locks only with a second thread
    idle.detach();
    char* volatile chunk = static_cast<char*>(std::malloc(2000));
    char* volatile fence = static_cast<char*>(std::malloc(16));
    std::free(chunk);
    std::free(chunk);
    (void)fence;
  } else if (std::strcmp(mode, "thread-abort") == 0) {
    execute_on_a_thread(abort_in_a_named_function, 0);
  } else if (std::strcmp(mode, "thread-timeout") == 0) {
    execute_on_a_thread(spin_in_a_named_function, 1);
  } else {
    return 2;
  }
  return 0;
}
