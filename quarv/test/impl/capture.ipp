// SPDX-License-Identifier: MIT
// The record of a trapped signal: the signal, its code, the faulting and interrupted addresses,
// and the return addresses of the interrupted thread (filled by the handler's walk of the stack,
// stack_walk.ipp), taken inside the handler without allocating; and the record's interface
// (last_signal_record, set_signal_capture). Names come later, and only on request. Part of the
// monitor's implementation.
//
// In the handler: begin_record, has_fault_address, capture_wanted.
#ifndef QUARV_TEST_IMPL_CAPTURE_IPP
#define QUARV_TEST_IMPL_CAPTURE_IPP

#include <signal.h>

#include <atomic>

#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/signal_record.hpp>

namespace quarv {
namespace detail {

// One thread's record, in its block.
struct capture_state {
  signal_record record;  // the trapped signal, as the handler saw it
  bool warmed;           // the unwinders have been set up on this thread
  bool record_is_last;   // the last report on this thread was of a trapped signal
};

// This thread's record, or null when the thread has no block (defined with the block).
// Async-signal-safe.
QUARV_HIDDEN capture_state* this_thread_capture();

namespace {

std::atomic<bool> g_capture_frames(true);
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads this flag");

// Loads and sets up what the handler's walks and unwinds need on this thread, once, outside any
// handler: both the walks' unwinder and the C++ runtime's own, which unwinds. Not
// async-signal-safe.
void prepare_capture(capture_state& c) {
  if (c.warmed) return;
  prepare_walker();
  g_walker.backtrace(stop_at_once, 0);
  _Unwind_Backtrace(stop_at_once, 0);
  c.warmed = true;
}

// Whether the record gets return addresses beyond the interrupted instruction. Async-signal-safe.
bool capture_wanted() { return g_capture_frames.load(std::memory_order_relaxed); }

// The signals whose siginfo_t carries the faulting address. Async-signal-safe.
QUARV_NO_ASAN bool has_fault_address(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP;
}

// Starts the record of a signal about to end a call: its details and the interrupted
// instruction; the walk adds the return addresses. Async-signal-safe.
QUARV_NO_ASAN void begin_record(int sig, siginfo_t const* info, void const* ctx, capture_state& c) {
  signal_record& r = c.record;
  r.signal = sig;
  r.code = info != 0 ? info->si_code : 0;
  r.fault_address = info != 0 && has_fault_address(sig) ? info->si_addr : 0;
  r.instruction = interrupted_pc(ctx);
  r.frame_count = 0;
  if (r.instruction == 0) return;
  r.frames[0] = r.instruction;
  r.frame_count = 1;
}

// The record of a limit that expired before its call could start: nothing was interrupted.
// Not async-signal-safe (it is not needed there).
void record_limit_before_start(capture_state& c) {
  signal_record& r = c.record;
  r.signal = SIGALRM;
  r.code = SI_TIMER;
  r.fault_address = 0;
  r.instruction = 0;
  r.frame_count = 0;
}

// Notes what the last report on this thread was: of a trapped signal (the record is its) or not.
// Not async-signal-safe.
void note_report(bool of_trapped_signal) {
  if (capture_state* const c = this_thread_capture()) c->record_is_last = of_trapped_signal;
}

}  // namespace
}  // namespace detail

// Not async-signal-safe.
signal_record const* last_signal_record() {
  detail::capture_state const* const c = detail::this_thread_capture();
  return c != 0 && c->record_is_last ? &c->record : 0;
}

// Not async-signal-safe.
void detail::set_signal_capture(bool on) { g_capture_frames.store(on, std::memory_order_relaxed); }

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_CAPTURE_IPP
