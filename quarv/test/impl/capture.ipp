// SPDX-License-Identifier: MIT
// The record of a trapped signal, taken inside the handler: the signal, its code, the faulting
// and interrupted addresses, and the return addresses of the interrupted thread. Nothing is
// allocated; names come later, and only on request. Part of the monitor's implementation;
// included by execution_monitor.ipp only.
//
// The walk uses the unwinder that C++ exceptions use (_Unwind_Backtrace), warmed on each thread's
// first trapping call, so that nothing is loaded or set up inside the handler. It reads the
// stack's unwind tables through the loader's lock-free lookup (glibc 2.35 and later); code that
// registered unwind tables of its own at run time makes it take a lock instead. A stack that is
// corrupt can make the walk fault: the fault ends the walk, and the record keeps the frames
// gathered so far.
#ifndef QUARV_TEST_IMPL_CAPTURE_IPP
#define QUARV_TEST_IMPL_CAPTURE_IPP

#include <unwind.h>

#include <cstdint>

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
namespace {

std::atomic<bool> g_capture_frames(true);
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads this flag");

struct walk {
  std::uintptr_t pc;  // the interrupted instruction: frames before it are the handler's own
  signal_record* record;
  int skipped;
  bool found;
};

// Async-signal-safe: stores one address per frame.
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

_Unwind_Reason_Code stop_at_once(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// Loads and sets up what the walk needs, outside any handler. Not async-signal-safe.
void warm_up_capture() { _Unwind_Backtrace(stop_at_once, 0); }

bool has_fault_address(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP;
}

// Fills b.record for a signal about to be trapped. Async-signal-safe.
QUARV_NO_ASAN void capture_frames(int sig, siginfo_t const* info, void const* ctx,
                                  thread_block& b) {
  signal_record& r = b.record;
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
  if (QUARV_GUARDED_WALK == 0 || sigsetjmp(b.walk_guard, 0) == 0) {
    b.walking = 1;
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
  b.walking = 0;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_CAPTURE_IPP
