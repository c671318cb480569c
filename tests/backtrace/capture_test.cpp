// SPDX-License-Identifier: MIT
// The record a trapped signal leaves: the signal, its code, the addresses, and return addresses
// gathered inside the handler without allocating. Heap traffic is counted with malloc itself
// interposed, which sees what operator new, the C++ runtime and the C library allocate alike.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

#include "faults.hpp"
#include "sanitizer.hpp"

#if !QUARV_TEST_SANITIZED
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<bool> g_counting(false);
std::atomic<long> g_allocations(0);
void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}
}  // namespace

extern "C" void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
  count();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
#endif

namespace {

using quarv::execution_exception;

struct capture_case {
  char const* name;
  std::function<int()> provoke;
  int timeout;
  int signal;
  int code;
  bool fault_address_is_null;
};

__attribute__((noinline)) int null_write_counted() {
#if !QUARV_TEST_SANITIZED
  g_allocations = 0;
  g_counting = true;
#endif
  return quarv_test::write_through_null();
}

__attribute__((noinline)) int abort_counted() {
#if !QUARV_TEST_SANITIZED
  g_allocations = 0;
  g_counting = true;
#endif
  std::abort();
}

TEST(Capture, RecordsTheSignalAndItsFramesWithoutAllocating) {
  capture_case const cases[] = {
      {"null write", null_write_counted, 0, SIGSEGV, SEGV_MAPERR, true},
      {"abort", abort_counted, 0, SIGABRT, SI_TKILL, true},
  };
  for (capture_case const& c : cases) {
    SCOPED_TRACE(c.name);
    quarv::execution_monitor monitor;
    try {
      monitor.execute(c.provoke, true, c.timeout);
      ADD_FAILURE() << "not reported";
    } catch (execution_exception const&) {
#if !QUARV_TEST_SANITIZED
      g_counting = false;
      EXPECT_EQ(g_allocations.load(), 0) << "from the fault to the report in hand";
#endif
    }
    quarv::signal_record const* const r = quarv::last_signal_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->fault_address == nullptr, c.fault_address_is_null);
    EXPECT_NE(r->instruction, nullptr);
    ASSERT_GE(r->frame_count, 3) << "the faulting frame and its callers";
    EXPECT_LE(r->frame_count, quarv::signal_record::max_frames);
    EXPECT_EQ(r->frames[0], r->instruction);
  }
}

TEST(Capture, AnExceptionLeavesNoRecord) {
  quarv::execution_monitor monitor;
  EXPECT_THROW(monitor.execute([]() -> int { throw 1; }), execution_exception);
  EXPECT_EQ(quarv::last_signal_record(), nullptr);
}

}  // namespace
