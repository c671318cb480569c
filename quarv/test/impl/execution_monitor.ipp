// SPDX-License-Identifier: MIT
// The execution monitor's implementation: the signal trap and the translation of every failure
// into an execution_exception. Compiled into the library by exactly one translation unit.
#ifndef QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
#define QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <quarv/detail/assert.hpp>
#include <quarv/test/detail/workaround.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

//===------------------------------------------------------------------------------------------===//
// How the trap works, and what it does not do
//
// A monitored call runs inside run_trapped(), which installs one action for SIGFPE, SIGTRAP,
// SIGSEGV, SIGBUS and SIGABRT, and for SIGALRM when a time limit is set, and records a jump point
// with sigsetjmp (saving the signal mask). The action's handler does nothing but siglongjmp back to
// the jump point of the innermost trap of its own thread; the trap then ends, and the signal is
// reported: thrown as unix_signal_exception by catch_signals(), turned straight into the report by
// execute(). The jump restores the saved mask, so the same fault is trapped again next time.
//
// The handler runs on an alternate signal stack (SA_ONSTACK), installed once per thread on the
// thread's first trapping call and kept until the thread ends, so that a stack overflow, which
// leaves no room on the exhausted stack for the handler's frame, is reported like any other
// memory fault. An alternate stack that the program (or a sanitizer) installed is kept.
//
// The trap stack and the report buffer are per thread. Signal actions and alarm() belong to the
// process, so live traps on all threads share one installation: the first trap to install saves
// the actions in force before it, and the last one to end puts them back. On a single thread this
// is exactly "each trap saves what it found and restores it".
//
// A jump point is used once and only while its trap is armed: from the moment sigsetjmp has
// recorded it until the trap starts to end. A trapped signal that finds no armed trap on its
// thread (another thread faulted, the short window before the jump point exists, a second fault
// after the jump) is handed to the action that was in force before the monitor's and raised
// again, so the process dies of it, or the program's own handler runs, as without the monitor.
//
// What this deliberately does not do:
//  - Frames abandoned by the jump are not unwound: destructors between the fault and the trap do
//    not run, and locks or counts held there stay held. A fault means the state is suspect; the
//    report is the point, not resuming.
//  - A SIGALRM is forwarded to the thread whose trap armed the alarm, but alarm() is one per
//    process: two time limits on two threads at once replace each other.
//  - Signals other than the six, and faults with trapping off, are left to the program.
//  - The handler does only async-signal-safe work: reads of thread-local and atomic state,
//    sigaction, raise, pthread_kill and siglongjmp. No allocation, no lock, no output.
//===------------------------------------------------------------------------------------------===//

#if defined(__GNUC__) || defined(__clang__)
// The handler reads the trap stack; with initial-exec the read is one load from the thread
// pointer, which is async-signal-safe, where the general model may call into the dynamic loader.
#define QUARV_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#define QUARV_HIDDEN __attribute__((visibility("hidden")))
#else
#define QUARV_TLS_INITIAL_EXEC
#define QUARV_HIDDEN
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARV_SANITIZED 1
#endif
#endif
#if !defined(QUARV_SANITIZED)
#define QUARV_SANITIZED 0
#endif

namespace quarv {
namespace detail {

extern "C" QUARV_HIDDEN void execution_monitor_signal_handler(int sig);

// One trap: the signal actions and alarm in force for one monitored call, and its jump point.
// Made only as a local of run_trapped(); traps on one thread nest strictly.
class signal_handler {
 public:
  QUARV_EXPORT signal_handler(bool catch_system_errors, int timeout);  // installs, arms the alarm
  QUARV_EXPORT ~signal_handler();  // cancels the alarm, restores the actions, pops the trap

  QUARV_EXPORT static sigjmp_buf& jump_buffer();  // this thread's innermost jump point

  // The jump point is recorded: a trapped signal may jump to it from now until the trap ends.
  void arm() {
    m_armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  int caught_signal() const { return m_caught_signal; }  // the signal that jumped here, or 0

 private:
  signal_handler(signal_handler const&);
  signal_handler& operator=(signal_handler const&);

  friend void execution_monitor_signal_handler(int sig);
  friend class execution_monitor_access;
  typedef struct sigaction action;
  static action signal_handler::*const s_old_fault_actions[5];  // m_old_ field of each fault
  static action signal_handler::*const s_old_alarm_action[1];   // m_old_SIGALRM_action
  struct sigaction const* action_before(int sig) const;         // what this trap found for sig

  struct sigaction m_same_action_for_all_signals;
  struct sigaction m_old_SIGFPE_action;
  struct sigaction m_old_SIGTRAP_action;
  struct sigaction m_old_SIGSEGV_action;
  struct sigaction m_old_SIGBUS_action;
  struct sigaction m_old_SIGABRT_action;
  struct sigaction m_old_SIGALRM_action;
  sigjmp_buf m_sigjmp_buf;
  signal_handler* m_prev_handler;
  QUARV_EXPORT static thread_local signal_handler* s_active_handler  // this thread's top trap
      QUARV_TLS_INITIAL_EXEC;
  bool m_catch_system_errors;
  bool m_set_timeout;
  bool m_faults_first;                    // installed the faults when no other trap had them
  bool m_alarm_first;                     // the same for SIGALRM
  volatile sig_atomic_t m_armed;          // the jump point may be used; read by the handler
  volatile sig_atomic_t m_caught_signal;  // written by the handler just before it jumps
};

// A trapped signal as catch_signals() throws it. The message views a literal.
class unix_signal_exception {
 public:
  unix_signal_exception(execution_exception::error_code ec, unit_test::const_string em)
      : m_error_code(ec), m_error_message(em) {}
  ~unix_signal_exception() {}

  execution_exception::error_code error_code() const { return m_error_code; }
  unit_test::const_string error_message() const { return m_error_message; }

 private:
  execution_exception::error_code m_error_code;
  unit_test::const_string m_error_message;
};

thread_local signal_handler* signal_handler::s_active_handler = 0;

namespace {

// The view of a whole literal, its length known at compile time.
template <std::size_t N>
unit_test::const_string literal(char const (&s)[N]) {
  return unit_test::const_string(s, N - 1);
}

// The signals trapped with catch_system_errors, in the order in which they are installed.
int const fault_signals[5] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT};
int const alarm_signal[1] = {SIGALRM};

// One set of signals (the five faults, or SIGALRM) as installed by the live traps of all threads.
// Changed only under the lock, by trap construction and destruction; the handler reads `before`
// without it, which is sound because it is written only while no monitor action is installed.
struct shared_installation {
  int live;                    // live traps that installed the set
  struct sigaction before[5];  // the actions in force before the first of them
};

pthread_mutex_t g_traps_lock = PTHREAD_MUTEX_INITIALIZER;
shared_installation g_faults = {0, {}};
shared_installation g_alarm = {0, {}};
pthread_t g_alarm_owner;                 // the thread whose trap armed the pending alarm
std::atomic<bool> g_alarm_owned(false);  // g_alarm_owner is valid
// This thread armed the pending alarm. Lets the handler tell whose SIGALRM it has without
// pthread_self(), which is not on the list of async-signal-safe functions.
thread_local bool t_owns_alarm QUARV_TLS_INITIAL_EXEC = false;

class traps_lock {
 public:
  traps_lock() { pthread_mutex_lock(&g_traps_lock); }
  ~traps_lock() { pthread_mutex_unlock(&g_traps_lock); }

 private:
  traps_lock(traps_lock const&);
  traps_lock& operator=(traps_lock const&);
};

// Where sig stands in fault_signals, or -1.
int fault_index(int sig) {
  for (int i = 0; i < 5; ++i)
    if (fault_signals[i] == sig) return i;
  return -1;
}

// The action in force for sig before the first live trap installed the monitor's.
struct sigaction const* original_action(int sig) {
  if (sig == SIGALRM) return &g_alarm.before[0];
  int const i = fault_index(sig);
  return i < 0 ? 0 : &g_faults.before[i];
}

bool is_monitor_action(struct sigaction const& sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == &execution_monitor_signal_handler;
}

// Installs `action` for the n signals of a set, each old action into own[i], under the lock. The
// first live trap's old actions are the originals; returns whether this was that trap.
bool install_shared(shared_installation& set, int const* signals, signal_handler& trap,
                    struct sigaction signal_handler::*const* own, int n,
                    struct sigaction const& action) {
  for (int i = 0; i < n; ++i) sigaction(signals[i], &action, &(trap.*own[i]));
  if (set.live++ != 0) return false;
  for (int i = 0; i < n; ++i) set.before[i] = trap.*own[i];
  return true;
}

// Undoes install_shared, under the lock, in the order of installation. The last live trap puts
// the originals back. Any other puts back what it found, which keeps nesting on one thread exact,
// unless it was the first: what it found are the originals, and putting them back would disarm
// the traps still live on other threads.
void restore_shared(shared_installation& set, int const* signals, signal_handler const& trap,
                    struct sigaction signal_handler::*const* own, int n, bool first) {
  if (--set.live == 0) {
    for (int i = 0; i < n; ++i) sigaction(signals[i], &set.before[i], 0);
  } else if (!first) {
    for (int i = 0; i < n; ++i) sigaction(signals[i], &(trap.*own[i]), 0);
  }
}

// This thread's alternate signal stack, made on the first trapping call and kept until the thread
// ends: installing and removing it on every call would double the system calls of a call.
class alternate_stack {
 public:
  alternate_stack() : m_mem(0), m_len(0), m_checked(false) {}
  ~alternate_stack() {
    if (m_mem == 0) return;
    stack_t current;
    // Never unmap a stack that is still installed.
    if (sigaltstack(0, &current) == 0 && current.ss_sp == stack_base()) {
      stack_t off;
      off.ss_sp = 0;
      off.ss_size = 0;
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, 0);
    }
    munmap(m_mem, m_len);
  }

  void ensure() {
    if (m_checked) return;
    m_checked = true;
    stack_t current;
    if (sigaltstack(0, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= system_stack_size())
      return;  // the program's own, or a sanitizer's, serves
    std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t const size = stack_size();
    void* const mem =
        mmap(0, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;   // no alternate stack: only a stack overflow goes unreported
    mprotect(mem, page, PROT_NONE);  // a guard page, so an overflowing handler faults cleanly
    stack_t ss;
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, 0) != 0) {
      munmap(mem, size + page);
      return;
    }
    m_mem = mem;
    m_len = size + page;
  }

 private:
  alternate_stack(alternate_stack const&);
  alternate_stack& operator=(alternate_stack const&);

  void* stack_base() const {
    return static_cast<char*>(m_mem) + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }

  // The C library's own suggestion; since glibc 2.34 a run-time value, which grows with the
  // processor's vector state (AVX-512, AMX).
  static std::size_t system_stack_size() {
#if defined(_SC_SIGSTKSZ)
    long const n = sysconf(_SC_SIGSTKSZ);
    if (n > 0) return static_cast<std::size_t>(n);
#endif
    return SIGSTKSZ;
  }

  // Room for the kernel's signal frame with the widest vector state, and more under sanitizers,
  // whose interceptors run on this stack too.
  static std::size_t stack_size() {
    std::size_t const floor = std::size_t(QUARV_SANITIZED ? 256 : 64) * 1024;
    std::size_t const suggested = 4 * system_stack_size();
    return suggested > floor ? suggested : floor;
  }

  void* m_mem;
  std::size_t m_len;
  bool m_checked;
};

thread_local alternate_stack t_alternate_stack;

}  // namespace

signal_handler::signal_handler(bool catch_system_errors, int timeout)
    : m_prev_handler(s_active_handler),
      m_catch_system_errors(catch_system_errors),
      m_set_timeout(timeout > 0),
      m_faults_first(false),
      m_alarm_first(false),
      m_armed(0),
      m_caught_signal(0) {
  s_active_handler = this;
  if (!m_catch_system_errors && !m_set_timeout) return;

  // SA_ONSTACK: the handler must be able to run when the fault is a stack overflow. No other
  // flag: the handler gets only the signal number, stays installed, and the signal is blocked
  // while it runs (the jump unblocks it again).
  std::memset(&m_same_action_for_all_signals, 0, sizeof m_same_action_for_all_signals);
  m_same_action_for_all_signals.sa_flags = SA_ONSTACK;
  m_same_action_for_all_signals.sa_handler = &execution_monitor_signal_handler;
  sigemptyset(&m_same_action_for_all_signals.sa_mask);

  if (m_catch_system_errors) t_alternate_stack.ensure();

  traps_lock const guard;
  if (m_catch_system_errors)
    m_faults_first = install_shared(g_faults, fault_signals, *this, s_old_fault_actions, 5,
                                    m_same_action_for_all_signals);
  if (m_set_timeout) {
    m_alarm_first = install_shared(g_alarm, alarm_signal, *this, s_old_alarm_action, 1,
                                   m_same_action_for_all_signals);
    g_alarm_owner = pthread_self();
    t_owns_alarm = true;
    g_alarm_owned.store(true, std::memory_order_release);
    alarm(static_cast<unsigned>(timeout));
  }
}

signal_handler::~signal_handler() {
  // Disarm before anything else: a fault from here on (the assertion's abort included) must not
  // jump back into a frame that is ending.
  m_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  QUARV_ASSERT(s_active_handler == this);

  if (m_set_timeout || m_catch_system_errors) {
    traps_lock const guard;
    if (m_set_timeout) {
      alarm(0);
      g_alarm_owned.store(false, std::memory_order_release);
      t_owns_alarm = false;
      restore_shared(g_alarm, alarm_signal, *this, s_old_alarm_action, 1, m_alarm_first);
    }
    if (m_catch_system_errors)
      restore_shared(g_faults, fault_signals, *this, s_old_fault_actions, 5, m_faults_first);
  }
  s_active_handler = m_prev_handler;
}

sigjmp_buf& signal_handler::jump_buffer() {
  QUARV_ASSERT(!!s_active_handler);
  return s_active_handler->m_sigjmp_buf;
}

signal_handler::action signal_handler::*const signal_handler::s_old_fault_actions[5] = {
    &signal_handler::m_old_SIGFPE_action, &signal_handler::m_old_SIGTRAP_action,
    &signal_handler::m_old_SIGSEGV_action, &signal_handler::m_old_SIGBUS_action,
    &signal_handler::m_old_SIGABRT_action};
signal_handler::action signal_handler::*const signal_handler::s_old_alarm_action[1] = {
    &signal_handler::m_old_SIGALRM_action};

struct sigaction const* signal_handler::action_before(int sig) const {
  if (sig == SIGALRM) return m_set_timeout ? &m_old_SIGALRM_action : 0;
  int const i = fault_index(sig);
  return m_catch_system_errors && i >= 0 ? &(this->*s_old_fault_actions[i]) : 0;
}

// Async-signal-safe throughout: see the block comment at the top of this file.
extern "C" void execution_monitor_signal_handler(int sig) {
  // alarm() belongs to the process and its SIGALRM may land on any thread: send it on to the
  // thread whose trap armed it.
  if (sig == SIGALRM && !t_owns_alarm && g_alarm_owned.load(std::memory_order_acquire)) {
    pthread_kill(g_alarm_owner, SIGALRM);
    return;
  }

  signal_handler* const top = signal_handler::s_active_handler;
  if (top != 0 && top->m_armed) {
    top->m_armed = 0;  // a jump point serves once
    top->m_caught_signal = sig;
    siglongjmp(top->m_sigjmp_buf, sig);
  }

  // No armed trap here: give the signal the action it would have had without the monitor. That
  // is what this thread's trap found, unless that was the monitor's own action (then what the
  // first trap in the process found), and raise it again; it is delivered with that action as
  // soon as this handler returns and the signal is unblocked.
  struct sigaction const* before = top != 0 ? top->action_before(sig) : 0;
  if (before == 0 || is_monitor_action(*before)) before = original_action(sig);
  if (before == 0) return;
  sigaction(sig, before, 0);
  raise(sig);
}

namespace {

// The report of a trapped signal. Each message views its whole literal.
unix_signal_exception signal_exception_for(int sig) {
  switch (sig) {
    case SIGALRM:
      return unix_signal_exception(execution_exception::timeout_error,
                                   literal("signal: SIGALRM (timeout while executing function)"));
    case SIGTRAP:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGTRAP (perhaps integer divide by zero)"));
    case SIGFPE:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGFPE (arithmetic exception)"));
    case SIGABRT:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: SIGABRT (application abort requested)"));
    case SIGSEGV:
    case SIGBUS:
      return unix_signal_exception(execution_exception::system_fatal_error,
                                   literal("signal: memory access violation"));
    default:
      return unix_signal_exception(execution_exception::system_error,
                                   literal("signal: unrecognized signal"));
  }
}

}  // namespace
}  // namespace detail

int execution_monitor::run_trapped(unit_test::callback0<int> const& F, bool catch_system_errors,
                                   int timeout, int& caught) {
  // Both are written after the jump point is recorded and read after a jump: volatile.
  volatile int result = 0;
  volatile int trapped = 0;
  {
    detail::signal_handler local_signal_handler(catch_system_errors, timeout);
    if (sigsetjmp(detail::signal_handler::jump_buffer(), 1) == 0) {
      local_signal_handler.arm();
      result = m_custom_translators ? (*m_custom_translators)(F) : F();
    } else {
      trapped = local_signal_handler.caught_signal();
    }
  }
  // The trap has ended (alarm cancelled, actions back, trap popped) before anything leaves.
  caught = trapped;
  return result;
}

int execution_monitor::catch_signals(unit_test::callback0<int> const& F, bool catch_system_errors,
                                     int timeout) {
  int caught = 0;
  int const result = run_trapped(F, catch_system_errors, timeout, caught);
  if (caught != 0) throw detail::signal_exception_for(caught);
  return result;
}

namespace detail {

std::size_t const REPORT_ERROR_BUFFER_SIZE = 512;

namespace {

// Composes msg1 then msg2, each read up to its NUL, in this thread's report buffer, cut so that
// the text never exceeds REPORT_ERROR_BUFFER_SIZE - 1 characters, and returns the report that views
// it. Nothing is allocated, so a std::bad_alloc is reported as well as anything else. The caller
// throws the report once it has left its handler, which spares the unwinder one cleanup pass.
execution_exception report_error(execution_exception::error_code ec, unit_test::const_string msg1,
                                 unit_test::const_string msg2) {
  // Per thread, so that threads reporting at once do not write over each other's messages.
  static thread_local char buf[REPORT_ERROR_BUFFER_SIZE] QUARV_TLS_INITIAL_EXEC;
  std::size_t const limit = REPORT_ERROR_BUFFER_SIZE - 1;

  buf[0] = '\0';
  std::strncat(buf, msg1.begin(), limit);
  std::size_t const room = msg1.size() < limit ? limit - msg1.size() : 0;
  std::strncat(buf, msg2.begin(), room);

  return execution_exception(ec, unit_test::const_string(buf));
}

}  // namespace

}  // namespace detail

int execution_monitor::execute(unit_test::callback0<int> const& F, bool catch_system_errors,
                               int timeout) {
  using detail::report_error;
  execution_exception::error_code const cpp = execution_exception::cpp_exception_error;
  execution_exception report(execution_exception::no_error, unit_test::const_string());

  // Derived standard classes come before their bases, so the most specific listed name is
  // reported. The monitor's own types derive from nothing, so their place in the list is free.
  try {
    // What catch_signals() does, without throwing a trapped signal only to catch it right here.
    int caught = 0;
    int const result = run_trapped(F, catch_system_errors, timeout, caught);
    if (caught == 0) return result;
    detail::unix_signal_exception const ex = detail::signal_exception_for(caught);
    report = report_error(ex.error_code(), ex.error_message(), "");
  } catch (execution_aborted const&) {
    return 0;
  } catch (execution_exception const&) {
    throw;
  } catch (char const* ex) {
    report = report_error(cpp, "C string: ", ex);
  } catch (std::string const& ex) {
    report = report_error(cpp, "std::string: ", ex.c_str());
  } catch (std::bad_alloc const& ex) {
    report = report_error(cpp, "std::bad_alloc: ", ex.what());
  } catch (std::bad_cast const& ex) {
    report = report_error(cpp, "std::bad_cast: ", ex.what());
  } catch (std::bad_typeid const& ex) {
    report = report_error(cpp, "std::bad_typeid: ", ex.what());
  } catch (std::bad_exception const& ex) {
    report = report_error(cpp, "std::bad_exception: ", ex.what());
  } catch (std::domain_error const& ex) {
    report = report_error(cpp, "std::domain_error: ", ex.what());
  } catch (std::invalid_argument const& ex) {
    report = report_error(cpp, "std::invalid_argument: ", ex.what());
  } catch (std::length_error const& ex) {
    report = report_error(cpp, "std::length_error: ", ex.what());
  } catch (std::out_of_range const& ex) {
    report = report_error(cpp, "std::out_of_range: ", ex.what());
  } catch (std::range_error const& ex) {
    report = report_error(cpp, "std::range_error: ", ex.what());
  } catch (std::overflow_error const& ex) {
    report = report_error(cpp, "std::overflow_error: ", ex.what());
  } catch (std::underflow_error const& ex) {
    report = report_error(cpp, "std::underflow_error: ", ex.what());
  } catch (std::logic_error const& ex) {
    report = report_error(cpp, "std::logic_error: ", ex.what());
  } catch (std::runtime_error const& ex) {
    report = report_error(cpp, "std::runtime_error: ", ex.what());
  } catch (std::exception const& ex) {
    report = report_error(cpp, "std::exception: ", ex.what());
  } catch (...) {
    report = report_error(cpp, "unknown type", "");
  }
  // The caught exception is gone by now; its text was copied into the report buffer.
  throw report;
}

execution_monitor::runner_scope::runner_scope() {}
execution_monitor::runner_scope::~runner_scope() {}

signal_record const* last_signal_record() { return 0; }

void detect_memory_leak(long mem_leak_alloc_num) {
  unit_test::ut_detail::ignore_unused_variable_warning(mem_leak_alloc_num);
}

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_EXECUTION_MONITOR_IPP
