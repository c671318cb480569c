// SPDX-License-Identifier: MIT
// The six signal actions, shared by every live trap and runner scope in the process. Actions
// belong to the process, not to a thread: the first holder saves the originals and installs the
// monitor's action, the last one puts the originals back. Only those two moments take the lock;
// holders that find others live install and restore without excluding each other. Part of the
// monitor's implementation; included by execution_monitor.ipp only.
#ifndef QUARV_TEST_IMPL_SHARED_ACTIONS_IPP
#define QUARV_TEST_IMPL_SHARED_ACTIONS_IPP

#include <cstring>

namespace quarv {
namespace detail {
namespace {

// The signals trapped with catch_system_errors, in the order in which they are installed.
int const fault_signals[5] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT};
int const alarm_signal[1] = {SIGALRM};

// One set of signals (the five faults, or SIGALRM) as installed by all live holders.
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
  int const* signals;
  int n;
  std::atomic<int> live;  // holders that have the set installed
  struct sigaction before[2][5];
  std::atomic<int> current;  // the slot of before[] the handler reads
  bool known;                // before[current] holds originals from an earlier installation
};

shared_set g_faults = {fault_signals, 5, {0}, {}, {0}, false};
shared_set g_alarm = {alarm_signal, 1, {0}, {}, {0}, false};
pthread_mutex_t g_traps_lock = PTHREAD_MUTEX_INITIALIZER;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these atomics");

class traps_lock {
 public:
  traps_lock() { pthread_mutex_lock(&g_traps_lock); }
  ~traps_lock() { pthread_mutex_unlock(&g_traps_lock); }

 private:
  traps_lock(traps_lock const&);
  traps_lock& operator=(traps_lock const&);
};

bool same_action(struct sigaction const& a, struct sigaction const& b) {
  // Field by field, and of the mask only the kernel's part: the C library copies no more than
  // that, so the rest of the set holds whatever the caller's storage held.
  std::size_t const kernel_mask_bytes = (NSIG - 1 + 7) / 8;
  return a.sa_flags == b.sa_flags && a.sa_handler == b.sa_handler &&
         std::memcmp(&a.sa_mask, &b.sa_mask, kernel_mask_bytes) == 0;
}

bool is_monitor_action(struct sigaction const& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == &execution_monitor_signal_handler;
}

// The action the monitor installs: SA_SIGINFO for the signal's details and context, SA_ONSTACK
// so the handler can run when the fault is a stack overflow. No other flag: the action stays
// installed, interrupted calls are not restarted, and the signal is blocked while the handler
// runs (the jump unblocks it again). The mask is empty.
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

// Where sig stands in its set, or -1.
int index_in(shared_set const& set, int sig) {
  for (int i = 0; i < set.n; ++i)
    if (set.signals[i] == sig) return i;
  return -1;
}

// The action in force for sig before the first live holder installed the monitor's, or null when
// sig is not one of the six. Async-signal-safe.
struct sigaction const* original_action(int sig) {
  shared_set& set = sig == SIGALRM ? g_alarm : g_faults;
  int const i = index_in(set, sig);
  if (i < 0) return 0;
  return &set.before[set.current.load(std::memory_order_acquire)][i];
}

// The first holder, under the lock: install, keeping what was replaced in old[].
void install_first(shared_set& set, struct sigaction* const* old) {
  int const cur = set.current.load(std::memory_order_relaxed);
  int const next = 1 - cur;
  if (!set.known) {
    for (int i = 0; i < set.n; ++i) {
      std::memset(&set.before[next][i], 0, sizeof set.before[next][i]);
      sigaction(set.signals[i], 0, &set.before[next][i]);
    }
    set.current.store(next, std::memory_order_release);
    set.known = true;
  }
  bool changed = false;
  int const now = set.current.load(std::memory_order_relaxed);
  for (int i = 0; i < set.n; ++i) {
    std::memset(old[i], 0, sizeof *old[i]);
    sigaction(set.signals[i], &monitor_action(), old[i]);
    changed = changed || !same_action(*old[i], set.before[now][i]);
  }
  if (changed) {
    // The program changed an action since the last installation: publish what it is now.
    for (int i = 0; i < set.n; ++i) set.before[1 - now][i] = *old[i];
    set.current.store(1 - now, std::memory_order_release);
  }
}

// Takes one hold on the set and installs the monitor's action, the old actions into old[].
// Returns whether this was the first holder, whose old actions are the originals.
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
    if (set.live.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) break;
  }
  for (int i = 0; i < set.n; ++i) {
    std::memset(old[i], 0, sizeof *old[i]);
    sigaction(set.signals[i], &monitor_action(), old[i]);
  }
  return false;
}

// Gives one hold back. A holder that was not first puts back what it found, which keeps nesting
// on one thread exact, before it lets go, so that the last holder's originals come after it. The
// first holder puts nothing back while others are live (what it found are the originals, which
// would disarm them), and the last holder puts the originals back under the lock.
void release(shared_set& set, struct sigaction* const* old, bool first) {
  if (!first)
    for (int i = 0; i < set.n; ++i) sigaction(set.signals[i], old[i], 0);
  for (;;) {
    int n = set.live.load(std::memory_order_acquire);
    if (n == 1) {
      traps_lock const guard;
      if (!set.live.compare_exchange_strong(n, 0, std::memory_order_acq_rel)) continue;
      int const cur = set.current.load(std::memory_order_relaxed);
      for (int i = 0; i < set.n; ++i) sigaction(set.signals[i], &set.before[cur][i], 0);
      return;
    }
    if (set.live.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  }
}

void prepare_fork();
void parent_after_fork();
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void register_atfork() { pthread_atfork(prepare_fork, parent_after_fork, child_after_fork); }

// Runner scopes: while any lives, they hold both sets once between them.
std::atomic<int> g_scopes(0);
struct sigaction g_scope_old[6];
struct sigaction* const g_scope_old_faults[5] = {&g_scope_old[0], &g_scope_old[1], &g_scope_old[2],
                                                 &g_scope_old[3], &g_scope_old[4]};
struct sigaction* const g_scope_old_alarm[1] = {&g_scope_old[5]};
bool g_scope_faults_first;
bool g_scope_alarm_first;
pthread_mutex_t g_scopes_lock = PTHREAD_MUTEX_INITIALIZER;

bool inside_runner_scope() { return g_scopes.load(std::memory_order_acquire) > 0; }

void enter_runner_scope() {
  pthread_mutex_lock(&g_scopes_lock);
  if (g_scopes.load(std::memory_order_relaxed) == 0) {
    pthread_once(&g_atfork_once, register_atfork);
    find_c_library();
    g_scope_faults_first = hold(g_faults, g_scope_old_faults);
    g_scope_alarm_first = hold(g_alarm, g_scope_old_alarm);
  }
  g_scopes.fetch_add(1, std::memory_order_release);
  if (thread_block* b = this_thread_block()) ++b->scopes;
  pthread_mutex_unlock(&g_scopes_lock);
}

void leave_runner_scope() {
  pthread_mutex_lock(&g_scopes_lock);
  if (t_block != 0) --t_block->scopes;
  if (g_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release(g_alarm, g_scope_old_alarm, g_scope_alarm_first);
    release(g_faults, g_scope_old_faults, g_scope_faults_first);
  }
  pthread_mutex_unlock(&g_scopes_lock);
}

// fork() in a threaded program: the child has only the forking thread, so the locks are made
// usable again and the holds become that thread's own; a child left with none puts the
// originals back, as any single-threaded program would have them.
void prepare_fork() {
  pthread_mutex_lock(&g_scopes_lock);
  pthread_mutex_lock(&g_traps_lock);
}
void parent_after_fork() {
  pthread_mutex_unlock(&g_traps_lock);
  pthread_mutex_unlock(&g_scopes_lock);
}
void child_holds(shared_set& set, int own) {
  int const had = set.live.load(std::memory_order_relaxed);
  set.live.store(own, std::memory_order_relaxed);
  if (had > 0 && own == 0) {
    int const cur = set.current.load(std::memory_order_relaxed);
    for (int i = 0; i < set.n; ++i) sigaction(set.signals[i], &set.before[cur][i], 0);
  }
}

void reset_shared_after_fork() {
  pthread_mutex_init(&g_traps_lock, 0);
  pthread_mutex_init(&g_scopes_lock, 0);
  thread_block* const b = t_block;
  int const scopes = b != 0 && b->scopes > 0 ? b->scopes : 0;
  int const scope_hold = scopes > 0 ? 1 : 0;
  // Scopes made by other threads are gone with them, and so are their holds.
  g_scopes.store(scopes, std::memory_order_relaxed);
  child_holds(g_faults, (b ? b->live_faults : 0) + scope_hold);
  child_holds(g_alarm, (b ? b->live_alarm : 0) + scope_hold);
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_SHARED_ACTIONS_IPP
