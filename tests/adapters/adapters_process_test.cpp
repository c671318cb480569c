// SPDX-License-Identifier: MIT
// The framework adapters as whole processes: each example program runs every test, its framework
// counts the expected passes, skips and failures, each failure names its cause, and the exit status
// is the framework's own; then the adapter's settings and edge cases, one GoogleTest test each.
#include <signal.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

struct adapter_case {
  char const* name;
  char const* fixture;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the child's sanitizer settings
  std::string out;               // @EXAMPLES@ and @HERE@ stand for the source directories
  int exit_code;                 // -1 when the child must die of `signal`
  int signal;
  bool memcheck = true;  // false where a child dies on purpose, which memcheck reports itself
  std::string err = "";  // standard error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(adapter_case const& c, std::ostream* os) { *os << c.name; }

std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// GoogleTest's main names the path of its own source, which depends on how GoogleTest was built
// (the package, or its sources built by a cross job): compare the line without it.
std::string comparable(std::string text) {
  std::string const from = "Running main() from ";
  if (text.compare(0, from.size(), from) == 0)
    text.replace(from.size(), text.find('\n') - from.size(), "gtest_main.cc");
  return quarv_test::shown(text);
}

std::string with_paths(std::string const& text) {
  return replace_all(replace_all(text, "@EXAMPLES@", QUARV_EXAMPLES_DIR), "@HERE@",
                     QUARV_ADAPTER_TESTS_DIR);
}

// No times in the output, so that it can be compared byte for byte.
std::vector<std::string> brief(char const* filter) {
  return {std::string("--gtest_filter=") + filter, "--gtest_brief=1", "--gtest_print_time=0"};
}

// The program's own default limit first, as the cases program reads it.
std::vector<std::string> program_limit(char const* seconds, char const* filter) {
  std::vector<std::string> args = brief(filter);
  args.insert(args.begin(), std::string("--default-limit=") + seconds);
  return args;
}

std::vector<std::string> death_test_style(char const* style) {
  std::vector<std::string> args = brief("Death.*");
  args.push_back(std::string("--gtest_death_test_style=") + style);
  return args;
}

// Catch2's one line per failure, for the named test cases.
std::vector<std::string> catch2_only(char const* test_cases) {
  return {"--reporter", "compact", test_cases};
}

// The same for doctest: no version line, file names without directories.
std::vector<std::string> doctest_only(char const* test_cases) {
  return {"--no-path-filenames=true", "--no-version=true", "--no-intro=true",
          std::string("--test-case=") + test_cases};
}

std::string const timeout_report =
    "monitor: exception(215): signal: SIGALRM (timeout while executing function)\n";
std::string const segv_report = "monitor: exception(225): signal: memory access violation\n";

// Where GoogleTest reports a monitored test of the cases program: the line that declares it.
std::string failure_at(std::string const& test) {
  std::string::size_type const dot = test.find('.');
  std::string const declared = "(" + test.substr(0, dot) + ", " + test.substr(dot + 1);
  std::ifstream source(QUARV_ADAPTER_TESTS_DIR "/gtest_cases_program.cpp");
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.compare(0, 5, "QUARV") == 0 && line.find(declared) != std::string::npos)
      return "@HERE@/gtest_cases_program.cpp:" + std::to_string(number) + ": Failure\nFailed\n";
  }
  return "(" + test + " is not declared in gtest_cases_program.cpp)";
}

// The brief output of one failed monitored test, after `passed` plain ones.
std::string one_failure(std::string const& report, char const* test, int passed = 0) {
  return failure_at(test) + report + "[  FAILED  ] " + test + "\n[==========] " +
         std::to_string(passed + 1) + " test" + (passed ? "s" : "") +
         " from 1 test suite ran.\n[  PASSED  ] " + std::to_string(passed) +
         (passed == 1 ? " test.\n" : " tests.\n");
}

std::string const death_tests_out =
    "runs once\n[==========] 2 tests from 1 test suite ran.\n[  PASSED  ] 2 tests.\n";

std::string const gtest_example_out = R"(Running main() from ./googletest/src/gtest_main.cc
[==========] Running 8 tests from 2 test suites.
[----------] Global test environment set-up.
[----------] 7 tests from Adapter
[ RUN      ] Adapter.Passes
[       OK ] Adapter.Passes
[ RUN      ] Adapter.NullWrite
@EXAMPLES@/gtest_adapter.cpp:39: Failure
Failed
monitor: exception(225): signal: memory access violation
[  FAILED  ] Adapter.NullWrite
[ RUN      ] Adapter.Abort
@EXAMPLES@/gtest_adapter.cpp:41: Failure
Failed
monitor: exception(210): signal: SIGABRT (application abort requested)
[  FAILED  ] Adapter.Abort
[ RUN      ] Adapter.Hang
@EXAMPLES@/gtest_adapter.cpp:43: Failure
Failed
monitor: exception(215): signal: SIGALRM (timeout while executing function)
[  FAILED  ] Adapter.Hang
[ RUN      ] Adapter.Throws
unknown file: Failure
C++ exception with description "no such file" thrown in the test body.
[  FAILED  ] Adapter.Throws
[ RUN      ] Adapter.FailedAssertion
@EXAMPLES@/gtest_adapter.cpp:48: Failure
Expected equality of these values:
  5
  2 + 2
    Which is: 4
arithmetic is broken
[  FAILED  ] Adapter.FailedAssertion
[ RUN      ] Adapter.Skipped
@EXAMPLES@/gtest_adapter.cpp:52: Skipped
needs a network
[  SKIPPED ] Adapter.Skipped
[----------] 1 test from Stack
[ RUN      ] Stack.FixtureSetUp
[       OK ] Stack.FixtureSetUp
[----------] Global test environment tear-down
[==========] 8 tests from 2 test suites ran.
[  PASSED  ] 2 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Adapter.Skipped
[  FAILED  ] 5 tests, listed below:
[  FAILED  ] Adapter.NullWrite
[  FAILED  ] Adapter.Abort
[  FAILED  ] Adapter.Hang
[  FAILED  ] Adapter.Throws
[  FAILED  ] Adapter.FailedAssertion

 5 FAILED TESTS
)";

std::string const doctest_example_out =
    R"(===============================================================================
doctest_adapter.cpp:33:
TEST CASE:  null write

doctest_adapter.cpp:33: FATAL ERROR: monitor: exception(225): signal: memory access violation

===============================================================================
doctest_adapter.cpp:35:
TEST CASE:  abort

doctest_adapter.cpp:35: FATAL ERROR: monitor: exception(210): signal: SIGABRT (application abort requested)

===============================================================================
doctest_adapter.cpp:37:
TEST CASE:  hang

doctest_adapter.cpp:37: FATAL ERROR: monitor: exception(215): signal: SIGALRM (timeout while executing function)

===============================================================================
doctest_adapter.cpp:39:
TEST CASE:  throws

doctest_adapter.cpp:39: ERROR: test case THREW exception: no such file

===============================================================================
doctest_adapter.cpp:41:
TEST CASE:  failed assertion

doctest_adapter.cpp:42: FATAL ERROR: REQUIRE( 2 + 2 == 5 ) is NOT correct!
  values: REQUIRE( 4 == 5 )

===============================================================================
[doctest] test cases: 7 | 2 passed | 5 failed | 1 skipped
[doctest] assertions: 6 | 2 passed | 4 failed |
[doctest] Status: FAILURE!
)";

std::string const catch2_example_out = R"(
~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~
catch2_example is a Catch v2.13.10 host application.
Run with -? for options

-------------------------------------------------------------------------------
null write
-------------------------------------------------------------------------------
@EXAMPLES@/catch2_adapter.cpp:34
...............................................................................

@EXAMPLES@/catch2_adapter.cpp:34: FAILED:
explicitly with message:
  monitor: exception(225): signal: memory access violation

-------------------------------------------------------------------------------
abort
-------------------------------------------------------------------------------
@EXAMPLES@/catch2_adapter.cpp:36
...............................................................................

@EXAMPLES@/catch2_adapter.cpp:36: FAILED:
explicitly with message:
  monitor: exception(210): signal: SIGABRT (application abort requested)

-------------------------------------------------------------------------------
hang
-------------------------------------------------------------------------------
@EXAMPLES@/catch2_adapter.cpp:38
...............................................................................

@EXAMPLES@/catch2_adapter.cpp:38: FAILED:
explicitly with message:
  monitor: exception(215): signal: SIGALRM (timeout while executing function)

-------------------------------------------------------------------------------
throws
-------------------------------------------------------------------------------
@EXAMPLES@/catch2_adapter.cpp:40
...............................................................................

@EXAMPLES@/catch2_adapter.cpp:40: FAILED:
due to unexpected exception with message:
  no such file

-------------------------------------------------------------------------------
failed assertion
-------------------------------------------------------------------------------
@EXAMPLES@/catch2_adapter.cpp:42
...............................................................................

@EXAMPLES@/catch2_adapter.cpp:43: FAILED:
  REQUIRE( 2 + 2 == 5 )
with expansion:
  4 == 5

===============================================================================
test cases: 7 | 2 passed | 5 failed
assertions: 7 | 2 passed | 5 failed

)";

// clang-format off
std::vector<adapter_case> const cases = {
    // The example programs: GoogleTest and doctest exit with 1 on failures, Catch2 with their count.
    {"gtest_example", "gtest_example", {"--gtest_print_time=0"}, {}, gtest_example_out, 1, 0},
#ifdef QUARV_HAVE_DOCTEST
    {"doctest_example", "doctest_example",
     {"--no-path-filenames=true", "--no-version=true", "--no-intro=true"}, {}, doctest_example_out, 1, 0},
#endif
#ifdef QUARV_HAVE_CATCH2
    {"catch2_example", "catch2_example", {}, {}, catch2_example_out, 5, 0},
#endif

    // The default limit comes from the program or the environment, which wins; a test's own
    // limit beats both. A value that is not a number of seconds stops the run.
    {"limit_from_environment", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1"}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"limit_from_program", "gtest_cases",
     program_limit("1", "Limits.UsesTheDefault"),
     {}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"environment_beats_program", "gtest_cases",
     program_limit("600", "Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1"}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"malformed_limit_stops", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1s"}, "", 2, 0, true,
     "quarv: QUARV_TEST_TIME_LIMIT=\"1s\" is not a number of seconds, such as 2 or 0.5\n"},
    {"own_limit_beats_default", "gtest_cases", brief("Limits.OwnLimit"),
     {"QUARV_TEST_TIME_LIMIT=600"}, one_failure(timeout_report, "Limits.OwnLimit"), 1, 0},

    // Exceptions GoogleTest would call unknown get the monitor's report; execution_aborted passes.
    {"execution_exception", "gtest_cases", brief("Exceptions.ExecutionException"), {},
     one_failure("monitor: exception(200): told to stop\n", "Exceptions.ExecutionException"), 1, 0},
    {"nested_report", "gtest_cases", brief("Exceptions.NestedReport"), {},
     one_failure("monitor: exception(205): unknown type\n", "Exceptions.NestedReport"), 1, 0},
    {"thrown_int", "gtest_cases", brief("Exceptions.Int"), {},
     one_failure("monitor: exception(205): unknown type\n", "Exceptions.Int"), 1, 0},
    {"execution_aborted", "gtest_cases", brief("Exceptions.Aborted"), {},
     "[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 1 test.\n", 0, 0},

    // Plain and monitored tests in one suite and one fixture; the tear-down runs after a fault.
    {"mixed_suite", "gtest_cases", brief("Mixed.*"), {},
     one_failure(segv_report, "Mixed.Monitored", 1), 1, 0},
    {"mixed_fixture", "gtest_cases", brief("Counter.*"), {},
     "tear-down saw 1\n" + replace_all(one_failure(segv_report, "Counter.Monitored", 1),
                                       "[  FAILED  ]", "tear-down saw 2\n[  FAILED  ]"), 1, 0},
    {"two_faults_in_a_row", "gtest_cases", brief("Repeated.*"), {},
     failure_at("Repeated.First") + segv_report +
     "[  FAILED  ] Repeated.First\n" + failure_at("Repeated.Second") + segv_report +
     "[  FAILED  ] Repeated.Second\n"
     "[==========] 2 tests from 1 test suite ran.\n[  PASSED  ] 0 tests.\n", 1, 0},

    // With trapping off the fault meets the default action, for a debugger or a core dump.
    {"trapping_off", "gtest_cases", brief("Mixed.Monitored"),
     {"QUARV_TEST_CATCH_SYSTEM_ERRORS=no"}, "", -1, SIGSEGV},
    // A death test's child dies of its fault, in both styles, and the run goes on once.
    {"death_test_fast", "gtest_cases",
     death_test_style("fast"),
     {}, death_tests_out, 0, 0, false},
    {"death_test_threadsafe", "gtest_cases",
     death_test_style("threadsafe"),
     {}, death_tests_out, 0, 0, false},

    // With trapping on, a plain test that faults after a monitored one dies as it would alone.
    {"plain_test_after_monitored", "gtest_cases", brief("Mixed.Monitored:PlainAfter.Faults"), {},
     failure_at("Mixed.Monitored") + segv_report + "[  FAILED  ] Mixed.Monitored\n",
     -1, SIGSEGV},
#ifdef QUARV_HAVE_DOCTEST
    // doctest: two faults in a row inside its own signal actions; a fault in a subcase ends that
    // test case as a REQUIRE would, and the next test case runs; a std::string is doctest's to
    // describe, an int the monitor's; the default limit applies.
    {"doctest_two_faults", "doctest_cases", doctest_only("first fault,second fault"), {},
     R"(===============================================================================
doctest_cases_program.cpp:21:
TEST CASE:  first fault

doctest_cases_program.cpp:21: FATAL ERROR: monitor: exception(225): signal: memory access violation

===============================================================================
doctest_cases_program.cpp:22:
TEST CASE:  second fault

doctest_cases_program.cpp:22: FATAL ERROR: monitor: exception(225): signal: memory access violation

===============================================================================
[doctest] test cases: 2 | 0 passed | 2 failed | 4 skipped
[doctest] assertions: 2 | 0 passed | 2 failed |
[doctest] Status: FAILURE!
)", 1, 0},
    {"doctest_subcase_fault", "doctest_cases", doctest_only("subcases,second fault"), {},
     R"(===============================================================================
doctest_cases_program.cpp:22:
TEST CASE:  second fault

doctest_cases_program.cpp:22: FATAL ERROR: monitor: exception(225): signal: memory access violation

===============================================================================
doctest_cases_program.cpp:25:
TEST CASE:  subcases
  faults

doctest_cases_program.cpp:25: FATAL ERROR: monitor: exception(225): signal: memory access violation

===============================================================================
[doctest] test cases: 2 | 0 passed | 2 failed | 4 skipped
[doctest] assertions: 2 | 0 passed | 2 failed |
[doctest] Status: FAILURE!
)", 1, 0},
    {"doctest_string", "doctest_cases", doctest_only("string"), {},
     R"(===============================================================================
doctest_cases_program.cpp:31:
TEST CASE:  string

doctest_cases_program.cpp:31: ERROR: test case THREW exception: from a string

===============================================================================
[doctest] test cases: 1 | 0 passed | 1 failed | 5 skipped
[doctest] assertions: 0 | 0 passed | 0 failed |
[doctest] Status: FAILURE!
)", 1, 0},
    {"doctest_int", "doctest_cases", doctest_only("int"), {},
     R"(===============================================================================
doctest_cases_program.cpp:32:
TEST CASE:  int

doctest_cases_program.cpp:32: FATAL ERROR: monitor: exception(205): unknown type

===============================================================================
[doctest] test cases: 1 | 0 passed | 1 failed | 5 skipped
[doctest] assertions: 1 | 0 passed | 1 failed |
[doctest] Status: FAILURE!
)", 1, 0},
    {"doctest_default_limit", "doctest_cases", doctest_only("uses the default limit"), {"QUARV_TEST_TIME_LIMIT=1"},
     R"(===============================================================================
doctest_cases_program.cpp:34:
TEST CASE:  uses the default limit

doctest_cases_program.cpp:34: FATAL ERROR: monitor: exception(215): signal: SIGALRM (timeout while executing function)

===============================================================================
[doctest] test cases: 1 | 0 passed | 1 failed | 5 skipped
[doctest] assertions: 1 | 0 passed | 1 failed |
[doctest] Status: FAILURE!
)", 1, 0},
#endif
#ifdef QUARV_HAVE_CATCH2
    // Catch2 the same; a fault in a section ends that test case (its other sections do not run:
    // their bookkeeping was in the abandoned frames), and the next test case runs.
    {"catch2_two_faults", "catch2_cases", catch2_only("first fault,second fault"), {},
     R"(@HERE@/catch2_cases_program.cpp:21: failed: explicitly with 1 message: 'monitor: exception(225): signal: memory access violation'
@HERE@/catch2_cases_program.cpp:22: failed: explicitly with 1 message: 'monitor: exception(225): signal: memory access violation'
Failed both 2 test cases, failed both 2 assertions.

)", 2, 0},
    {"catch2_section_fault", "catch2_cases", catch2_only("sections,second fault"), {},
     R"(@HERE@/catch2_cases_program.cpp:22: failed: explicitly with 1 message: 'monitor: exception(225): signal: memory access violation'
@HERE@/catch2_cases_program.cpp:25: failed: explicitly with 1 message: 'monitor: exception(225): signal: memory access violation'
Failed both 2 test cases, failed both 2 assertions.

)", 2, 0},
    {"catch2_string", "catch2_cases", catch2_only("string"), {},
     R"(@HERE@/catch2_cases_program.cpp:31: failed: unexpected exception with message: 'from a string'
Failed 1 test case, failed 1 assertion.

)", 1, 0},
    {"catch2_int", "catch2_cases", catch2_only("int"), {},
     R"(@HERE@/catch2_cases_program.cpp:32: failed: explicitly with 1 message: 'monitor: exception(205): unknown type'
Failed 1 test case, failed 1 assertion.

)", 1, 0},
    {"catch2_default_limit", "catch2_cases", catch2_only("uses the default limit"), {"QUARV_TEST_TIME_LIMIT=1"},
     R"(@HERE@/catch2_cases_program.cpp:34: failed: explicitly with 1 message: 'monitor: exception(215): signal: SIGALRM (timeout while executing function)'
Failed 1 test case, failed 1 assertion.

)", 1, 0},
#endif
};
// clang-format on

class adapters : public ::testing::TestWithParam<adapter_case> {};

TEST_P(adapters, console_and_exit_status) {
  adapter_case const& c = GetParam();
  run_options options;
  options.args = c.args;
  options.env = child_env(c.env);
  options.timeout_seconds = 60;
  options.under_valgrind = c.memcheck && c.exit_code >= 0;
  run_result const r = run_fixture(c.fixture, options);
  EXPECT_EQ(comparable(with_paths(c.out)), comparable(r.out)) << r.describe();
  EXPECT_EQ(c.err, r.err) << r.describe();
  if (c.exit_code < 0) {
    EXPECT_TRUE(r.signaled()) << r.describe();
    EXPECT_EQ(c.signal, r.term_signal()) << r.describe();
  } else {
    EXPECT_TRUE(r.exited()) << r.describe();
    EXPECT_EQ(c.exit_code, r.exit_code()) << r.describe();
  }
  // Memcheck's verdict is checked by run_fixture itself, for every process test.
}

INSTANTIATE_TEST_SUITE_P(cases, adapters, ::testing::ValuesIn(cases),
                         [](::testing::TestParamInfo<adapter_case> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
