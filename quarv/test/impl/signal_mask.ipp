// SPDX-License-Identifier: MIT
// The calling thread's signal mask around a trapping call. A thread may block the signals the trap
// relies on (thread pools often block every signal, and a parent can leave SIGALRM blocked across
// exec): a blocked fault kills the process, a blocked SIGALRM never comes. So the signals a call
// needs are unblocked for it and blocked again after it, and a call that a fault or a limit ends
// gets back the mask it started with, whatever the abandoned frames did to it (system() blocks
// SIGCHLD, for one). Part of the monitor's implementation.
//
// Reading the mask costs a system call, which replaces the one a jump point with the mask would
// make. A thread's mask is read once per installation of the actions: at its first trapping call
// while any call or runner scope holds them, and it is taken to stay as it was until the last of
// them ends. A call that nests on the thread, or comes while others are live, makes no system call
// for the mask unless the thread blocks what it needs.
//
// Nothing here runs in the handler.
#ifndef QUARV_TEST_IMPL_SIGNAL_MASK_IPP
#define QUARV_TEST_IMPL_SIGNAL_MASK_IPP

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include <quarv/test/detail/trap.hpp>

namespace quarv {
namespace detail {
namespace {

// Every signal held off while the monitor itself allocates or takes a lock inside its
// installation (the one-time preparations, the report store's refill): a program's handler that
// called execute there would fail at once, as it must, but throwing that report allocates, and
// the allocator's lock would be this very thread's. Two system calls, on those steps alone.
class signals_held {
 public:
  // Not async-signal-safe (it is not needed there).
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &m_before);
  }
  // Not async-signal-safe (it is not needed there).
  ~signals_held() { pthread_sigmask(SIG_SETMASK, &m_before, 0); }

 private:
  signals_held(signals_held const&);
  signals_held& operator=(signals_held const&);
  sigset_t m_before;
};

// A set of rows of the trapped-signal table, one bit each.
typedef unsigned signal_rows;
signal_rows const fault_rows = (1u << signal_handler::fault_count) - 1;
signal_rows const alarm_row = 1u << signal_handler::fault_count;

// One thread's knowledge of its mask, in the thread's block.
struct mask_state {
  sigset_t program;     // the mask the monitor last read on this thread
  signal_rows blocked;  // which of the six the program blocks in it
  unsigned generation;  // the installation in which it was read; 0: never
  signal_rows ensured;  // unblocked, or found unblocked, for the live traps of this thread
};

// Counts installations of the actions. A thread's readings of its own signal state (its mask
// here, its alternate stack in alternate_stack.ipp) hold for the installation in which they were
// made: the last holder's end makes every thread's stale.
std::atomic<unsigned> g_installation(1);

// Not async-signal-safe (it is not needed there).
unsigned installation_now() { return g_installation.load(std::memory_order_acquire); }

// The last holder of the actions has let go. Not async-signal-safe (it is not needed there).
void installations_expire() { g_installation.fetch_add(1, std::memory_order_acq_rel); }

// The signals of a set of rows. Not async-signal-safe (it is not needed there).
sigset_t signals_of(signal_rows rows) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i <= signal_handler::fault_count; ++i)
    if (rows & (1u << i)) sigaddset(&set, signal_handler::s_signals[i].number);
  return set;
}

// What a trap did to the mask, to undo it.
struct mask_change {
  signal_rows unblocked;       // rows it unblocked, to block again when the call returns
  signal_rows ensured_before;  // the thread's ensured rows before it
};

// Makes sure the rows `needed` are unblocked for a call, reading the mask when the thread's last
// reading is from an earlier installation. Not async-signal-safe.
mask_change unblock_for_call(mask_state& m, signal_rows needed) {
  mask_change change = {0, m.ensured};
  signal_rows const missing = needed & ~m.ensured;
  if (missing == 0) return change;
  unsigned const now = installation_now();
  if (m.generation != now) {
    // Read and unblock in one call: what the mask was is what the call's end and a jump restore.
    sigset_t const set = signals_of(missing);
    pthread_sigmask(SIG_UNBLOCK, &set, &m.program);
    m.generation = now;
    m.blocked = 0;
    for (int i = 0; i <= signal_handler::fault_count; ++i)
      if (sigismember(&m.program, signal_handler::s_signals[i].number) == 1) m.blocked |= 1u << i;
    change.unblocked = missing & m.blocked;
  } else if ((missing & m.blocked) != 0) {
    change.unblocked = missing & m.blocked;
    sigset_t const set = signals_of(change.unblocked);
    pthread_sigmask(SIG_UNBLOCK, &set, 0);
  }
  m.ensured |= missing;
  return change;
}

// The call has returned: what the program blocked is blocked again. Not async-signal-safe.
void restore_after_call(mask_state& m, mask_change const& change) {
  if (change.unblocked != 0) {
    sigset_t const set = signals_of(change.unblocked);
    pthread_sigmask(SIG_BLOCK, &set, 0);
  }
  m.ensured = change.ensured_before;
}

// A fault or a limit ended the call: the mask the monitor read before it comes back, whatever
// the abandoned frames left (the jump leaves the handler's own), but for what the traps below
// this one on the thread need unblocked. Nothing is left for restore_after_call to block again.
// Not async-signal-safe.
void restore_after_jump(mask_state const& m, mask_change& change) {
  sigset_t set = m.program;
  signal_rows const below = change.ensured_before & m.blocked;
  for (int i = 0; i <= signal_handler::fault_count; ++i)
    if (below & (1u << i)) sigdelset(&set, signal_handler::s_signals[i].number);
  pthread_sigmask(SIG_SETMASK, &set, 0);
  change.unblocked = 0;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_SIGNAL_MASK_IPP
