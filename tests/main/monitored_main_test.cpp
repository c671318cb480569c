// SPDX-License-Identifier: MIT
// The library's main as a whole process: the two environment switches, the console lines byte for
// byte, their order on one pipe, the exit codes, and deaths by signal when trapping is off.
#include <signal.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::dies_of;
using quarv_test::ending;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::run_fixture;
using quarv_test::run_options;

std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";
std::string const confirm_line = "no errors detected\n";

enum run_flags : unsigned { plain = 0, merged = 1 };

struct main_case {
  char const* name;
  std::vector<std::string> command;  // the fixture, then its arguments
  std::vector<std::string> env;      // the child's whole environment
  ending end;                        // out holds both streams when merged
  unsigned flags;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(main_case const& c, std::ostream* os) { *os << c.name; }

std::string const prog = "monitored_program";
std::string const direct = "direct_execute";

std::string error_return(char const* v) {
  return "\n**** error return code: " + std::string(v) + "\n";
}
std::string const runtime_report = "\n**** exception(205): std::runtime_error: boom\n";
std::string const segv_report = "\n**** exception(225): signal: memory access violation\n";
std::string const abort_report =
    "\n**** exception(210): signal: SIGABRT (application abort requested)\n";
std::string const direct_report =
    "value: returned 7\n"
    "string: 205 std::string: thrown text\n"
    "fault: 225 signal: memory access violation\n";

std::string const own_handler = "MONITORED_OWN_HANDLER=1";
std::string const own_handler_line = "program's own SIGSEGV handler\n";

std::string catch_is(char const* v) { return "QUARV_TEST_CATCH_SYSTEM_ERRORS=" + std::string(v); }
std::string confirm_is(char const* v) { return "QUARV_VESKAL_CONFIRM=" + std::string(v); }
std::string limit_is(char const* v) { return "QUARV_VESKAL_TIME_LIMIT=" + std::string(v); }
std::string const timeout_report =
    "\n**** exception(215): signal: SIGALRM (timeout while executing function)\n";

// clang-format off
main_case const cases[] = {
    // A zero return is a success; only the confirm switch set to exactly "no" silences the line.
    {"returns_0",                  {prog, "return", "0"}, {},                  exits(0, "", confirm_line), plain},
    {"returns_0_confirm_no",       {prog, "return", "0"}, {confirm_is("no")},  exits(0),                   plain},
    {"returns_0_confirm_upper_NO", {prog, "return", "0"}, {confirm_is("NO")},  exits(0, "", confirm_line), plain},
    {"returns_0_confirm_empty",    {prog, "return", "0"}, {confirm_is("")},    exits(0, "", confirm_line), plain},
    {"returns_0_confirm_no_blank", {prog, "return", "0"}, {confirm_is("no ")}, exits(0, "", confirm_line), plain},

    // Any other value is shown as it is and gives 1, 200 and 201 included; a failure never reads
    // the confirm switch.
    {"returns_3",            {prog, "return", "3"},   {},                 exits(1, error_return("3"), errors_line),   plain},
    {"returns_3_confirm_no", {prog, "return", "3"},   {confirm_is("no")}, exits(1, error_return("3"), errors_line),   plain},
    {"returns_minus_1",      {prog, "return", "-1"},  {},                 exits(1, error_return("-1"), errors_line),  plain},
    {"returns_200",          {prog, "return", "200"}, {},                 exits(1, error_return("200"), errors_line), plain},
    {"returns_201",          {prog, "return", "201"}, {},                 exits(1, error_return("201"), errors_line), plain},

    // An exception is reported whatever the catch switch says.
    {"throws_runtime_error",            {prog, "throw_runtime"}, {},                 exits(200, runtime_report, errors_line), plain},
    {"throws_runtime_error_catch_no",   {prog, "throw_runtime"}, {catch_is("no")},   exits(200, runtime_report, errors_line), plain},
    {"throws_runtime_error_confirm_no", {prog, "throw_runtime"}, {confirm_is("no")}, exits(200, runtime_report, errors_line), plain},

    // execution_aborted ends the run as a success.
    {"throws_execution_aborted",            {prog, "aborted"}, {},                 exits(0, "", confirm_line), plain},
    {"throws_execution_aborted_confirm_no", {prog, "aborted"}, {confirm_is("no")}, exits(0),                   plain},

    // Trapping stays on for every value of the catch switch but exactly "no"; with it off the
    // fault meets the default action and nothing is written, or the program's own handler: with
    // trapping off main installs nothing.
    {"null_write",                     {prog, "null_write"}, {},                                 exits(200, segv_report, errors_line),  plain},
    {"null_write_catch_empty",         {prog, "null_write"}, {catch_is("")},                     exits(200, segv_report, errors_line),  plain},
    {"null_write_catch_upper_NO",      {prog, "null_write"}, {catch_is("NO")},                   exits(200, segv_report, errors_line),  plain},
    {"null_write_catch_no_blank",      {prog, "null_write"}, {catch_is("no ")},                  exits(200, segv_report, errors_line),  plain},
    {"null_write_catch_no",            {prog, "null_write"}, {catch_is("no")},                   dies_of(SIGSEGV),                      plain},
    {"null_write_catch_no_confirm_no", {prog, "null_write"}, {catch_is("no"), confirm_is("no")}, dies_of(SIGSEGV),                      plain},
    {"abort",                          {prog, "abort"},      {},                                 exits(200, abort_report, errors_line), plain},
    {"abort_catch_no",                 {prog, "abort"},      {catch_is("no")},                   dies_of(SIGABRT),                      plain},
    {"null_write_own_handler",          {prog, "null_write"}, {own_handler},                  exits(200, segv_report, errors_line), plain},
    {"null_write_own_handler_catch_no", {prog, "null_write"}, {own_handler, catch_is("no")}, exits(42, own_handler_line),          plain},

    // A time limit on cpp_main, in seconds, decimals too; unset, empty or 0 sets none, and a value
    // that is not a number stops the program before cpp_main runs.
    {"time_limit_ends_a_hang",    {prog, "spin"},        {limit_is("1")},   exits(200, timeout_report, errors_line), plain},
    {"time_limit_below_a_second", {prog, "spin"},        {limit_is("0.3")}, exits(200, timeout_report, errors_line), plain},
    {"time_limit_0_is_none",      {prog, "return", "0"}, {limit_is("0")},   exits(0, "", confirm_line),              plain},
    {"time_limit_empty_is_none",  {prog, "return", "0"}, {limit_is("")},    exits(0, "", confirm_line),              plain},
    {"time_limit_not_a_number",   {prog, "return", "0"}, {limit_is("1s")},  exits(200, "", "QUARV_VESKAL_TIME_LIMIT=1s is not a number of seconds\n"), plain},

    // The program's own monitor calls, with only the library that supplies main linked. The catch
    // switch concerns main's call alone, so the nested call still traps its fault.
    {"direct_execute",          {direct}, {},               exits(0, direct_report, confirm_line), plain},
    {"direct_execute_catch_no", {direct}, {catch_is("no")}, exits(0, direct_report, confirm_line), plain},

    // On one pipe the outcome line comes first: it is flushed before standard error is written.
    {"merged_returns_3",            {prog, "return", "3"},   {}, exits(1, error_return("3") + errors_line), merged},
    {"merged_throws_runtime_error", {prog, "throw_runtime"}, {}, exits(200, runtime_report + errors_line),  merged},
    {"merged_null_write",           {prog, "null_write"},    {}, exits(200, segv_report + errors_line),     merged},
    {"merged_direct_execute",       {direct},                {}, exits(0, direct_report + confirm_line),    merged},
};
// clang-format on

class monitored_main : public ::testing::TestWithParam<main_case> {};

TEST_P(monitored_main, console_and_exit_status) {
  main_case const& c = GetParam();
  run_options options;
  options.args.assign(c.command.begin() + 1, c.command.end());
  options.env = child_env(c.env);
  options.merge_streams = (c.flags & merged) != 0;
  expect_ending(run_fixture(c.command[0], options), c.end);
}

INSTANTIATE_TEST_SUITE_P(cases, monitored_main, ::testing::ValuesIn(cases),
                         [](::testing::TestParamInfo<main_case> const& info) {
                           return std::string(info.param.name);
                         });

// cpp_main gets main's argc and argv as they are: an empty argument and one with blanks included,
// nothing dropped, nothing split, argv still null-terminated.
TEST(monitored_main_arguments, reach_cpp_main_unchanged) {
  std::vector<std::string> const args = {"echo", "", "two words", " lead", "-x", "tab\there"};
  std::string expected = "argc=7\n";
  std::string const argv0 = quarv_test::fixture_path(prog);
  expected += "argv[0]=" + std::to_string(argv0.size()) + ":" + argv0 + "\n";
  for (std::size_t i = 0; i < args.size(); ++i)
    expected += "argv[" + std::to_string(i + 1) + "]=" + std::to_string(args[i].size()) + ":" +
                args[i] + "\n";
  expected += "argv[argc]=null\n";

  run_options options;
  options.args = args;
  options.env = child_env({confirm_is("no")});
  expect_ending(run_fixture(prog, options), exits(0, expected));
}

// A report that cannot be printed (another thread holds standard output's lock) is written by
// main's watchdog within seconds, also when the parent left SIGALRM blocked across exec.
TEST(monitored_main_watchdog, writes_the_report_under_a_blocked_sigalrm) {
  for (bool const blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "SIGALRM blocked by the parent" : "nothing blocked");
    run_options options;
    options.args = {"stdout_locked"};
    options.env = child_env();
    options.timeout_seconds = 30;
    if (blocked) options.blocked = {SIGALRM};
    expect_ending(
        run_fixture(prog, options),
        exits(200, "\n**** exception(225): signal: memory access violation\n", errors_line));
  }
}

}  // namespace
