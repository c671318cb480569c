// SPDX-License-Identifier: MIT
// Runs one test body of a test framework under the execution monitor and hands back what ended it,
// so that a fault, an abort, an expired time limit or an exception the framework cannot describe
// fails that one test and the run goes on. The framework adapters (gtest.hpp, doctest.hpp,
// catch2.hpp) build their test macros on it.
#ifndef QUARV_TEST_MONITORED_TEST_HPP
#define QUARV_TEST_MONITORED_TEST_HPP

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <quarv/test/execution_monitor.hpp>

namespace quarv {
namespace monitored_test {

// Given as a test's own limit: take the default limit instead.
int const use_default_limit = -1;

namespace detail {

inline int& program_default_limit() {
  static int seconds = 0;
  return seconds;
}

// QUARV_TEST_TIME_LIMIT as a whole number of seconds, or -1 when it is unset or not one.
inline int environment_limit() {
  static int const seconds = [] {
    char const* text = std::getenv("QUARV_TEST_TIME_LIMIT");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return -1;
    return static_cast<int>(value);
  }();
  return seconds;
}

inline bool catch_system_errors() {
  static bool const on = [] {
    char const* text = std::getenv("QUARV_TEST_CATCH_SYSTEM_ERRORS");
    return text == nullptr || std::strcmp(text, "no") != 0;
  }();
  return on;
}

// Made on the first monitored test and kept until the program ends.
inline void keep_whole_run_scope() {
  static execution_monitor::runner_scope const scope;
  static_cast<void>(scope);
}

// The one place where a monitor report becomes a test's failure message.
inline std::string compose_failure_message(execution_exception const& e) {
  std::string message = "monitor: exception(" + std::to_string(static_cast<int>(e.code())) + "): ";
  message.append(e.what().begin(), e.what().size());
  return message;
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

}  // namespace detail

// The limit of every monitored test that sets none of its own, in seconds; 0 means none.
// QUARV_TEST_TIME_LIMIT in the environment, when it holds a whole number, overrides this.
inline void set_default_time_limit(int seconds) {
  detail::program_default_limit() = seconds < 0 ? 0 : seconds;
}

// The limit in force for a test whose own limit is `own` (use_default_limit for none).
inline int time_limit(int own = use_default_limit) {
  if (own >= 0) return own;
  int const from_environment = detail::environment_limit();
  return from_environment >= 0 ? from_environment : detail::program_default_limit();
}

/// What ended a monitored body: nothing (failed is false) or the monitor's report.
struct outcome {
  bool failed;                           ///< the monitor reported a failure
  execution_exception::error_code code;  ///< the report's code, when failed
  std::string message;                   ///< a copy of the report's message, when failed
};

namespace detail {

template <typename Guard, typename Body>
outcome execute_body(Body& body, bool catching, int seconds) {
  std::exception_ptr kept;
  outcome result = {false, execution_exception::no_error, std::string()};
  try {
    // A process this thread forks inside the body (a death test) dies of its faults as it would
    // without the monitor, instead of jumping back into its copy of the run.
    ::quarv::detail::forked_child_untrapped const untrapped(catching);
    execution_monitor monitor;
    guarded_call<Guard, Body> const call = {&body, &kept};
    monitor.execute(call, catching, seconds);
  } catch (execution_exception const& e) {
    // The message views a buffer that the next report overwrites: copy it now.
    result.failed = true;
    result.code = e.code();
    result.message = compose_failure_message(e);
  }
  if (kept) std::rethrow_exception(kept);
  return result;
}

}  // namespace detail

// The guard of a framework that describes std::exception, std::string and C strings itself and
// fails a test with an exception of its own, FailureException: those reach the framework
// unchanged, everything else is left to the monitor. Such frameworks install signal actions of
// their own around each test case, so a runner scope lives for one test case at a time, inside
// them.
template <typename FailureException>
struct describing_guard {
  static bool const whole_run_scope = false;

  static bool monitored() { return true; }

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

// Runs body() under the monitor with the given limit. Guard::call(body) runs the body, returns the
// exception that must reach the framework unchanged (or none) and lets every other escape.
// Guard::monitored() says whether to monitor at all; Guard::whole_run_scope says whether one runner
// scope may live for the whole test run: not so for frameworks that install signal actions of their
// own around each test case.
//
// A fault or a time limit ends the body by a jump, not by unwinding: destructors of the body's own
// objects do not run, and whatever they held stays held.
template <typename Guard, typename Body>
outcome run(Body& body, int own_limit = use_default_limit) {
  if (!Guard::monitored()) {
    body();
    return outcome{false, execution_exception::no_error, std::string()};
  }
  bool const catching = detail::catch_system_errors();
  if (!catching) return detail::execute_body<Guard>(body, false, time_limit(own_limit));
  if (Guard::whole_run_scope) {
    detail::keep_whole_run_scope();
    return detail::execute_body<Guard>(body, true, time_limit(own_limit));
  }
  execution_monitor::runner_scope const scope;
  return detail::execute_body<Guard>(body, true, time_limit(own_limit));
}

}  // namespace monitored_test
}  // namespace quarv

#endif  // QUARV_TEST_MONITORED_TEST_HPP
