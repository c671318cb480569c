// SPDX-License-Identifier: MIT
// The execution monitor: runs a callback so that every way it can fail (an exception of any type, a
// hardware fault or abort delivered as a signal, an expired time limit) reaches the caller as one
// execution_exception with an error code and a message of at most 511 characters.
#ifndef QUARV_TEST_EXECUTION_MONITOR_HPP
#define QUARV_TEST_EXECUTION_MONITOR_HPP

#include <chrono>
#include <cstddef>

#include <quarv/scoped_ptr.hpp>
#include <quarv/test/detail/export.hpp>
#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>
#include <quarv/test/utils/callback.hpp>

namespace quarv {

struct signal_record;

namespace detail {

// A translator runs the callback on the monitor's behalf and may turn exceptions of its own
// choosing into others; a monitor holds at most one. Nothing in the library installs one.
class translate_exception_base {
 public:
  virtual ~translate_exception_base() {}
  virtual int operator()(unit_test::callback0<int> const& F) = 0;  // runs F, returns its result
};

class execution_monitor_access;  // the trap's own tests reach the private trap through this

// While one lives on a thread, a child process that thread forks (a test framework's death test)
// takes the default action for the five trapped faults instead of jumping back into its copy of
// the monitored call, so it dies of them as it would without the monitor. For the adapters.
class QUARV_EXPORT forked_child_untrapped {
 public:
  explicit forked_child_untrapped(bool on = true);  ///< with on false, does nothing
  ~forked_child_untrapped();

 private:
  forked_child_untrapped(forked_child_untrapped const&);
  forked_child_untrapped& operator=(forked_child_untrapped const&);

  bool m_on;
};

// Called, when set, where the monitor must end the process because a call cannot be ended safely
// (a heap the C library found corrupt, a call stuck in the C library past its limit): with the
// report the call would have had and its signal's record. It runs in the signal handler, so it
// must be async-signal-safe and allocate nothing; it may end the process itself. When it returns,
// the monitor writes the report lines and exits with 200. For the adapters' test processes.
typedef void (*process_end_hook)(int code, char const* what, std::size_t size,
                                 signal_record const* where);
QUARV_EXPORT void set_process_end_hook(process_end_hook hook);  ///< null: none

}  // namespace detail

/// What the monitor throws: the kind of failure and its message.
///
/// Lifetime: the message is a view, not a copy. In a report made by the monitor it views this
/// thread's report buffer, valid until the next report on the same thread (and while the thread
/// lives); copy the characters, `std::string(e.what())`, to keep them longer. The object itself
/// is a plain copyable value with nothing to release.
///
/// Failure: thrown by value, caught by const reference. It has no base class, so a handler for
/// std::exception never takes it.
class QUARV_EXPORT execution_exception {
 public:
  /// The kind of failure; the numbers are stable and are what a report prints.
  enum error_code {
    no_error = 0,               ///< no failure
    user_error = 200,           ///< thrown by the program itself
    cpp_exception_error = 205,  ///< a C++ exception left the callback
    system_error = 210,         ///< SIGTRAP, SIGFPE, SIGABRT or another signal
    timeout_error = 215,        ///< the time limit expired
    user_fatal_error = 220,     ///< thrown by the program itself
    system_fatal_error = 225    ///< SIGSEGV or SIGBUS, stack overflow included
  };

  /// Stores the code and the view; the characters are not copied, so they must outlive the
  /// exception.
  execution_exception(error_code ec_, unit_test::const_string what_msg_)
      : m_error_code(ec_), m_what(what_msg_) {}

  error_code code() const { return m_error_code; }         ///< the failure's kind
  unit_test::const_string what() const { return m_what; }  ///< the message; not owned

 private:
  error_code m_error_code;
  unit_test::const_string m_what;
};

/// Thrown by a monitored callback to end its run early: execute() then returns 0.
class QUARV_EXPORT execution_aborted {};

/// What execution_monitor::try_execute() hands back instead of throwing: the callback's result, or
/// the report of what ended it. A plain value; the report's message and the record are valid until
/// the next report on the same thread, as execute()'s are.
struct execution_outcome {
  bool failed;                  ///< a failure ended the call: report (and record) say which
  int result;                   ///< the callback's result when it returned; 0 otherwise
  execution_exception report;   ///< what execute() would have thrown, when failed
  signal_record const* record;  ///< where a trapped signal struck, when that was the failure
};

/// Runs callbacks so that every way they can fail reaches the caller as one execution_exception.
///
/// Lifetime: a monitor holds no resource between calls; the signal actions and the alarm are in
/// force only during execute() (or while a runner_scope lives), and the program's own are back
/// when it returns or throws. Any number of monitors may exist, on any threads.
class execution_monitor {
 public:
  /// Runs F and returns its result. With catch_system_errors, SIGFPE, SIGTRAP, SIGSEGV, SIGBUS
  /// and SIGABRT during the call are trapped; a timeout above 0 seconds limits the call, on a
  /// POSIX timer of the calling thread that delivers SIGALRM to it alone (the program's alarm()
  /// is left alone). Calls may nest, and threads may make calls at the same time.
  ///
  /// The signals the call needs are unblocked for it, whatever the thread's mask, and blocked
  /// again after it; outside trapping calls the program's own actions get the signals as the
  /// kernel would deliver them. A limit that cannot be set fails the call without running F.
  ///
  /// Failure: every exception that leaves F, every trapped signal and an expired time limit is
  /// thrown as execution_exception, whose message views this thread's report buffer (an
  /// execution_exception thrown by F passes through unchanged); execution_aborted gives 0. A
  /// fault or a limit unwinds F's frames, running their destructors, where that is safe (a limit
  /// waits for the C library's and the C++ runtime's frames to return; see the README for what is
  /// not unwound); a call that cannot be ended safely ends the process with exit code 200.
  QUARV_EXPORT int execute(unit_test::callback0<int> const& F, bool catch_system_errors = true,
                           int timeout = 0);

  /// The same with a limit of any precision, a millisecond one say: above zero it limits the
  /// call, zero or below sets none. (A duration of floating-point seconds converts with
  /// std::chrono::duration_cast.)
  QUARV_EXPORT int execute(unit_test::callback0<int> const& F, bool catch_system_errors,
                           std::chrono::nanoseconds timeout);

  /// Runs F as execute() does and hands back what came of it without throwing: for runners that
  /// make many calls and handle each outcome, where a throw would be most of a failure's cost.
  /// An exception that F throws and execute() would report is reported here too; only the
  /// runtime's forced unwinding (pthread_exit, pthread_cancel) passes through.
  QUARV_EXPORT execution_outcome try_execute(unit_test::callback0<int> const& F,
                                             bool catch_system_errors = true, int timeout = 0);
  /// The same with a limit of any precision.
  QUARV_EXPORT execution_outcome try_execute(unit_test::callback0<int> const& F,
                                             bool catch_system_errors,
                                             std::chrono::nanoseconds timeout);

  class runner_scope;

 private:
  friend class detail::execution_monitor_access;

  // Runs F under a signal trap: returns its result, or throws unix_signal_exception for a trapped
  // signal; every exception of F passes through unchanged.
  int catch_signals(unit_test::callback0<int> const& F, bool catch_system_errors, int timeout);
  // The trap itself: F's result, or 0 with the trapped signal in caught. execute() uses it
  // directly, so that a fault is reported with one throw instead of two.
  int run_trapped(unit_test::callback0<int> const& F, bool catch_system_errors,
                  long long timeout_ns, int& caught);
  // execute() and try_execute() in one: with out null a failure is thrown, else it lands in *out.
  int translate(unit_test::callback0<int> const& F, bool catch_system_errors, long long timeout_ns,
                execution_outcome* out);

  scoped_ptr<detail::translate_exception_base> m_custom_translators;
};

/// While any runner_scope lives in the process, the monitor's actions for the five faults and
/// SIGALRM stay installed, so execute() skips the per-call installs and restores. For test runners
/// that make many monitored calls; the program's actions come back when the last scope ends.
/// Inside a scope nobody else may change those actions, and a thread's mask of them is taken to
/// stay as its first call in the scope found it. Neither copyable nor assignable.
class QUARV_EXPORT execution_monitor::runner_scope {
 public:
  runner_scope();   ///< begins a scope: execute() keeps the monitor's actions installed
  ~runner_scope();  ///< ends it; the last scope to end puts the program's actions back

 private:
  runner_scope(runner_scope const&);
  runner_scope& operator=(runner_scope const&);
};

/// Reserved for leak detection by allocation number; does nothing on this platform.
QUARV_EXPORT void detect_memory_leak(long mem_leak_alloc_num);

}  // namespace quarv

#endif  // QUARV_TEST_EXECUTION_MONITOR_HPP
