// SPDX-License-Identifier: MIT
// The record of a trapped signal: the signal, its code, the faulting and interrupted addresses,
// and the return addresses of the interrupted thread, taken inside the handler without
// allocating, and the record's interface (last_signal_record, set_signal_capture). Names come
// later, and only on request. Part of the monitor's implementation.
//
// The walk uses the unwinder that C++ exceptions use (_Unwind_Backtrace), warmed on each thread's
// first trapping call, so that nothing is loaded or set up inside the handler. It reads the
// stack's unwind tables through the loader's lock-free lookup (glibc 2.35 and later); code that
// registered unwind tables of its own at run time makes it take a lock instead. A stack that is
// corrupt can make the walk fault: the fault ends the walk, and the record keeps the frames
// gathered so far.
//
// In the handler: end_faulted_walk, capture_frames and collect_frame (through the unwinder).
#ifndef QUARV_TEST_IMPL_CAPTURE_IPP
#define QUARV_TEST_IMPL_CAPTURE_IPP

#include <setjmp.h>
#include <signal.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>

#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/signal_record.hpp>

// ThreadSanitizer keeps its own list of jump points and drops, at each new one, those deeper on
// the stack than it; a jump point made on the alternate stack makes it drop the trap's own. Under
// it the walk goes unguarded.
#if defined(__SANITIZE_THREAD__)
#define QUARV_GUARDED_WALK 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARV_GUARDED_WALK 0
#endif
#endif
#if !defined(QUARV_GUARDED_WALK)
#define QUARV_GUARDED_WALK 1
#endif

namespace quarv {
namespace detail {

// One thread's record, in its block.
struct capture_state {
  signal_record record;           // the trapped signal, as the handler saw it
  volatile sig_atomic_t walking;  // the handler is walking the stack; a fault ends the walk
  sigjmp_buf walk_guard;
  bool warmed;          // the unwinder has been set up on this thread
  bool record_is_last;  // the last report on this thread was of a trapped signal
};

// This thread's record, or null when the thread has no block (defined with the block).
// Async-signal-safe.
QUARV_HIDDEN capture_state* this_thread_capture();

namespace {

std::atomic<bool> g_capture_frames(true);
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads this flag");

struct walk {
  std::uintptr_t pc;  // the interrupted instruction: frames before it are the handler's own
  signal_record* record;
  int skipped;
  bool found;
};

// Stores one address per frame. Async-signal-safe.
QUARV_NO_ASAN _Unwind_Reason_Code collect_frame(_Unwind_Context* ctx, void* arg) {
  walk& w = *static_cast<walk*>(arg);
  int before_insn = 0;
  std::uintptr_t const ip = _Unwind_GetIPInfo(ctx, &before_insn);
  if (!w.found) {
    // The handler's frames and the signal trampoline come first; the interrupted frame is the one
    // whose address is the interrupted instruction itself.
    if (ip == w.pc) {
      w.found = true;
    } else if (++w.skipped > 32) {
      return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
  }
  if (ip == 0 || w.record->frame_count >= signal_record::max_frames) return _URC_END_OF_STACK;
  w.record->frames[w.record->frame_count] = reinterpret_cast<void const*>(ip);
  ++w.record->frame_count;
  return _URC_NO_REASON;
}

// Ends the warm-up walk at its first frame. Not async-signal-safe (never run in a handler).
_Unwind_Reason_Code stop_at_once(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// Loads and sets up what the walk needs on this thread, once, outside any handler.
// Not async-signal-safe.
void prepare_capture(capture_state& c) {
  if (c.warmed) return;
  _Unwind_Backtrace(stop_at_once, 0);
  c.warmed = true;
}

// The signals whose siginfo_t carries the faulting address. Async-signal-safe.
bool has_fault_address(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP;
}

// A fault of the walk itself reached the handler: the walk ends there, and the record keeps what
// it had. Returns only when the walk did not fault. Async-signal-safe.
QUARV_NO_ASAN void end_faulted_walk(capture_state* c, int sig) {
  if (c != 0 && c->walking && (sig == SIGSEGV || sig == SIGBUS)) {
    c->walking = 0;
    siglongjmp(c->walk_guard, 1);
  }
}

// Fills the record for a signal about to be trapped. Async-signal-safe.
QUARV_NO_ASAN void capture_frames(int sig, siginfo_t const* info, void const* ctx,
                                  capture_state& c) {
  signal_record& r = c.record;
  r.signal = sig;
  r.code = info != 0 ? info->si_code : 0;
  r.fault_address = info != 0 && has_fault_address(sig) ? info->si_addr : 0;
  r.instruction = interrupted_pc(ctx);
  r.frame_count = 0;
  if (r.instruction == 0) return;
  r.frames[0] = r.instruction;
  r.frame_count = 1;
  if (!g_capture_frames.load(std::memory_order_relaxed)) return;

  walk w;
  w.pc = reinterpret_cast<std::uintptr_t>(r.instruction);
  w.record = &r;
  w.skipped = 0;
  w.found = false;
  if (QUARV_GUARDED_WALK == 0 || sigsetjmp(c.walk_guard, 0) == 0) {
    c.walking = 1;
    if (sig == SIGSEGV || sig == SIGBUS) {
      // The signal being handled is blocked; a fault of the walk must reach the handler instead
      // of killing the process. The jump to the trap puts the mask back.
      sigset_t faults;
      sigemptyset(&faults);
      sigaddset(&faults, sig);
      pthread_sigmask(SIG_UNBLOCK, &faults, 0);
    }
    _Unwind_Backtrace(collect_frame, &w);
  }
  c.walking = 0;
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

// The record of a limit that a trap took as the call above it ended: the thread was in the
// monitor's own code, so the frames are those of the calls in which the trap's call was made.
// Not async-signal-safe (it is not needed there).
void record_limit_below(capture_state& c) {
  record_limit_before_start(c);
  if (!g_capture_frames.load(std::memory_order_relaxed)) return;
  walk w;
  w.pc = 0;
  w.record = &c.record;
  w.skipped = 0;
  w.found = true;
  _Unwind_Backtrace(collect_frame, &w);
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
