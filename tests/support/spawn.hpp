// SPDX-License-Identifier: MIT
// Runs a fixture program as a child process with an exact environment and captures what it
// writes and how it ended. Every test of whole-process behaviour goes through run_fixture().
#ifndef QUARV_TESTS_SUPPORT_SPAWN_HPP
#define QUARV_TESTS_SUPPORT_SPAWN_HPP

#include <string>
#include <vector>

namespace quarv_test {

struct run_options {
  std::vector<std::string> args;  // after argv[0], which is the fixture's path
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" each
  bool merge_streams = false;     // standard output and standard error on one pipe, into out
  bool under_valgrind = true;     // run under memcheck when QUARV_VALGRIND is set
  int timeout_seconds = 300;      // then the child is killed with SIGKILL
  std::vector<int> blocked;  // signals the child starts with blocked, as a parent may leave them
};

struct run_result {
  std::string out;           // standard output (both streams when merged)
  std::string err;           // standard error; empty when merged
  int status = 0;            // the raw wait status
  std::string valgrind_log;  // memcheck's whole log, when it ran

  bool exited() const;
  int exit_code() const;  // -1 unless exited()
  bool signaled() const;
  int term_signal() const;       // 0 unless signaled()
  std::string describe() const;  // for failure messages
};

// A child's whole environment: env plus this run's sanitizer settings, if any. They decide whether
// a sanitizer or the monitor takes a fault, so an instrumented child must get the same ones.
std::vector<std::string> child_env(std::vector<std::string> env = {});

// text, with a child's "[  SKIPPED ]" lines written so that CTest cannot take them for the outer
// test's own skip. Compare outputs through it wherever a child may print that verdict.
std::string shown(std::string text);

// The path of a fixture program built by the test suite.
std::string fixture_path(std::string const& name);

// Spawns the fixture, feeds it no input, waits for it. Core dumps are disabled in the child.
// Under memcheck, an error in its log fails the current test, whatever the child's status.
run_result run_fixture(std::string const& name, run_options const& options = run_options());

// Runs the fixture once for each of runs, as many at a time as the machine has cores (a race is
// caught by repetition), and gives back the results in the same order.
std::vector<run_result> run_fixtures(std::string const& name, std::vector<run_options> const& runs);

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_SPAWN_HPP
