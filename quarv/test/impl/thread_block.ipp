// SPDX-License-Identifier: MIT
// Each trapping thread's own memory: one mapping, made on the thread's first trapping call and
// unmapped when the thread ends, that holds the library's alternate signal stack behind a guard
// page and the state of each concern that the handler reads (the stack, the time limits, the
// record, the walk of the stack, the way a call ends, a taken-over return), and the thread's
// reading of its signal mask. A mapping rather than thread_local storage,
// so that a thread's first trapping call allocates nothing (a thread's first allocation makes the C
// library give it an arena of its own) and the handler reads it through one initial-exec pointer.
// Part of the monitor's implementation.
//
// In the handler: the this_thread_ accessors, and t_block read directly.
#ifndef QUARV_TEST_IMPL_THREAD_BLOCK_IPP
#define QUARV_TEST_IMPL_THREAD_BLOCK_IPP

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

#include <quarv/test/impl/alternate_stack.ipp>
#include <quarv/test/impl/call_ending.ipp>
#include <quarv/test/impl/capture.ipp>
#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/takeover.ipp>
#include <quarv/test/impl/time_limits.ipp>

namespace quarv {
namespace detail {
namespace {

struct thread_block {
  call_ending ending;  // first: its exception object wants the mapping's alignment
  void* mapping;
  std::size_t mapping_size;
  stack_state stack;
  limit_state limits;
  capture_state capture;
  mask_state mask;
  stack_walk walk;
  return_takeover takeover;
};

QUARV_TLS_INITIAL_EXEC thread_local thread_block* t_block = 0;

void release_thread_block(void* p);

pthread_key_t g_block_key;
pthread_once_t g_block_key_once = PTHREAD_ONCE_INIT;

// Not async-signal-safe.
void make_block_key() { pthread_key_create(&g_block_key, release_thread_block); }

// A thread's end: the key's destructor, which (unlike a thread_local's) registers nothing and
// allocates nothing on the thread's first call. Never unmaps a stack that is still installed.
// Not async-signal-safe.
void release_thread_block(void* p) {
  thread_block* const b = static_cast<thread_block*>(p);
  release_stack(b->stack);
  release_limit(b->limits);
  release_stub(b->takeover);
  t_block = 0;
  munmap(b->mapping, b->mapping_size);
}

// This thread's block, made on first use: one mapping, guard page, stack, then the block. Null
// only when the mapping fails; the thread then traps without an alternate stack (a stack overflow
// goes unreported) and without a record. Not async-signal-safe.
thread_block* this_thread_block() {
  if (t_block != 0) return t_block;
  pthread_once(&g_block_key_once, make_block_key);
  std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t const stack = (library_stack_size() + page - 1) / page * page;  // the block aligned
  std::size_t const block = (sizeof(thread_block) + page - 1) / page * page;
  std::size_t const size = page + stack + block;
  void* const mem = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  mprotect(mem, page, PROT_NONE);  // a guard page, so an overflowing handler faults cleanly
  thread_block* const b = new (static_cast<char*>(mem) + page + stack) thread_block();
  b->mapping = mem;
  b->mapping_size = size;
  b->stack.stack.ss_sp = static_cast<char*>(mem) + page;
  b->stack.stack.ss_size = stack;
  b->stack.stack.ss_flags = 0;
  b->takeover.stub = -1;
  b->walk.act_at = -1;
  pthread_setspecific(g_block_key, b);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_block = b;
  return b;
}

}  // namespace

// Async-signal-safe.
capture_state* this_thread_capture() { return t_block != 0 ? &t_block->capture : 0; }

// Async-signal-safe.
call_ending* this_thread_ending() { return t_block != 0 ? &t_block->ending : 0; }

// Async-signal-safe.
return_takeover* this_thread_takeover() { return t_block != 0 ? &t_block->takeover : 0; }

// Async-signal-safe.
limit_state* this_thread_limits() { return t_block != 0 ? &t_block->limits : 0; }

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_THREAD_BLOCK_IPP
