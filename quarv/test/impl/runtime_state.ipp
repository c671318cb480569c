// SPDX-License-Identifier: MIT
// The C++ runtime's per-thread exception state across a jump. A fault inside a catch block, or in
// a destructor while an exception unwinds, leaves the runtime's stack of caught exceptions and its
// count of uncaught ones as they were at the fault, for the rest of the thread: a later bare
// `throw;` would rethrow the abandoned exception, and std::uncaught_exceptions() would stay
// positive. The trap records the state when it arms and puts it back after a jump, ending the
// abandoned catch blocks so their exception objects are released. Both libstdc++ and libc++abi
// implement the Itanium ABI's __cxa_get_globals(). Part of the monitor's implementation.
//
// Nothing here runs in the handler.
#ifndef QUARV_TEST_IMPL_RUNTIME_STATE_IPP
#define QUARV_TEST_IMPL_RUNTIME_STATE_IPP

#include <cxxabi.h>

#include <quarv/test/detail/trap.hpp>

// libc++abi exports __cxa_get_globals() but its <cxxabi.h> does not declare it.
#if defined(_LIBCPPABI_VERSION)
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() throw();
}  // namespace __cxxabiv1
#endif

namespace quarv {
namespace detail {
namespace {

// The Itanium ABI's layout of __cxa_eh_globals, whose definition the runtime keeps private.
struct eh_globals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// Not async-signal-safe: the runtime may set its state up on the thread's first use.
eh_globals* runtime_globals() { return reinterpret_cast<eh_globals*>(abi::__cxa_get_globals()); }

// Not async-signal-safe (see runtime_globals). Runs when a trap arms.
eh_state record_runtime_state() {
  eh_globals const* g = runtime_globals();
  eh_state s;
  s.caught = g->caught_exceptions;
  s.uncaught = g->uncaught_exceptions;
  return s;
}

// Not async-signal-safe: ending a catch destroys its exception. Runs after the jump.
void restore_runtime_state(eh_state const& s) {
  eh_globals* const g = runtime_globals();
  // Each call ends one level of the innermost abandoned catch; the bound only guards against a
  // stack the jump left inconsistent.
  for (int i = 0; g->caught_exceptions != s.caught && i < 100000; ++i) abi::__cxa_end_catch();
  g->uncaught_exceptions = s.uncaught;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_RUNTIME_STATE_IPP
