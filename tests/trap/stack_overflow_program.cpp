// SPDX-License-Identifier: MIT
// Recurses without bound inside cpp_main, so the stack overflow has to be reported like any other
// memory fault: the handler cannot run on the exhausted stack and needs an alternate one.
//
// With TRAP_OWN_ALTSTACK=1 in the environment the program installs an alternate signal stack
// of its own before main runs. The monitor must keep it rather than replace it; at exit the
// program writes one line on standard output saying whether that stack was still installed and
// whether the handler's frame landed on it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "faults.hpp"

// Under memcheck the handler's popped frames count as unaddressable; the scan at exit only wants
// to know whether they were ever written, so it tells the tool the bytes may be read.
#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif
#endif
#if !defined(VALGRIND_MAKE_MEM_DEFINED)
#define VALGRIND_MAKE_MEM_DEFINED(addr, len) ((void)0)
#endif

namespace {

std::size_t const own_stack_size = 512 * 1024;
alignas(64) char own_stack[own_stack_size];
unsigned char const untouched = 0xA5;

void say(char const* text) {
  ssize_t const n = write(STDOUT_FILENO, text, std::strlen(text));
  (void)n;
}

void report_own_stack() {
  stack_t current;
  bool const installed = sigaltstack(nullptr, &current) == 0 && current.ss_sp == own_stack &&
                         (current.ss_flags & SS_DISABLE) == 0;
  bool used = false;
  VALGRIND_MAKE_MEM_DEFINED(own_stack, own_stack_size);
  for (std::size_t i = 0; i < own_stack_size && !used; ++i)
    used = static_cast<unsigned char>(own_stack[i]) != untouched;
  say(installed ? "own alternate stack: kept" : "own alternate stack: replaced");
  say(used ? ", used\n" : ", unused\n");
}

// Runs before main, so the stack is in place before the monitor's first trap looks for one.
struct install_own_stack {
  install_own_stack() {
    char const* want = std::getenv("TRAP_OWN_ALTSTACK");
    if (want == nullptr || std::strcmp(want, "1") != 0) return;
    std::memset(own_stack, untouched, own_stack_size);
    stack_t ss;
    ss.ss_sp = own_stack;
    ss.ss_size = own_stack_size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) std::abort();
    std::atexit(report_own_stack);
  }
} const g_install_own_stack;

}  // namespace

int cpp_main(int, char*[]) {
  alarm(20);  // a watchdog: should the handler loop instead of jumping, SIGALRM ends the process
  return quarv_test::overflow_the_stack();
}
