// SPDX-License-Identifier: MIT
// Each trapping thread's own memory: the alternate signal stack on which the handler runs, the
// record the handler fills and the thread's timer. One mapping per thread, made on its first
// trapping call and unmapped when the thread ends. Part of the monitor's implementation; included
// by execution_monitor.ipp only.
#ifndef QUARV_TEST_IMPL_THREAD_BLOCK_IPP
#define QUARV_TEST_IMPL_THREAD_BLOCK_IPP

#include <sys/mman.h>

#include <cstring>

#include <new>

namespace quarv {
namespace detail {
namespace {

struct thread_block {
  void* mapping;
  std::size_t mapping_size;
  stack_t stack;  // the library's alternate stack, at the start of the mapping

  // The alternate stack. A program's own stack that is large enough is used as it is; otherwise
  // the library's is put in for each outermost trapping call and the program's put back after.
  bool program_stack_serves;
  int stack_swaps;   // traps of this thread that have the library's stack in
  bool stack_kept;   // left in by calls inside a runner scope
  stack_t kept_old;  // the program's stack, to put back when the thread leaves the scope

  // Time limits.
  timer_t limit_timer;
  bool has_limit_timer;
  volatile sig_atomic_t alarm_held;  // a limit's SIGALRM came while no trap could take it
  volatile sig_atomic_t deferrals;   // times the current expiry waited for the C library

  // The trapped signal, as the handler saw it.
  signal_record record;
  volatile sig_atomic_t walking;  // the handler is walking the stack; a fault ends the walk
  sigjmp_buf walk_guard;

  // What this thread holds of the shared installation, so a child of fork() knows its own.
  int live_faults;
  int live_alarm;
  int scopes;

  bool warmed;          // the unwinder has been set up on this thread
  bool record_is_last;  // the last report on this thread was of a trapped signal
};

QUARV_TLS_INITIAL_EXEC thread_local thread_block* t_block = 0;

// The C library's own suggestion; since glibc 2.34 a run-time value, which grows with the
// processor's vector state (AVX-512, AMX).
std::size_t system_stack_size() {
#if defined(_SC_SIGSTKSZ)
  long const n = sysconf(_SC_SIGSTKSZ);
  if (n > 0) return static_cast<std::size_t>(n);
#endif
  return SIGSTKSZ;
}

// Room for the kernel's signal frame with the widest vector state, for the unwinder's walk, and
// more under sanitizers, whose interceptors run on this stack too.
std::size_t library_stack_size() {
  std::size_t const floor = std::size_t(QUARV_SANITIZED ? 256 : 64) * 1024;
  std::size_t const suggested = 4 * system_stack_size();
  return suggested > floor ? suggested : floor;
}

bool stack_serves(stack_t const& s) {
  return (s.ss_flags & SS_DISABLE) == 0 && s.ss_size >= system_stack_size();
}

void release_thread_block(void* p);

pthread_key_t g_block_key;
pthread_once_t g_block_key_once = PTHREAD_ONCE_INIT;
void make_block_key() { pthread_key_create(&g_block_key, release_thread_block); }

// A thread's end: the key's destructor, which (unlike a thread_local's) registers nothing and
// allocates nothing on the thread's first call. Never unmaps a stack that is still installed.
void release_thread_block(void* p) {
  thread_block* const b = static_cast<thread_block*>(p);
  stack_t current;
  if (sigaltstack(0, &current) == 0 && current.ss_sp == b->stack.ss_sp &&
      (current.ss_flags & SS_DISABLE) == 0) {
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, 0);
  }
  if (b->has_limit_timer) timer_delete(b->limit_timer);
  t_block = 0;
  munmap(b->mapping, b->mapping_size);
}

// This thread's block, made on first use: one mapping, guard page, stack, then the block. Not
// async-signal-safe. Null only when the mapping fails; the thread then traps without an
// alternate stack (a stack overflow goes unreported) and without a record.
thread_block* this_thread_block() {
  if (t_block != 0) return t_block;
  pthread_once(&g_block_key_once, make_block_key);
  std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t const stack = library_stack_size();
  std::size_t const block = (sizeof(thread_block) + page - 1) / page * page;
  std::size_t const size = page + stack + block;
  void* const mem = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  mprotect(mem, page, PROT_NONE);  // a guard page, so an overflowing handler faults cleanly
  thread_block* const b = new (static_cast<char*>(mem) + page + stack) thread_block();
  b->mapping = mem;
  b->mapping_size = size;
  b->stack.ss_sp = static_cast<char*>(mem) + page;
  b->stack.ss_size = stack;
  b->stack.ss_flags = 0;
  pthread_setspecific(g_block_key, b);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_block = b;
  return b;
}

// Puts the library's alternate stack in for a trapping call when the program's does not serve.
// Returns whether it did, with the program's in old. Costs one system call, and only then.
bool swap_in_stack(thread_block& b, stack_t& old, bool keep) {
  if (b.program_stack_serves) return false;
  if (b.stack_swaps > 0 || b.stack_kept) return false;  // already in
  if (sigaltstack(&b.stack, &old) != 0) return false;
  if (stack_serves(old)) {
    // The program has a stack of its own now, large enough: use that from here on.
    sigaltstack(&old, 0);
    b.program_stack_serves = true;
    return false;
  }
  if (keep) {
    b.stack_kept = true;
    b.kept_old = old;
    return false;
  }
  ++b.stack_swaps;
  return true;
}

// Puts the program's alternate stack back after the call that swapped it in.
void swap_out_stack(thread_block& b, stack_t const& old) {
  --b.stack_swaps;
  sigaltstack(&old, 0);
}

// A call outside any runner scope on a thread that kept the library's stack from one inside:
// from now on the stack is swapped per call again, and the program's goes back after this one.
void unkeep_stack(thread_block& b, stack_t& old) {
  b.stack_kept = false;
  old = b.kept_old;
  ++b.stack_swaps;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_THREAD_BLOCK_IPP
