// SPDX-License-Identifier: MIT
// How a trapped call ends: unwound, so that every destructor between the interrupted code and the
// trap runs (a lock_guard, a unique_lock, a test framework's scope objects), or by the plain jump
// when nothing would run or something forbids the unwind; and, when neither is safe, the process
// ends honestly with the usual report lines. Part of the monitor's implementation.
//
// The unwind is the one asynchronous thread cancellation makes: a forced unwind started from the
// handler (or from the program's own code, after a taken-over return), through the kernel's
// signal frame into the interrupted code, with a stop function that runs the C library's own
// cleanup buffers as it passes their frames and ends with siglongjmp at the trap. What it cannot
// do, by the C++ runtime's rules: run the cleanups of a frame whose current call site has no entry
// in its table (a call of a function the compiler knows cannot throw, any point of a noexcept
// function, a loop without calls); the personality would terminate there. Such frames are left
// behind as if they had returned: the signal context is set to the caller of the outermost one,
// and the unwind starts from there. Their own locals leak.
//
// What this deliberately does not do: unwind under another unwinder than libgcc's (there a
// rethrowing catch (...) would turn the unwind into an ordinary exception that runs on past the
// trap: the plain jump ends those calls); unwind through live frames of the system's
// code (a fault inside the C library jumps, as it may hold a lock its cleanups would need), except
// a wait that glibc built for cancellation; restart a destructor that faults (the plain jump then
// ends the call); wait for a destructor that blocks for ever (the bound ends the process).
//
// In the handler: everything here but prepare_ending.
#ifndef QUARV_TEST_IMPL_CALL_ENDING_IPP
#define QUARV_TEST_IMPL_CALL_ENDING_IPP

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/impl/capture.ipp>
#include <quarv/test/impl/report_line.ipp>
#include <quarv/test/impl/runtime_state.ipp>
#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/impl/trapped_signals.ipp>

// glibc's list of C cleanup buffers (pthread_cleanup_push in C), which its own cancellation runs
// as it unwinds; exported since glibc 2.2.5.
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer*, void (*)(void*), void*);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer*, int);
}

namespace quarv {
namespace detail {

// What the implementation's parts reach of a trap, beyond its public members.
struct trap_parts {
  // Async-signal-safe.
  static std::uintptr_t body_sp(signal_handler const& t) { return t.m_body_sp; }
  // Async-signal-safe.
  static unsigned uncaught_at_arm(signal_handler const& t) { return t.m_eh.uncaught; }
  // Async-signal-safe.
  static long long deadline(signal_handler const& t) { return t.m_deadline; }
  // This thread's innermost trap, or null. Async-signal-safe.
  static signal_handler* top() { return signal_handler::s_active_handler; }
  // Async-signal-safe.
  static bool armed(signal_handler const& t) { return t.m_armed != 0; }
  // Set as the body is called, before any signal may end it by an unwind. Async-signal-safe.
  static void set_body_sp(signal_handler& t, std::uintptr_t sp) { t.m_body_sp = sp; }
  // The plain jump to the trap's jump point: nothing between is unwound. Async-signal-safe.
  [[noreturn]] static void jump(signal_handler& t, int sig) {
    t.m_armed = 0;  // a jump point serves once
    t.m_caught_signal = sig;
    siglongjmp(t.m_sigjmp_buf, sig);
  }
};

// One thread's way of ending a call, in the thread's block. The exception object of the unwind is
// first, so that its address is the state's.
struct call_ending {
  _Unwind_Exception exception;
  volatile sig_atomic_t unwinding;  // a forced unwind of this thread's is under way
  int signal;                       // the signal the call ends with
  signal_handler* trap;             // the trap it ends at
  std::uintptr_t trap_sp;           // the trap's stack pointer at the call
  std::uintptr_t floor;             // no frame and no cleanup buffer lies below this
  std::uintptr_t start_pc;          // the frame the unwind starts at, as the signal frame gives it
  bool started;                     // the stop function has reached that frame
  int restarts;                     // catch (...) blocks that swallowed the unwind
  std::terminate_handler program_terminate;
};

// This thread's, or null (defined with the thread's block). Async-signal-safe.
QUARV_HIDDEN call_ending* this_thread_ending();

namespace {

char const unwind_class[8] = {'Q', 'R', 'V', '\0', 'E', 'N', 'D', '\0'};

// Appends to a file descriptor.
struct fd_sink {
  int fd;
  // Async-signal-safe.
  void operator()(char const* p, std::size_t n) const {
    ssize_t const r = write(fd, p, n);
    (void)r;
  }
};

std::atomic<int> g_ending_process(0);
std::atomic<process_end_hook> g_process_end_hook(0);
static_assert(std::atomic<process_end_hook>::is_always_lock_free, "the handler reads the hook");

// The process ends here with the report of code and what, as the library's main would print it,
// written with write(2) alone, and why on standard error: a call that could not be ended safely.
// The first thread to get here writes; others wait for the end. Async-signal-safe.
[[noreturn]] void end_process(execution_exception::error_code code, unit_test::const_string what,
                              char const* why) {
  if (g_ending_process.exchange(1) == 0) {
    if (process_end_hook const hook = g_process_end_hook.load()) {
      capture_state const* const c = this_thread_capture();
      hook(code, what.begin(), what.size(), c != 0 ? &c->record : 0);
    }
    static char const errors[] =
        "******** errors detected; see standard output for details ********\n";
    fd_sink out = {STDOUT_FILENO};
    out("\n", 1);
    put_report_line(out, code, what);
    out("\n", 1);
    fd_sink err = {STDERR_FILENO};
    if (why != 0) err(why, std::strlen(why));
    err(errors, sizeof errors - 1);
    _exit(200);
  }
  for (;;) pause();
}

// The row of a signal that is in the table. Async-signal-safe.
int row_of(int sig) { return signal_index(sig); }

// The report of row i of the table, for end_process. Async-signal-safe.
[[noreturn]] void end_process_with(int row, char const* why) {
  trapped_signal const& s = signal_handler::s_signals[row];
  end_process(s.code, unit_test::const_string(s.message, s.message_size), why);
}

// The dummy buffer's cleanup, never run. Async-signal-safe.
void ignore_cleanup(void*) {}

// Runs glibc's C cleanup buffers that lie in [floor, limit), innermost first, as glibc's own
// cancellation does: a dummy buffer pushed and popped at once gives the list's head.
// Async-signal-safe (two thread-local stores each, then the cleanup itself).
QUARV_NO_ASAN void run_c_cleanups(std::uintptr_t floor, std::uintptr_t limit) {
  for (int i = 0; i < 64; ++i) {
    struct _pthread_cleanup_buffer probe;
    _pthread_cleanup_push(&probe, ignore_cleanup, 0);
    struct _pthread_cleanup_buffer* const head = probe.__prev;
    _pthread_cleanup_pop(&probe, 0);
    std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(head);
    if (head == 0 || at >= limit || at < floor) return;
    _pthread_cleanup_pop(head, 1);  // unlinks it, then runs it
  }
}

// Whether one of glibc's C cleanup buffers lies in [floor, limit). Async-signal-safe.
QUARV_NO_ASAN bool c_cleanups_in(std::uintptr_t floor, std::uintptr_t limit) {
  struct _pthread_cleanup_buffer probe;
  _pthread_cleanup_push(&probe, ignore_cleanup, 0);
  std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(probe.__prev);
  _pthread_cleanup_pop(&probe, 0);
  return probe.__prev != 0 && at >= floor && at < limit;
}

// The C++ runtime counts the exceptions it throws; a destructor run by this unwind asks
// std::uncaught_exceptions() whether it runs because of one, as a test framework's section does
// to tell an early end. So the unwind counts as one while it lasts. Async-signal-safe (a load and
// a store to this thread's runtime state).
QUARV_NO_ASAN void count_the_unwind(int delta) { runtime_globals()->uncaught_exceptions += delta; }

// The plain jump to the trap's jump point: nothing between is unwound. Async-signal-safe.
[[noreturn]] QUARV_NO_ASAN void jump_to(signal_handler& t, int sig) { trap_parts::jump(t, sig); }

// The unwind has reached the trap, or something went wrong on the way (a destructor faulted, the
// runtime gave up, a catch block threw): the jump ends it, with the signal it was ending with.
// Async-signal-safe.
[[noreturn]] QUARV_NO_ASAN void leave_unwind(call_ending& e) {
#if QUARV_ASAN
  // The unwound frames' redzones are still poisoned, and the unwinder's own frames, the landing
  // pads' calls and the sanitizer's interceptor of the jump run over them: they are dead now.
  std::uintptr_t const below = e.floor > 65536 ? e.floor - 65536 : 0;
  __asan_unpoison_memory_region(reinterpret_cast<void*>(below), e.trap_sp - below);
#endif
  count_the_unwind(-1);
  std::set_terminate(e.program_terminate);
  e.unwinding = 0;
  jump_to(*e.trap, e.signal);
}

// Called for each frame of the forced unwind. Async-signal-safe.
QUARV_NO_ASAN _Unwind_Reason_Code stop_at_trap(int, _Unwind_Action actions, _Unwind_Exception_Class,
                                               _Unwind_Exception*, _Unwind_Context* ctx,
                                               void* arg) {
  call_ending& e = *static_cast<call_ending*>(arg);
  if (!e.started) {
    // The handler's own frames and the signal frame come first.
    int before = 0;
    if (_Unwind_GetIPInfo(ctx, &before) == e.start_pc && before != 0) e.started = true;
    if ((actions & _UA_END_OF_STACK) == 0) return _URC_NO_REASON;
  }
  std::uintptr_t const cfa = _Unwind_GetCFA(ctx);
  bool const end = (actions & _UA_END_OF_STACK) != 0 || cfa >= e.trap_sp;
  if (cfa >= e.floor) run_c_cleanups(e.floor, end ? e.trap_sp : cfa);
  if (end) leave_unwind(e);
  return _URC_NO_REASON;
}

// The runtime's terminate during the unwind (a frame that could not be unwound after all): the
// plain jump instead. Another thread's terminate goes to the program's handler. Async-signal-safe
// for the thread that is unwinding.
[[noreturn]] void terminate_during_unwind() {
  call_ending* const e = this_thread_ending();
  if (e != 0 && e->unwinding) leave_unwind(*e);
  std::terminate_handler const program = e != 0 ? e->program_terminate : 0;
  if (program != 0) program();
  std::abort();
}

[[noreturn]] void begin_unwind(call_ending& e);

// A catch (...) that ended without rethrowing deletes the unwind's exception, at the end of that
// catch block, in the program's own frame: the unwind goes on from there, within a bound. If the
// catch block threw an exception of its own instead, the plain jump ends the call.
// Async-signal-safe (as begin_unwind).
void unwind_exception_deleted(_Unwind_Reason_Code, _Unwind_Exception* x) {
  call_ending& e = *reinterpret_cast<call_ending*>(x);
  if (!e.unwinding) return;
  // The unwind counts as one uncaught exception; more means the catch block threw one of its own.
  if (++e.restarts > 100 ||
      runtime_globals()->uncaught_exceptions > trap_parts::uncaught_at_arm(*e.trap) + 1)
    leave_unwind(e);
  e.started = true;
  e.floor = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  count_the_unwind(-1);
  begin_unwind(e);
}

// Starts (or goes on with) the forced unwind towards e.trap, which end_call has marked as
// unwinding. Returns only if the unwinder fails to start it. Async-signal-safe.
[[noreturn]] QUARV_NO_ASAN void begin_unwind(call_ending& e) {
  std::memset(&e.exception, 0, sizeof e.exception);
  std::memcpy(&e.exception.exception_class, unwind_class, sizeof unwind_class);
  e.exception.exception_cleanup = unwind_exception_deleted;
  count_the_unwind(+1);
  _Unwind_ForcedUnwind(&e.exception, stop_at_trap, &e);
  leave_unwind(e);  // no unwind information on the way
}

// Ends the call at trap t from the signal context ctx, after a walk w of its frames: unwound when
// there is something to run, by the plain jump when not. start is the first frame to unwind from;
// the frames before it are left as if they had returned, kept holding the kept registers of frame
// start. The thread's mask becomes the interrupted code's, so that a fault in a destructor reaches
// the handler (which then jumps). Async-signal-safe.
[[noreturn]] QUARV_NO_ASAN void end_call(call_ending& e, signal_handler& t, int sig, void* ctx,
                                         stack_walk const& w, int start,
                                         std::uintptr_t const* kept) {
  // Every C cleanup buffer above the interrupted stack pointer runs, those of frames left behind
  // too: the trap's final siglongjmp would otherwise run them itself, from stack memory that the
  // unwind has used again.
  // Under another unwinder than libgcc's (LLVM's, with libc++abi) a catch (...) that rethrows
  // would raise the unwind again as an ordinary exception, which runs past the trap into the
  // caller's frames; ThreadSanitizer counts a handler as running until it returns or jumps, and
  // would take every destructor the unwind runs for a call inside it. There the call ends by the
  // plain jump.
  if (!g_libgcc_unwinder || QUARV_TSAN) jump_to(t, sig);
  std::uintptr_t const floor = interrupted_sp(ctx);
  bool anything = c_cleanups_in(floor, trap_parts::body_sp(t));
  for (int i = start; i < w.count && !anything; ++i) anything = w.frames[i].state == cleanup_here;
  if (!anything || start >= w.count) jump_to(t, sig);
  if (start > 0 && !set_context_to_caller(ctx, kept_registers, kept, kept_count, w.frames[start].sp,
                                          w.frames[start].ip))
    jump_to(t, sig);
  e.signal = sig;
  e.trap = &t;
  e.trap_sp = trap_parts::body_sp(t);
  e.floor = floor;
  e.start_pc = reinterpret_cast<std::uintptr_t>(interrupted_pc(ctx));
  e.started = false;
  e.restarts = 0;
  e.program_terminate = std::set_terminate(terminate_during_unwind);
  // Marked before the mask lets a limit's signal in (one may be pending: a look again that came
  // due): it must find the call ending, not end it again by a jump from inside this function.
  e.unwinding = 1;
  pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ctx)->uc_sigmask, 0);
  begin_unwind(e);
}

// An exception is on its way (between its throw and its catch) on this thread, that was not when
// trap t armed: an unwind now would run into it. Async-signal-safe.
QUARV_NO_ASAN bool exception_in_flight(signal_handler const& t) {
  return runtime_globals()->uncaught_exceptions > trap_parts::uncaught_at_arm(t);
}

// A fault (or an abort, or a breakpoint) that the armed trap t takes, after the walk w of its
// frames (walked: the interrupted frame was found). Faults in the program's own frames are
// unwound; the frames of abort() itself and of those that raise a signal on purpose are left
// behind; a fault with any other frame of the system's code live jumps, as that code may hold a
// lock. Async-signal-safe.
[[noreturn]] QUARV_NO_ASAN void end_after_fault(call_ending& e, stack_walk const& w,
                                                signal_handler& t, int sig, void* ctx,
                                                bool walked) {
  if (sig == SIGABRT && walked) {
    // The C library aborts from inside its allocator when it finds the heap corrupt, with the
    // allocator's lock held for good: nothing may allocate again, the report included.
    for (int i = 0; i < w.count; ++i) {
      walked_frame const& f = w.frames[i];
      if (in_allocator(f.exact ? f.ip : f.ip - 1)) end_process_with(row_of(SIGABRT), 0);
    }
  }
  if (!walked || !w.reached_trap || exception_in_flight(t)) jump_to(t, sig);
  int run = 0;
  while (run < w.count && w.frames[run].system) ++run;
  if (run > 0 && w.frames[run - 1].kind != raises_on_purpose) jump_to(t, sig);
  for (int i = run; i < w.count; ++i)
    if (w.frames[i].system) jump_to(t, sig);
  end_call(e, t, sig, ctx, w, w.last_left + 1, w.kept_after_left);
}

}  // namespace

// Not async-signal-safe (it is not needed there).
void set_process_end_hook(process_end_hook hook) { g_process_end_hook.store(hook); }

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_CALL_ENDING_IPP
