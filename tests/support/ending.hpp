// SPDX-License-Identifier: MIT
// How a child process must end, and the one check of a run against it: the exit code or the
// signal it died of, then both streams byte for byte.
#ifndef QUARV_TESTS_SUPPORT_ENDING_HPP
#define QUARV_TESTS_SUPPORT_ENDING_HPP

#include <string>
#include <vector>

#include "spawn.hpp"

namespace quarv_test {

struct ending {
  int exit_code;    // what the child must exit with, when signal is 0
  int signal;       // the signal the child must die of, or 0
  std::string out;  // standard output exactly (both streams, when they were merged)
  std::string err;  // standard error exactly
};

ending exits(int code, std::string out = "", std::string err = "");
ending dies_of(int sig, std::string out = "", std::string err = "");

// The status, with the whole run in the message when it differs, then each stream exactly.
void expect_ending(run_result const& r, ending const& e);

// The status alone, for a test that checks the streams in a way of its own (a pattern, a part).
void expect_status(run_result const& r, ending const& e);

// One case of a table whose children run in rounds: a race shows in one of many.
struct rounds_case {
  std::string name;
  run_options options;
  ending end;
  int rounds;
};

// Runs every round of every case at once (run_fixtures: as many as the machine has cores, each
// with its deadline) and checks each child's ending under its case's name.
void expect_rounds(char const* fixture, std::vector<rounds_case> const& cases);

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_ENDING_HPP
