// SPDX-License-Identifier: MIT
// The C++ runtime's per-thread exception state across a jump. A fault inside a catch block, or in
// a destructor while an exception unwinds, leaves the runtime's stack of caught exceptions and its
// count of uncaught ones as they were at the fault, for the rest of the thread: a later bare
// `throw;` would rethrow the abandoned exception, and std::uncaught_exceptions() would stay
// positive. The trap records the state when it arms and puts it back after a jump, ending the
// abandoned catch blocks so their exception objects are released. Both libstdc++ and libc++abi
// implement the Itanium ABI's __cxa_get_globals(). Part of the monitor's implementation.
#ifndef QUARV_TEST_IMPL_RUNTIME_STATE_IPP
#define QUARV_TEST_IMPL_RUNTIME_STATE_IPP

#include <cxxabi.h>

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

eh_globals* runtime_globals() { return reinterpret_cast<eh_globals*>(abi::__cxa_get_globals()); }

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

// Storage for the reports of trapped signals, set aside before the calls: throwing such a report
// then allocates nothing, which matters when the fault left the allocator's lock held. A few for
// the whole process rather than one per thread, so that a thread's first trapping call allocates
// nothing (a thread's first allocation makes the C library give it an arena of its own); a slot
// taken by a report is filled again by the next call that finds the store low.
std::size_t const spare_slots = 4;
std::atomic<void*> g_spare_reports[spare_slots];
std::atomic<int> g_spare_count(0);

// Not async-signal-safe: allocates. Cheap when the store is full: one relaxed load.
void keep_spare_reports(std::size_t size) {
  if (g_spare_count.load(std::memory_order_relaxed) >= 2) return;
  for (std::size_t i = 0; i < spare_slots; ++i) {
    if (g_spare_reports[i].load(std::memory_order_relaxed) != 0) continue;
    void* const mem = abi::__cxa_allocate_exception(size);
    void* expected = 0;
    if (g_spare_reports[i].compare_exchange_strong(expected, mem, std::memory_order_acq_rel)) {
      g_spare_count.fetch_add(1, std::memory_order_relaxed);
    } else {
      abi::__cxa_free_exception(mem);
    }
  }
}

// One set-aside report storage, or null when another thread took the last one.
void* take_spare_report() {
  for (std::size_t i = 0; i < spare_slots; ++i) {
    if (void* const mem = g_spare_reports[i].exchange(0, std::memory_order_acq_rel)) {
      g_spare_count.fetch_sub(1, std::memory_order_relaxed);
      return mem;
    }
  }
  return 0;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_RUNTIME_STATE_IPP
