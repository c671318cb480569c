// SPDX-License-Identifier: MIT
// A SIGSEGV handler of the program's own, installed before main when a variable asks for it: its
// line on standard output and exit code 42 show that the program's action, not the monitor's or
// the default one, took a fault.
#ifndef QUARV_TESTS_SUPPORT_OWN_HANDLER_HPP
#define QUARV_TESTS_SUPPORT_OWN_HANDLER_HPP

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quarv_test {

// Async-signal-safe: write and _exit.
inline void own_segv_handler(int) {
  static char const line[] = "program's own SIGSEGV handler\n";
  ssize_t const n = write(STDOUT_FILENO, line, sizeof line - 1);
  static_cast<void>(n);
  _exit(42);
}

// Installs own_segv_handler for SIGSEGV when the environment variable `name` is "1". Meant for a
// namespace-scope object, so that it is in force before main.
struct own_segv_handler_if {
  explicit own_segv_handler_if(char const* name) {
    char const* const want = std::getenv(name);
    if (want == nullptr || std::strcmp(want, "1") != 0) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = own_segv_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
  }
};

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_OWN_HANDLER_HPP
