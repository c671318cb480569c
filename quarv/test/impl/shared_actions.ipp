// SPDX-License-Identifier: MIT
// The six signal actions, installed once for every live trap and runner scope in the process, and
// what fork() does to them. Actions belong to the process, not to a thread: the first holder saves
// the originals and installs the monitor's action, the last one, whichever it is, puts the
// originals back. Only those two moments take the lock and make system calls; a trap that finds
// others live (on any thread, or below it on its own) only counts itself in and out. A runner
// scope is one more holder for as long as any scope lives. While anyone holds them, the program
// does not change the six actions: a change it makes then stays in force until the last holder
// ends, and is then undone by the originals coming back. Part of the monitor's implementation.
//
// In the handler: original_action and is_monitor_action. Never in it: everything else, which
// may take the lock.
#ifndef QUARV_TEST_IMPL_SHARED_ACTIONS_IPP
#define QUARV_TEST_IMPL_SHARED_ACTIONS_IPP

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/thread_block.ipp>
#include <quarv/test/impl/time_limits.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/impl/trapped_signals.ipp>

namespace quarv {
namespace detail {
namespace {

// One set of signals (the five faults, or SIGALRM: a run of rows of the table) as installed once
// for all live holders.
//
// The originals are kept in two slots, and the handler reads the one `current` names. They are
// written only under the lock, into the slot the handler does not read, which is then published:
// the handler never reads a half-written action. A first holder reads the actions it replaces
// (it must, to restore them), and they are the originals; when they equal the ones kept from an
// earlier installation nothing is written at all, so a signal that reaches the handler between
// the installation and the publication still finds the right original. Only the very first
// installation in the process reads the originals before installing, at the cost of one more
// system call per signal, once.
struct shared_set {
  int first;              // its first row in the table
  int n;                  // how many rows
  std::atomic<int> live;  // holders that have the set installed
  struct sigaction before[2][signal_handler::fault_count];
  std::atomic<int> current;  // the slot of before[] the handler reads
  bool known;                // before[current] holds originals from an earlier installation

  // The signal of the set's i-th row. Async-signal-safe.
  int signal(int i) const { return signal_handler::s_signals[first + i].number; }
};

shared_set g_faults = {0, signal_handler::fault_count, {0}, {}, {0}, false};
shared_set g_alarm = {alarm_index, 1, {0}, {}, {0}, false};
pthread_mutex_t g_traps_lock = PTHREAD_MUTEX_INITIALIZER;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these atomics");

// What this thread holds of the installation, so that a child of fork() knows its own.
QUARV_TLS_INITIAL_EXEC thread_local int t_live_faults = 0;
QUARV_TLS_INITIAL_EXEC thread_local int t_live_alarm = 0;
QUARV_TLS_INITIAL_EXEC thread_local int t_scopes = 0;
// How many forked_child_untrapped live on this thread.
QUARV_TLS_INITIAL_EXEC thread_local int t_untrapped_children = 0;
// This thread holds the traps' or the scopes' lock: a signal handler that interrupts it here and
// calls execute() must not wait for that lock.
QUARV_TLS_INITIAL_EXEC thread_local volatile sig_atomic_t t_installing = 0;

// A program's action with SA_RESETHAND that the monitor handed a signal to: the kernel would have
// put SIG_DFL in its place, so the next such signal takes the default action, and SIG_DFL is what
// the monitor puts back for it. Cleared when a first holder installs again.
volatile sig_atomic_t g_reset_by_delivery[signal_handler::fault_count + 1];

// The process the actions were installed in: a child that shares its memory without having gone
// through fork()'s handlers (vfork) is told by its own id.
std::atomic<pid_t> g_process_id(0);

// Not async-signal-safe (it is not needed there).
bool installing_on_this_thread() { return t_installing != 0; }

// The lock of the installation, marked as held on this thread from before it is taken until after
// it is given back, so that no moment in between looks free to a handler. Not async-signal-safe.
void lock_installation(pthread_mutex_t& m) {
  t_installing = t_installing + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&m);
}

// Not async-signal-safe.
void unlock_installation(pthread_mutex_t& m) {
  pthread_mutex_unlock(&m);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_installing = t_installing - 1;
}

// Marks this thread as installing for as long as it lives, over the preparation that comes before
// the lock too: its one-time steps (pthread_once, the first map of this thread's block) would wait
// on, or be torn by, a handler that interrupts them and calls execute().
class installation_mark {
 public:
  // Not async-signal-safe (it is not needed there).
  installation_mark() {
    t_installing = t_installing + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  // Not async-signal-safe (it is not needed there).
  ~installation_mark() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_installing = t_installing - 1;
  }

 private:
  installation_mark(installation_mark const&);
  installation_mark& operator=(installation_mark const&);
};

class traps_lock {
 public:
  traps_lock() { lock_installation(g_traps_lock); }     // Not async-signal-safe.
  ~traps_lock() { unlock_installation(g_traps_lock); }  // Not async-signal-safe.

 private:
  traps_lock(traps_lock const&);
  traps_lock& operator=(traps_lock const&);
};

// Field by field, and of the mask only the kernel's part: the C library copies no more than
// that, so the rest of the set holds whatever the caller's storage held. Not async-signal-safe
// (it is not needed there).
bool same_action(struct sigaction const& a, struct sigaction const& b) {
  std::size_t const kernel_mask_bytes = (NSIG - 1 + 7) / 8;
  return a.sa_flags == b.sa_flags && a.sa_handler == b.sa_handler &&
         std::memcmp(&a.sa_mask, &b.sa_mask, kernel_mask_bytes) == 0;
}

// Async-signal-safe.
QUARV_NO_ASAN bool is_monitor_action(struct sigaction const& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == &execution_monitor_signal_handler;
}

// The action the monitor installs: SA_SIGINFO for the signal's details and context, SA_ONSTACK
// so the handler can run when the fault is a stack overflow. No other flag: the action stays
// installed, interrupted calls are not restarted, and the signal is blocked while the handler
// runs (the jump unblocks it again). The mask is empty. (For SIGALRM, see alarm_action.) Not
// async-signal-safe (its first call builds it).
struct sigaction const& monitor_action() {
  static struct sigaction const action = [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = &execution_monitor_signal_handler;
    sigemptyset(&sa.sa_mask);
    return sa;
  }();
  return action;
}

// The monitor's action for SIGALRM, given the program's: with SA_RESTART when the program's has it,
// so that the program's own SIGALRM (which the monitor hands on) restarts the calls it interrupts
// as it would without the monitor. Not async-signal-safe (it is not needed there).
struct sigaction alarm_action(struct sigaction const& program) {
  struct sigaction sa = monitor_action();
  sa.sa_flags |= program.sa_flags & SA_RESTART;
  return sa;
}

// The action to put back for row i of set, given the one kept: SIG_DFL once a delivery has reset
// an SA_RESETHAND action. Not async-signal-safe (it is not needed there).
struct sigaction action_to_restore(shared_set const& set, int i, struct sigaction const& kept) {
  if ((kept.sa_flags & SA_RESETHAND) == 0 || !g_reset_by_delivery[set.first + i]) return kept;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  return sa;
}

// The action in force for sig before the first live holder installed the monitor's, or null when
// sig is not one of the six. Async-signal-safe.
QUARV_NO_ASAN struct sigaction const* original_action(int sig) {
  int const row = signal_index(sig);
  if (row < 0) return 0;
  shared_set& set = row == alarm_index ? g_alarm : g_faults;
  return &set.before[set.current.load(std::memory_order_acquire)][row - set.first];
}

// The first holder, under the lock: install, keeping what was replaced in old[].
// Not async-signal-safe.
void install_first(shared_set& set, struct sigaction* const* old) {
  int const cur = set.current.load(std::memory_order_relaxed);
  int const next = 1 - cur;
  if (!set.known) {
    for (int i = 0; i < set.n; ++i) {
      std::memset(&set.before[next][i], 0, sizeof set.before[next][i]);
      sigaction(set.signal(i), 0, &set.before[next][i]);
    }
    set.current.store(next, std::memory_order_release);
    set.known = true;
  }
  bool changed = false;
  int const now = set.current.load(std::memory_order_relaxed);
  for (int i = 0; i < set.n; ++i) {
    g_reset_by_delivery[set.first + i] = 0;
    std::memset(old[i], 0, sizeof *old[i]);
    struct sigaction const action =
        set.first + i == alarm_index ? alarm_action(set.before[now][i]) : monitor_action();
    sigaction(set.signal(i), &action, old[i]);
    changed = changed || !same_action(*old[i], set.before[now][i]);
    // The program's SIGALRM action changed its SA_RESTART since it was kept: follow it.
    if (set.first + i == alarm_index && alarm_action(*old[i]).sa_flags != action.sa_flags) {
      struct sigaction const again = alarm_action(*old[i]);
      sigaction(set.signal(i), &again, 0);
    }
  }
  if (changed) {
    // The program changed an action since the last installation: publish what it is now.
    for (int i = 0; i < set.n; ++i) set.before[1 - now][i] = *old[i];
    set.current.store(1 - now, std::memory_order_release);
  }
}

// Takes one hold on the set. The first holder installs the monitor's action, the old actions into
// old[], and returns true; every later one only counts itself in, so a call made while others are
// live (on any thread, or nested) makes no system call for the actions. Not async-signal-safe.
bool hold(shared_set& set, struct sigaction* const* old) {
  for (;;) {
    int n = set.live.load(std::memory_order_acquire);
    if (n == 0) {
      traps_lock const guard;
      if (set.live.load(std::memory_order_relaxed) != 0) continue;
      install_first(set, old);
      set.live.store(1, std::memory_order_release);
      return true;
    }
    if (set.live.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return false;
  }
}

// Gives one hold back. The last holder, whichever it is, puts the originals back under the lock;
// the others only count themselves out. Not async-signal-safe.
void release(shared_set& set) {
  for (;;) {
    int n = set.live.load(std::memory_order_acquire);
    if (n == 1) {
      traps_lock const guard;
      if (!set.live.compare_exchange_strong(n, 0, std::memory_order_acq_rel)) continue;
      int const cur = set.current.load(std::memory_order_relaxed);
      for (int i = 0; i < set.n; ++i) {
        struct sigaction const back = action_to_restore(set, i, set.before[cur][i]);
        sigaction(set.signal(i), &back, 0);
      }
      // The installation is over: a thread's next call reads its mask and its stack again.
      installations_expire();
      return;
    }
    if (set.live.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  }
}

// The fields of trap t that keep what its installation of a set replaced, in the set's order.
struct set_slots {
  struct sigaction* slot[signal_handler::fault_count];
};

// Not async-signal-safe (it is not needed there).
set_slots slots_of(signal_handler& t, shared_set const& set) {
  set_slots s;
  for (int i = 0; i < set.n; ++i) s.slot[i] = &saved_action(t, set.first + i);
  return s;
}

// A trap takes its holds: the limit's set, then the faults' (counted for fork). Each returns
// whether it was the first holder, which installed the actions and kept what they replaced in the
// trap's fields. Not async-signal-safe.
bool hold_alarm(signal_handler& t) {
  prepare_walker();
  bool const first = hold(g_alarm, slots_of(t, g_alarm).slot);
  ++t_live_alarm;
  return first;
}

// Not async-signal-safe.
bool hold_faults(signal_handler& t) {
  bool const first = hold(g_faults, slots_of(t, g_faults).slot);
  ++t_live_faults;
  return first;
}

// And gives them back. Not async-signal-safe.
void release_alarm() {
  release(g_alarm);
  --t_live_alarm;
}

// Not async-signal-safe.
void release_faults() {
  release(g_faults);
  --t_live_faults;
}

void prepare_fork();
void parent_after_fork();
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// Not async-signal-safe.
void register_atfork() {
  signals_held const held;  // pthread_atfork allocates: see signals_held
  g_process_id.store(getpid(), std::memory_order_release);
  pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
}

// This process is a child that shares its parent's memory without fork()'s handlers having run:
// a child of vfork(). Async-signal-safe (a plain system call).
QUARV_NO_ASAN bool in_vfork_child() {
  pid_t const installed = g_process_id.load(std::memory_order_acquire);
  return installed != 0 && static_cast<pid_t>(syscall(SYS_getpid)) != installed;
}

// Registers the fork handlers once, before the first hold. Not async-signal-safe.
void prepare_for_fork() { pthread_once(&g_atfork_once, register_atfork); }

// Runner scopes: while any lives, they hold both sets once between them.
std::atomic<int> g_scopes(0);
struct sigaction g_scope_old[signal_handler::fault_count + 1];
struct sigaction* const g_scope_old_faults[signal_handler::fault_count] = {
    &g_scope_old[0], &g_scope_old[1], &g_scope_old[2], &g_scope_old[3], &g_scope_old[4]};
struct sigaction* const g_scope_old_alarm[1] = {&g_scope_old[alarm_index]};
pthread_mutex_t g_scopes_lock = PTHREAD_MUTEX_INITIALIZER;

// Not async-signal-safe (it is not needed there).
bool inside_runner_scope() { return g_scopes.load(std::memory_order_acquire) > 0; }

// Not async-signal-safe.
void enter_runner_scope() {
  lock_installation(g_scopes_lock);
  if (g_scopes.load(std::memory_order_relaxed) == 0) {
    prepare_for_fork();
    prepare_walker();
    hold(g_faults, g_scope_old_faults);
    hold(g_alarm, g_scope_old_alarm);
  }
  g_scopes.fetch_add(1, std::memory_order_release);
  this_thread_block();
  ++t_scopes;
  unlock_installation(g_scopes_lock);
}

// Not async-signal-safe.
void leave_runner_scope() {
  lock_installation(g_scopes_lock);
  --t_scopes;
  if (g_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release(g_alarm);
    release(g_faults);
  }
  unlock_installation(g_scopes_lock);
}

// fork() in a threaded program: the child has only the forking thread, so the locks are made
// usable again and the holds become that thread's own; a child left with none puts the
// originals back, as any single-threaded program would have them.
// Not async-signal-safe.
void prepare_fork() {
  pthread_mutex_lock(&g_scopes_lock);
  pthread_mutex_lock(&g_traps_lock);
}

// Not async-signal-safe.
void parent_after_fork() {
  pthread_mutex_unlock(&g_traps_lock);
  pthread_mutex_unlock(&g_scopes_lock);
}

// Async-signal-safe: the child of a threaded program's fork may only make such calls.
void child_holds(shared_set& set, int own) {
  int const had = set.live.load(std::memory_order_relaxed);
  set.live.store(own, std::memory_order_relaxed);
  if (had > 0 && own == 0) {
    int const cur = set.current.load(std::memory_order_relaxed);
    for (int i = 0; i < set.n; ++i) sigaction(set.signal(i), &set.before[cur][i], 0);
  }
}

// A child forked inside a forked_child_untrapped takes the default action for the five faults and
// for SIGALRM, so it dies of a fault or of the limit it inherited (the timer is set again in the
// child) as it would without the monitor. Async-signal-safe, as in child_holds.
void untrap_child() {
  if (t_untrapped_children == 0) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i <= signal_handler::fault_count; ++i)
    sigaction(signal_handler::s_signals[i].number, &action, 0);
}

}  // namespace

// In a child of fork(): the timer did not come along, and the holds of other threads are gone.
// Not async-signal-safe (timer_create), as fork's child handlers may be.
void child_after_fork() {
  if (thread_block* const b = t_block) {
    signal_handler const* const top = signal_handler::s_active_handler;
    limit_after_fork(b->limits, top != 0 ? top->m_deadline : 0);
  }
  g_process_id.store(getpid(), std::memory_order_release);
  pthread_mutex_init(&g_traps_lock, 0);
  pthread_mutex_init(&g_scopes_lock, 0);
  t_installing = 0;
  // Scopes made by other threads are gone with them, and so are their holds.
  int const scope_hold = t_scopes > 0 ? 1 : 0;
  g_scopes.store(t_scopes, std::memory_order_relaxed);
  child_holds(g_faults, t_live_faults + scope_hold);
  child_holds(g_alarm, t_live_alarm + scope_hold);
  untrap_child();
}

}  // namespace detail

// Not async-signal-safe.
execution_monitor::runner_scope::runner_scope() { detail::enter_runner_scope(); }
// Not async-signal-safe.
execution_monitor::runner_scope::~runner_scope() { detail::leave_runner_scope(); }

// Not async-signal-safe.
detail::forked_child_untrapped::forked_child_untrapped(bool on) : m_on(on) {
  if (!m_on) return;
  prepare_for_fork();
  ++t_untrapped_children;
}
// Not async-signal-safe.
detail::forked_child_untrapped::~forked_child_untrapped() {
  if (m_on) --t_untrapped_children;
}

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_SHARED_ACTIONS_IPP
