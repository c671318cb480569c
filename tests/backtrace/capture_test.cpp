// SPDX-License-Identifier: MIT
// The record a trapped signal leaves: the signal, its code, the addresses, and return addresses
// gathered inside the handler without allocating, at most signal_record::max_frames of them. Heap
// traffic is counted with malloc itself interposed, which sees what operator new, the C++ runtime
// and the C library allocate alike.
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

#include "faults.hpp"
#include "sanitizer.hpp"

#if !QUARV_TEST_SANITIZED
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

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
extern "C" void* memalign(std::size_t alignment, std::size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  count();
  void* const p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
#endif

namespace {

using quarv::execution_exception;

// Counts every allocation from here until the report is in hand.
void start_counting() {
#if !QUARV_TEST_SANITIZED
  g_allocations = 0;
  g_counting = true;
#endif
}

__attribute__((noinline)) int null_write_counted() {
  start_counting();
  return quarv_test::write_through_null();
}

__attribute__((noinline)) int abort_counted() {
  start_counting();
  std::abort();
}

// A null write `depth` frames below the call: the work after each call keeps it a real frame.
__attribute__((noinline)) int fault_deep_down(int depth) {
  if (depth == 0) return quarv_test::write_through_null();
  int const r = fault_deep_down(depth - 1);
  __asm__ __volatile__("" ::: "memory");
  return r;
}

struct capture_case {
  char const* name;
  std::function<int()> provoke;
  int signal;
  int code;
  bool fault_address_is_null;
  int frames;  // exactly this many; 0: the faulting frame and at least two callers
};

capture_case const cases[] = {
    {"null write", null_write_counted, SIGSEGV, SEGV_MAPERR, true, 0},
    {"abort", abort_counted, SIGABRT, SI_TKILL, true, 0},
    // Deeper than the record: it keeps the innermost frames, as many as it has room for.
    {"null write 200 frames down", [] { return fault_deep_down(200); }, SIGSEGV, SEGV_MAPERR, true,
     quarv::signal_record::max_frames},
};

TEST(Capture, RecordsTheSignalAndItsFrames) {
  for (capture_case const& c : cases) {
    SCOPED_TRACE(c.name);
    quarv::execution_monitor monitor;
    EXPECT_THROW(monitor.execute(c.provoke, true, 0), execution_exception);
    quarv::signal_record const* const r = quarv::last_signal_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->fault_address == nullptr, c.fault_address_is_null);
    EXPECT_NE(r->instruction, nullptr);
    EXPECT_EQ(r->frames[0], r->instruction);
    if (c.frames == 0) {
      EXPECT_GE(r->frame_count, 3) << "the faulting frame and its callers";
      EXPECT_LE(r->frame_count, quarv::signal_record::max_frames);
    } else {
      ASSERT_EQ(r->frame_count, c.frames);
      // The fault, the innermost call's return into the recursion, then the recursion itself: the
      // one return address of its call to itself, all the way to the record's end.
      for (int i = 3; i < r->frame_count; ++i)
        EXPECT_EQ(r->frames[i], r->frames[2]) << "frame " << i;
    }
  }
}

// Eight in a row, so that the storage set aside for the reports must be filled again in between:
// no fault allocates from the moment it happens to the moment its report is caught.
TEST(Capture, EachOfEightFaultsInARowAllocatesNothingFromTheFaultToItsReport) {
  if (QUARV_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizer's allocator replaces malloc, so it cannot be interposed";
#if !QUARV_TEST_SANITIZED
  for (int round = 0; round < 8; ++round) {
    for (capture_case const& c : {cases[0], cases[1]}) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      quarv::execution_monitor monitor;
      try {
        monitor.execute(c.provoke, true, 0);
        ADD_FAILURE() << "not reported";
      } catch (execution_exception const&) {
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
      }
    }
  }
#endif
}

TEST(Capture, AnExceptionLeavesNoRecord) {
  quarv::execution_monitor monitor;
  EXPECT_THROW(monitor.execute([]() -> int { throw 1; }), execution_exception);
  EXPECT_EQ(quarv::last_signal_record(), nullptr);
}

}  // namespace
