// The library's main as a whole process: the two environment switches, the console lines byte for
// byte, their order on one pipe, the exit codes, and deaths by signal when trapping is off.
#include <signal.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace {

using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";
std::string const confirm_line = "no errors detected\n";

std::string const catch_off = "QUARV_TEST_CATCH_SYSTEM_ERRORS=no";
std::string const confirm_off = "QUARV_VESKAL_CONFIRM=no";

// How the child ended: an exit code, or the signal it died of.
struct ending {
  int exit_code;
  int signal;
};
ending exits(int code) { return {code, 0}; }
ending dies_of(int sig) { return {-1, sig}; }

// The child's environment is exactly the case's, plus the sanitizer settings of the run when there
// are any: they decide whether a sanitizer or the monitor handles a fault, and the cases that die
// by a signal need the sanitizer to stand aside just as it does for the test itself.
std::vector<std::string> child_env(std::vector<std::string> env) {
  for (char const* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (char const* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void expect_ending(run_result const& r, ending e) {
  if (e.signal != 0) {
    EXPECT_TRUE(r.signaled()) << r.describe();
    EXPECT_EQ(e.signal, r.term_signal()) << r.describe();
  } else {
    EXPECT_TRUE(r.exited()) << r.describe();
    EXPECT_EQ(e.exit_code, r.exit_code()) << r.describe();
  }
}

struct main_case {
  char const* name;
  char const* fixture;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool merge_streams;
  std::string out;  // both streams when merged
  std::string err;
  ending end;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(main_case const& c, std::ostream* os) { *os << c.name; }

std::string const runtime_report = "\n**** exception(205): std::runtime_error: boom\n";
std::string const segv_report = "\n**** exception(225): signal: memory access violation\n";
std::string const abort_report =
    "\n**** exception(210): signal: SIGABRT (application abort requested)\n";
std::string const direct_report =
    "value: returned 7\n"
    "string: 205 std::string: thrown text\n"
    "fault: 225 signal: memory access violation\n";

char const* const program = "monitored_program";

main_case const cases[] = {
    // A zero return: success; only the confirmation switch set to exactly "no" silences it.
    {"returns_0", program, {"return", "0"}, {}, false, "", confirm_line, exits(0)},
    {"returns_0_confirm_no", program, {"return", "0"}, {confirm_off}, false, "", "", exits(0)},
    {"returns_0_confirm_upper_NO",
     program,
     {"return", "0"},
     {"QUARV_VESKAL_CONFIRM=NO"},
     false,
     "",
     confirm_line,
     exits(0)},
    {"returns_0_confirm_empty",
     program,
     {"return", "0"},
     {"QUARV_VESKAL_CONFIRM="},
     false,
     "",
     confirm_line,
     exits(0)},
    {"returns_0_confirm_no_blank",
     program,
     {"return", "0"},
     {"QUARV_VESKAL_CONFIRM=no "},
     false,
     "",
     confirm_line,
     exits(0)},

    // Any other return value is shown as it is and gives 1, even 200 and 201.
    {"returns_3",
     program,
     {"return", "3"},
     {},
     false,
     "\n**** error return code: 3\n",
     errors_line,
     exits(1)},
    {"returns_3_confirm_no",
     program,
     {"return", "3"},
     {confirm_off},
     false,
     "\n**** error return code: 3\n",
     errors_line,
     exits(1)},
    {"returns_minus_1",
     program,
     {"return", "-1"},
     {},
     false,
     "\n**** error return code: -1\n",
     errors_line,
     exits(1)},
    {"returns_200",
     program,
     {"return", "200"},
     {},
     false,
     "\n**** error return code: 200\n",
     errors_line,
     exits(1)},
    {"returns_201",
     program,
     {"return", "201"},
     {},
     false,
     "\n**** error return code: 201\n",
     errors_line,
     exits(1)},

    // Exceptions are reported whatever the catch switch says; the confirm switch is not consulted.
    {"throws_runtime_error",
     program,
     {"throw_runtime"},
     {},
     false,
     runtime_report,
     errors_line,
     exits(200)},
    {"throws_runtime_error_catch_no",
     program,
     {"throw_runtime"},
     {catch_off},
     false,
     runtime_report,
     errors_line,
     exits(200)},
    {"throws_runtime_error_confirm_no",
     program,
     {"throw_runtime"},
     {confirm_off},
     false,
     runtime_report,
     errors_line,
     exits(200)},

    // execution_aborted ends the run as a success.
    {"throws_execution_aborted", program, {"aborted"}, {}, false, "", confirm_line, exits(0)},
    {"throws_execution_aborted_confirm_no",
     program,
     {"aborted"},
     {confirm_off},
     false,
     "",
     "",
     exits(0)},

    // Trapping stays on for every value of the catch switch but exactly "no".
    {"null_write", program, {"null_write"}, {}, false, segv_report, errors_line, exits(200)},
    {"null_write_catch_empty",
     program,
     {"null_write"},
     {"QUARV_TEST_CATCH_SYSTEM_ERRORS="},
     false,
     segv_report,
     errors_line,
     exits(200)},
    {"null_write_catch_upper_NO",
     program,
     {"null_write"},
     {"QUARV_TEST_CATCH_SYSTEM_ERRORS=NO"},
     false,
     segv_report,
     errors_line,
     exits(200)},
    {"null_write_catch_no_blank",
     program,
     {"null_write"},
     {"QUARV_TEST_CATCH_SYSTEM_ERRORS=no "},
     false,
     segv_report,
     errors_line,
     exits(200)},
    {"null_write_catch_no", program, {"null_write"}, {catch_off}, false, "", "", dies_of(SIGSEGV)},
    {"null_write_catch_no_confirm_no",
     program,
     {"null_write"},
     {catch_off, confirm_off},
     false,
     "",
     "",
     dies_of(SIGSEGV)},
    {"abort", program, {"abort"}, {}, false, abort_report, errors_line, exits(200)},
    {"abort_catch_no", program, {"abort"}, {catch_off}, false, "", "", dies_of(SIGABRT)},

    // The program's own monitor calls, with only the library that supplies main linked; the catch
    // switch concerns main's call alone, so the nested call still traps the fault.
    {"direct_execute", "direct_execute", {}, {}, false, direct_report, confirm_line, exits(0)},
    {"direct_execute_catch_no",
     "direct_execute",
     {},
     {catch_off},
     false,
     direct_report,
     confirm_line,
     exits(0)},

    // On one pipe the outcome line comes first: it is flushed before standard error is written.
    {"merged_returns_3",
     program,
     {"return", "3"},
     {},
     true,
     "\n**** error return code: 3\n" + errors_line,
     "",
     exits(1)},
    {"merged_throws_runtime_error",
     program,
     {"throw_runtime"},
     {},
     true,
     runtime_report + errors_line,
     "",
     exits(200)},
    {"merged_null_write",
     program,
     {"null_write"},
     {},
     true,
     segv_report + errors_line,
     "",
     exits(200)},
    {"merged_direct_execute",
     "direct_execute",
     {},
     {},
     true,
     direct_report + confirm_line,
     "",
     exits(0)},
};

class monitored_main : public ::testing::TestWithParam<main_case> {};

TEST_P(monitored_main, console_and_exit_status) {
  main_case const& c = GetParam();
  run_options options;
  options.args = c.args;
  options.env = child_env(c.env);
  options.merge_streams = c.merge_streams;
  run_result const r = run_fixture(c.fixture, options);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.err, r.err);
  expect_ending(r, c.end);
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
  std::string const argv0 = quarv_test::fixture_path(program);
  expected += "argv[0]=" + std::to_string(argv0.size()) + ":" + argv0 + "\n";
  for (std::size_t i = 0; i < args.size(); ++i)
    expected += "argv[" + std::to_string(i + 1) + "]=" + std::to_string(args[i].size()) + ":" +
                args[i] + "\n";
  expected += "argv[argc]=null\n";

  run_options options;
  options.args = args;
  options.env = child_env({confirm_off});
  run_result const r = run_fixture(program, options);
  EXPECT_EQ(expected, r.out);
  EXPECT_EQ("", r.err);
  expect_ending(r, exits(0));
}

}  // namespace
