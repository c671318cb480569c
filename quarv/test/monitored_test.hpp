// SPDX-License-Identifier: MIT
// Runs one test body of a test framework under the execution monitor and hands back what ended it,
// so that a fault, an abort, an expired time limit or an exception the framework cannot describe
// fails that one test and the run goes on. The framework adapters (gtest.hpp, doctest.hpp,
// catch2.hpp) build their test macros on it; with process isolation they run each body in a
// forked process of its own (quarv/test/detail/test_process.hpp).
#ifndef QUARV_TEST_MONITORED_TEST_HPP
#define QUARV_TEST_MONITORED_TEST_HPP

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <quarv/test/backtrace.hpp>
#include <quarv/test/detail/seconds.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

namespace quarv {
namespace monitored_test {

// Given as a test's own limit: take the default limit instead.
int const use_default_limit = -1;

/// Where a monitored body runs: in the test program's own process (the default), or in a process
/// forked for it, which takes a crash, a corrupted heap or a hang with it when it ends.
enum class isolation { in_process, process };

namespace detail {

// A setting in the environment that is not one of its values stops the run before any test,
// naming the variable and the value.
[[noreturn]] inline void stop_on_setting(char const* variable, char const* value,
                                         char const* wanted) {
  std::fprintf(stderr, "quarv: %s=\"%s\" is not %s\n", variable, value, wanted);
  std::fflush(stderr);
  std::exit(2);
}

// "2", "0.5", "10.25": decimal seconds.
inline bool parse_seconds(char const* text, std::chrono::nanoseconds& out) {
  long long ns = 0;
  if (!::quarv::detail::parse_seconds(text, ns)) return false;
  out = std::chrono::nanoseconds(ns);
  return true;
}

// Seconds as a double, from the program: negative means none; a positive value too small for a
// nanosecond still counts as one.
inline std::chrono::nanoseconds from_seconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds > 2147483647.0) seconds = 2147483647.0;
  long long const ns = static_cast<long long>(seconds * 1e9);
  return std::chrono::nanoseconds(ns > 0 ? ns : 1);
}

inline std::chrono::nanoseconds& program_default_limit() {
  static std::chrono::nanoseconds limit(0);
  return limit;
}

// QUARV_TEST_TIME_LIMIT, or -1 ns when it is unset or empty.
inline std::chrono::nanoseconds environment_limit() {
  static std::chrono::nanoseconds const limit = []() -> std::chrono::nanoseconds {
    char const* text = std::getenv("QUARV_TEST_TIME_LIMIT");
    std::chrono::nanoseconds value(-1);
    if (text == nullptr || *text == '\0') return value;
    if (!parse_seconds(text, value))
      stop_on_setting("QUARV_TEST_TIME_LIMIT", text, "a number of seconds, such as 2 or 0.5");
    return value;
  }();
  return limit;
}

inline isolation& program_isolation() {
  static isolation mode = isolation::in_process;
  return mode;
}

// QUARV_TEST_ISOLATION: -1 when unset or empty, else the isolation it names.
inline int environment_isolation() {
  static int const mode = []() -> int {
    char const* text = std::getenv("QUARV_TEST_ISOLATION");
    if (text == nullptr || *text == '\0') return -1;
    if (std::strcmp(text, "process") == 0) return static_cast<int>(isolation::process);
    if (std::strcmp(text, "in-process") == 0) return static_cast<int>(isolation::in_process);
    stop_on_setting("QUARV_TEST_ISOLATION", text, "one of process, in-process");
  }();
  return mode;
}

inline bool catch_system_errors() {
  static bool const on = []() -> bool {
    char const* text = std::getenv("QUARV_TEST_CATCH_SYSTEM_ERRORS");
    return text == nullptr || std::strcmp(text, "no") != 0;
  }();
  return on;
}

// QUARV_TEST_BACKTRACE: whether a failure that a trapped signal caused names the test's frames
// (yes, the default when it is unset or empty) or not (no).
inline bool backtrace_in_failures() {
  static bool const on = []() -> bool {
    char const* text = std::getenv("QUARV_TEST_BACKTRACE");
    if (text == nullptr || *text == '\0' || std::strcmp(text, "yes") == 0) return true;
    if (std::strcmp(text, "no") == 0) return false;
    stop_on_setting("QUARV_TEST_BACKTRACE", text, "one of yes, no");
  }();
  return on;
}

// The standard streams' own buffers, as the program starts: a test's process tells a stream the
// framework redirected (to capture a test's output) from one that writes to the console.
struct standard_buffers {
  std::streambuf* out;
  std::streambuf* err;
  std::streambuf* log;
};

inline standard_buffers const& standard_stream_buffers() {
  static standard_buffers const buffers = {std::cout.rdbuf(), std::cerr.rdbuf(), std::clog.rdbuf()};
  return buffers;
}

// Read once before main, so that a malformed setting stops the run before any test.
inline bool check_settings() {
  environment_limit();
  environment_isolation();
  catch_system_errors();
  backtrace_in_failures();
  standard_stream_buffers();
  return true;
}

// Made on the first monitored test and kept until the program ends.
inline void keep_whole_run_scope() {
  static execution_monitor::runner_scope const scope;
  static_cast<void>(scope);
}

}  // namespace detail

/// The limit of every monitored test that sets none of its own, in seconds; 0 means none.
/// QUARV_TEST_TIME_LIMIT in the environment, when it is set, overrides this.
inline void set_default_time_limit(double seconds) {
  detail::program_default_limit() = detail::from_seconds(seconds);
}

/// The same as a duration, for limits under a second.
template <typename Rep, typename Period>
void set_default_time_limit(std::chrono::duration<Rep, Period> limit) {
  std::chrono::nanoseconds const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  detail::program_default_limit() = ns.count() > 0 ? ns : std::chrono::nanoseconds(0);
}

/// The limit in force for a test whose own limit is `own` seconds (use_default_limit for none of
/// its own; 0 for no limit at all, whatever the default).
inline std::chrono::nanoseconds time_limit(double own = use_default_limit) {
  if (own >= 0) return detail::from_seconds(own);
  std::chrono::nanoseconds const from_environment = detail::environment_limit();
  return from_environment.count() >= 0 ? from_environment : detail::program_default_limit();
}

/// Runs every monitored body of the program in-process or in a process of its own.
/// QUARV_TEST_ISOLATION (process or in-process) in the environment, when it is set, overrides this.
inline void set_isolation(isolation mode) { detail::program_isolation() = mode; }

/// The isolation in force.
inline isolation isolation_in_force() {
  int const from_environment = detail::environment_isolation();
  return from_environment >= 0 ? static_cast<isolation>(from_environment)
                               : detail::program_isolation();
}

namespace detail {

// Whether a line of write_backtrace() is a frame of namespace quarv: the adapter's and the
// monitor's, where the test's own frames end and the framework's begin beyond them. The name is
// the last word before the parameters (a template function's return type comes first), read at
// the outer level of its brackets; "(anonymous namespace)" is part of a name.
inline bool monitor_frame(std::string const& line) {
  std::string::size_type at = line.find(' ');
  if (line.empty() || line[0] != '#' || at == std::string::npos) return false;
  std::string::size_type word = ++at;
  int depth = 0;
  char const anonymous[] = "(anonymous namespace)";
  for (; at < line.size(); ++at) {
    char const c = line[at];
    if (line.compare(at, sizeof anonymous - 1, anonymous) == 0) {
      at += sizeof anonymous - 2;
    } else if (c == '<' || c == '{' || c == '[') {
      ++depth;
    } else if (c == '>' || c == '}' || c == ']') {
      --depth;
    } else if (depth == 0 && c == '(') {
      break;
    } else if (depth == 0 && c == ' ') {
      word = at + 1;
    }
  }
  return line.compare(word, 7, "quarv::") == 0;
}

// The record up to its first frame in the monitor's library, when the monitor is a library of its
// own: beyond it all is the monitor's and the framework's, and naming those frames would read
// their modules' debug information (the C library's among them) for nothing.
inline signal_record frames_before_monitor(signal_record const& where) {
  static char const in_this_module = 0;
  signal_record part = where;
  signal_record const* (*const in_monitor)() = &last_signal_record;
  void* monitor_code = nullptr;
  std::memcpy(&monitor_code, &in_monitor, sizeof monitor_code);
  Dl_info here;
  Dl_info monitor;
  if (dladdr(&in_this_module, &here) == 0 || dladdr(monitor_code, &monitor) == 0 ||
      here.dli_fbase == monitor.dli_fbase)
    return part;
  for (int i = 1; i < part.frame_count && i < signal_record::max_frames; ++i) {
    Dl_info frame;
    if (dladdr(part.frames[i], &frame) != 0 && frame.dli_fbase == monitor.dli_fbase) {
      part.frame_count = i;
      break;
    }
  }
  return part;
}

// The frames of a trapped signal's record from the interrupted instruction up to the test's body,
// one a line, numbered from 0, without the last newline; empty when there are none. A signal that
// a framework's own handler raised again reaches the monitor at once under an emulator such as
// valgrind (natively only once that handler has returned): the frames up to the handler's
// trampoline are the handler's, and left out. Symbolizing reads files and allocates: for the test
// program after the call, never in a handler.
inline std::string test_frames(signal_record const& where) {
  std::ostringstream all;
  write_backtrace(all, frames_before_monitor(where), backtrace_frames::every);
  std::istringstream lines(all.str());
  std::string line;
  std::string frames;
  int number = 0;
  while (std::getline(lines, line) && !monitor_frame(line)) {
    std::string::size_type const text = line.find(' ');
    if (text == std::string::npos) continue;
    if (line.compare(text, std::string::npos, " <signal handler called>") == 0) {
      frames.clear();
      number = 0;
      continue;
    }
    frames += (frames.empty() ? "#" : "\n#") + std::to_string(number++) + line.substr(text);
  }
  return frames;
}

}  // namespace detail

/// What ended a monitored call, when it failed: the report, where it came from, and (for a
/// trapped signal) the record of where it happened, from which the message may add the frames.
struct failure {
  execution_exception::error_code code;  ///< the report's code
  std::string what;                      ///< the report's message
  bool from_signal;                      ///< a trapped signal or time limit ended the call
  signal_record where;                   ///< the signal's record, when from_signal
};

/// The one place where a failure becomes a test's failure message: the monitor's report and, for a
/// trapped signal or time limit, the test's frames from where it struck up to the test's body, one
/// a line ("#0 f() at file.cpp:12"), unless QUARV_TEST_BACKTRACE=no.
inline std::string failure_message(failure const& f) {
  std::string text =
      "monitor: exception(" + std::to_string(static_cast<int>(f.code)) + "): " + f.what;
  if (f.from_signal && detail::backtrace_in_failures()) {
    std::string const frames = detail::test_frames(f.where);
    if (!frames.empty()) text += "\n" + frames;
  }
  return text;
}

/// What ended a monitored body: nothing (failed is false) or the monitor's report.
struct outcome {
  bool failed;                           ///< the monitor reported a failure
  execution_exception::error_code code;  ///< the report's code, when failed
  std::string message;                   ///< the failure message, when failed
  bool from_signal;                      ///< a trapped signal or time limit ended it, when failed
  failure report;                        ///< the report itself, when failed
};

namespace detail {

inline outcome passed() {
  outcome o;
  o.failed = false;
  o.code = execution_exception::no_error;
  o.from_signal = false;
  o.report.code = execution_exception::no_error;
  o.report.from_signal = false;
  std::memset(&o.report.where, 0, sizeof o.report.where);
  return o;
}

inline outcome failed_with(failure const& f) {
  outcome o = passed();
  o.failed = true;
  o.code = f.code;
  o.report = f;
  o.from_signal = f.from_signal;
  o.message = failure_message(f);
  return o;
}

// The monitor's report as a failure; the message views a buffer that the next report overwrites,
// so it is copied now. Allocates: not for a process whose heap may be locked.
inline failure failure_from(execution_exception const& e) {
  failure f;
  f.code = e.code();
  f.what.assign(e.what().begin(), e.what().size());
  signal_record const* const record = last_signal_record();
  f.from_signal = record != nullptr;
  if (record != nullptr)
    f.where = *record;
  else
    std::memset(&f.where, 0, sizeof f.where);
  return f;
}

// The callback that execute() runs: the body through the framework's guard, which catches what the
// framework must see itself and keeps it for a rethrow after execute().
template <typename Guard, typename Body>
struct guarded_call {
  Body* body;
  std::exception_ptr* kept;

  int operator()() const {
    *kept = Guard::call(*body);
    return 0;
  }
};

// Runs body under the monitor, in this process: the kept exception (rethrown by the caller when
// it wants) and what the monitor reported.
template <typename Guard, typename Body>
outcome execute_kept(Body& body, bool catching, std::chrono::nanoseconds limit,
                     std::exception_ptr& kept) {
  outcome result = passed();
  try {
    // A process this thread forks inside the body (a death test) dies of its faults as it would
    // without the monitor, instead of ending the call in its copy of the run.
    ::quarv::detail::forked_child_untrapped const untrapped(catching);
    execution_monitor monitor;
    guarded_call<Guard, Body> const call = {&body, &kept};
    monitor.execute(call, catching, limit);
  } catch (execution_exception const& e) {
    result = failed_with(failure_from(e));
  }
  return result;
}

template <typename Guard, typename Body>
outcome execute_body(Body& body, bool catching, std::chrono::nanoseconds limit) {
  std::exception_ptr kept;
  outcome const result = execute_kept<Guard>(body, catching, limit, kept);
  if (kept) std::rethrow_exception(kept);
  return result;
}

// Whether bodies are trapped at all for this framework now: not with
// QUARV_TEST_CATCH_SYSTEM_ERRORS=no, nor when the framework is asked to break into a debugger.
template <typename Guard>
bool trapping() {
  return catch_system_errors() && Guard::trapping();
}

// Whether this body runs in a process of its own: with process isolation, and only where faults
// are trapped (a debugger wants the fault in the program it runs).
template <typename Guard>
bool isolated() {
  return Guard::monitored() && trapping<Guard>() && isolation_in_force() == isolation::process;
}

}  // namespace detail

// The guard of a framework that describes std::exception, std::string and C strings itself and
// fails a test with an exception of its own, FailureException: those reach the framework
// unchanged, everything else is left to the monitor. Such frameworks install signal actions of
// their own around each test case, over the monitor's: no runner scope may outlive one of their
// test cases unless the adapter makes the framework hand the monitor's signals on.
template <typename FailureException>
struct describing_guard {
  static bool const whole_run_scope = false;

  static bool monitored() { return true; }
  static bool trapping() { return true; }

  template <typename Body>
  static std::exception_ptr call(Body& body) {
    try {
      body();
    } catch (FailureException const&) {
      return std::current_exception();
    } catch (std::exception const&) {
      return std::current_exception();
    } catch (std::string const&) {
      return std::current_exception();
    } catch (char const*) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }
};

/// Runs body() under the monitor with the given limit, in this process, and hands back what ended
/// it. Guard::call(body) runs the body, returns the exception that must reach the framework
/// unchanged (or none) and lets every other escape. Guard::monitored() says whether to monitor at
/// all, Guard::trapping() whether to trap faults (false sends them to a debugger);
/// Guard::whole_run_scope says whether one runner scope may live from the first call to the end of
/// the program: not so for frameworks that install signal actions of their own around each test
/// case (such an adapter holds one for the run itself, or each call holds its own).
///
/// A fault or a time limit ends the body by unwinding its frames, so the destructors of its
/// objects run as for an exception. Frames that have nothing to run at the point they were at (an
/// instruction that is no call, a call the compiler knows cannot throw) are left behind with
/// whatever they held, as are all of them when the fault is inside the C library, and when the
/// monitor ends the call by a plain jump instead (with libc++'s unwinder, under ThreadSanitizer):
/// the adapters put back what the framework kept there.
template <typename Guard, typename Body>
outcome run(Body& body, double own_limit = use_default_limit) {
  if (!Guard::monitored()) {
    body();
    return detail::passed();
  }
  bool const catching = detail::trapping<Guard>();
  std::chrono::nanoseconds const limit = time_limit(own_limit);
  if (!catching) return detail::execute_body<Guard>(body, false, limit);
  if (Guard::whole_run_scope) {
    detail::keep_whole_run_scope();
    return detail::execute_body<Guard>(body, true, limit);
  }
  execution_monitor::runner_scope const scope;
  return detail::execute_body<Guard>(body, true, limit);
}

}  // namespace monitored_test
}  // namespace quarv

namespace {
// Every translation unit that uses the adapters reads the settings before main.
__attribute__((unused)) bool const quarv_monitored_test_settings_read =
    ::quarv::monitored_test::detail::check_settings();
}  // namespace

#endif  // QUARV_TEST_MONITORED_TEST_HPP
