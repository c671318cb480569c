// SPDX-License-Identifier: MIT
// How a child process must end, and the one check of a run against it: the exit code or the
// signal it died of, then both streams byte for byte.
#ifndef QUARV_TESTS_SUPPORT_ENDING_HPP
#define QUARV_TESTS_SUPPORT_ENDING_HPP

#include <string>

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

}  // namespace quarv_test

#endif  // QUARV_TESTS_SUPPORT_ENDING_HPP
