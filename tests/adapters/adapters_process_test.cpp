// SPDX-License-Identifier: MIT
// The framework adapters as whole processes, each case in both modes (bodies in-process, and each
// in a process of its own): the example programs, then the adapters' settings and edge cases. Each
// run ends within its deadline; its standard output and error and its exit status are checked
// exactly, and where a case writes a report for a CI system (GoogleTest's XML, doctest's and
// Catch2's JUnit and XML), the report is checked to be well formed (xmllint) and its outline of
// test cases, sections and failures compared.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizer.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

// Where the bodies run: QUARV_TEST_ISOLATION's two values.
enum mode { in_process = 1, process = 2, both_modes = 3 };

// The in-process outcome of a case that needs the monitor to unwind a faulting body's frames
// (the destructors of the framework's scope objects then run) and to end a process whose
// allocator a fault left locked, rather than jump over them: it is checked once the monitor does.
// Until then, where the adapter has to end the run instead, that outcome is checked
// (while_jumping).
enum needs { runs_now, needs_unwinding, while_jumping };

struct adapter_case {
  char const* name;
  char const* fixture;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the child's sanitizer settings
  std::string out;               // @EXAMPLES@ and @HERE@ stand for the source directories
  int exit_code;                 // -1 when the child must die of `signal`
  int signal;
  int modes = both_modes;
  std::string err = "";
  needs in_process_needs = runs_now;
  bool memcheck = true;        // false where a child dies on purpose, which memcheck reports itself
  std::string also_out = "";   // accepted as well: the outcome once the monitor unwinds
  bool err_contains = false;   // err need only be part of standard error
  bool out_unchecked = false;  // what the monitor writes as it ends the process is its own
  // The jump abandons frames that own heap memory (Catch2's section names, its INFO text, a
  // fixture half made): memcheck and LeakSanitizer report it lost until the monitor unwinds them.
  // In-process only, or in both modes (a GoogleTest fixture is made in the test program).
  int leaks = 0;
  bool heap_fault = false;  // AddressSanitizer takes the fault itself, before glibc would
};

std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string with_paths(std::string const& text) {
  return replace_all(replace_all(text, "@EXAMPLES@", QUARV_EXAMPLES_DIR), "@HERE@",
                     QUARV_ADAPTER_TESTS_DIR);
}

// GoogleTest's main names the path of its own source, and its failures name its own sources,
// which depend on how GoogleTest was built (the package, or its sources built by a cross job):
// compare without them.
std::string comparable(std::string text) {
  std::string const from = "Running main() from ";
  if (text.compare(0, from.size(), from) == 0)
    text.replace(from.size(), text.find('\n') - from.size(), "gtest_main.cc");
  for (std::string::size_type at = text.find("gtest.cc:"); at != std::string::npos;
       at = text.find("gtest.cc:", at + 1)) {
    std::string::size_type const start = text.rfind('\n', at) + 1;
    text.replace(start, at - start, "");
    at = start;
  }
  return quarv_test::shown(text);
}

// The line of a source file that holds `needle` at its start, as "file:N".
std::string line_of(char const* file, std::string const& needle) {
  std::ifstream source(std::string(QUARV_ADAPTER_TESTS_DIR) + "/" + file);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.compare(0, needle.size(), needle) == 0)
      return std::string(file) + ":" + std::to_string(number);
  return "(" + needle + " is not in " + file + ")";
}

//===------------------------------------------------------------------------------------------===//
// GoogleTest's brief output
//===------------------------------------------------------------------------------------------===//

// No times in the output, so that it can be compared byte for byte.
std::vector<std::string> brief(char const* filter) {
  return {std::string("--gtest_filter=") + filter, "--gtest_brief=1", "--gtest_print_time=0"};
}

// The program's own settings first, as the cases program reads them.
std::vector<std::string> with_program(char const* setting, char const* filter) {
  std::vector<std::string> args = brief(filter);
  args.insert(args.begin(), setting);
  return args;
}

std::vector<std::string> death_test_style(char const* style) {
  std::vector<std::string> args = brief("Death.*");
  args.push_back(std::string("--gtest_death_test_style=") + style);
  return args;
}

// Where GoogleTest reports a monitored test of the cases program: the line that declares it.
std::string gtest_at(std::string const& test) {
  std::string::size_type const dot = test.find('.');
  std::string const suite = test.substr(0, dot);
  std::string const name = test.substr(dot + 1);
  for (char const* form :
       {"QUARV_TEST(", "QUARV_TEST_F(", "QUARV_TIMED_TEST(", "QUARV_TEST_P(", "QUARV_TYPED_TEST("})
    if (line_of("gtest_cases_program.cpp", form + suite + ", " + name).compare(0, 1, "(") != 0)
      return "@HERE@/" + line_of("gtest_cases_program.cpp", form + suite + ", " + name);
  return "(" + test + " is not declared in gtest_cases_program.cpp)";
}

std::string failure_at(std::string const& test) { return gtest_at(test) + ": Failure\n"; }

std::string monitor_failure(std::string const& test, std::string const& report) {
  return failure_at(test) + "Failed\n" + report;
}

std::string failed(std::string const& test) { return "[  FAILED  ] " + test + "\n"; }

std::string gtest_summary(int ran, int suites, int passed) {
  return "[==========] " + std::to_string(ran) + (ran == 1 ? " test" : " tests") + " from " +
         std::to_string(suites) + (suites == 1 ? " test suite" : " test suites") +
         " ran.\n[  PASSED  ] " + std::to_string(passed) + (passed == 1 ? " test.\n" : " tests.\n");
}

// The brief output of one failed monitored test, after `passed` plain ones.
std::string one_failure(std::string const& report, char const* test, int passed = 0) {
  return monitor_failure(test, report) + failed(test) + gtest_summary(passed + 1, 1, passed);
}

std::string const timeout_report =
    "monitor: exception(215): signal: SIGALRM (timeout while executing function)\n";
std::string const segv_report = "monitor: exception(225): signal: memory access violation\n";
std::string const abort_report =
    "monitor: exception(210): signal: SIGABRT (application abort requested)\n";

std::string const unequal = "Expected equality of these values:\n  1\n  2\n";

std::string const death_tests_out =
    "runs once\n[==========] 2 tests from 1 test suite ran.\n[  PASSED  ] 2 tests.\n";

// What GoogleTest's check of an expected failure says when the statement neither failed nor
// returned: only once the fault unwinds through it does the check run.
std::string const unchecked_failure =
    "gtest.cc:985: Failure\nExpected: 1 fatal failure\n  Actual: 0 failures\n";
std::string const unchecked_nonfatal =
    "gtest.cc:985: Failure\nExpected: 1 non-fatal failure\n  Actual: 0 failures\n";

//===------------------------------------------------------------------------------------------===//
// doctest's and Catch2's output
//===------------------------------------------------------------------------------------------===//

std::vector<std::string> doctest_only(char const* test_cases) {
  return {"--no-path-filenames=true", "--no-version=true", "--no-intro=true",
          std::string("--test-case=") + test_cases};
}

// Catch2's one line per failure, for the named test cases.
std::vector<std::string> catch2_only(char const* test_cases) {
  return {"--reporter", "compact", test_cases};
}

std::string const rule =
    "===============================================================================\n";

// Where a test case of the shared cases program is declared, as doctest names it.
std::string case_at(char const* declaration) {
  return line_of("framework_cases_program.cpp", declaration);
}

// doctest's report of a test case that ended by an exception: the monitor's report is one.
std::string doctest_threw(char const* declaration, char const* name, std::string const& report,
                          std::vector<std::string> const& subcases = {}) {
  std::string const at = case_at(declaration);
  std::string text = rule + at + ":\n" + name + "\n";
  if (!subcases.empty()) {
    text += "\nDEEPEST SUBCASE STACK REACHED (DIFFERENT FROM THE CURRENT ONE):\n";
    for (std::string const& s : subcases) text += "  " + s + "\n";
  }
  return text + "\n" + at + ": ERROR: test case THREW exception: " + report + "\n";
}

// doctest's note for an exception, or the monitor's end of a call, that unwinds out of a subcase.
std::string const doctest_subcase_note =
    "exception thrown in subcase - will translate later when the whole test case has been exited "
    "(cannot translate while there is an active exception)";

// What doctest reports when an exception, or the monitor's end of a call, unwinds out of a subcase:
// the subcase stack at that moment, and a note that the exception itself follows.
std::string doctest_unwound_subcase(char const* declaration, char const* name,
                                    std::vector<std::string> const& stack) {
  std::string const at = case_at(declaration);
  std::string text = rule + at + ":\n" + name + "\n";
  for (std::string const& s : stack) text += "  " + s + "\n";
  return text + "\n" + at + ": ERROR: test case THREW exception: " + doctest_subcase_note + "\n\n";
}

// The test cases in the shared cases program, as doctest counts them (a template's count each).
int const doctest_program_cases = 25;

// doctest's summary of a run of `cases` of them; the others count as skipped.
std::string doctest_summary(int cases, int passed, int failed, int asserts, int asserts_passed,
                            int asserts_failed) {
  int const skipped = doctest_program_cases - cases;
  auto n = [](int v) { return std::to_string(v); };
  return rule + "[doctest] test cases: " + n(cases) + " | " + n(passed) + " passed | " + n(failed) +
         " failed | " + n(skipped) + " skipped\n[doctest] assertions: " + n(asserts) + " | " +
         n(asserts_passed) + " passed | " + n(asserts_failed) +
         " failed |\n[doctest] Status: " + (failed ? "FAILURE!\n" : "SUCCESS!\n");
}

std::string catch2_failed(char const* declaration, std::string const& report) {
  std::string text = report;
  if (!text.empty() && text[text.size() - 1] == '\n') text.erase(text.size() - 1);
  return "@HERE@/" + case_at(declaration) + ": failed: explicitly with 1 message: '" + text + "'\n";
}

//===------------------------------------------------------------------------------------------===//
// The example programs' whole output
//===------------------------------------------------------------------------------------------===//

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

doctest_adapter.cpp:33: ERROR: test case THREW exception: monitor: exception(225): signal: memory access violation

===============================================================================
doctest_adapter.cpp:35:
TEST CASE:  abort

doctest_adapter.cpp:35: ERROR: test case THREW exception: monitor: exception(210): signal: SIGABRT (application abort requested)

===============================================================================
doctest_adapter.cpp:37:
TEST CASE:  hang

doctest_adapter.cpp:37: ERROR: test case THREW exception: monitor: exception(215): signal: SIGALRM (timeout while executing function)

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
[doctest] assertions: 3 | 2 passed | 1 failed |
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

// A case whose body leaves heap memory to the frames a fault abandons, in the given modes.
adapter_case leaky(adapter_case c, int modes = in_process) {
  c.leaks = modes;
  return c;
}

adapter_case heap_fault(adapter_case c) {
  c.heap_fault = true;
  return c;
}

// The child's sanitizer settings, without the leak check where the case's frames are abandoned.
std::vector<std::string> without_leak_check(std::vector<std::string> env) {
  for (std::string& e : env)
    if (e.compare(0, 13, "ASAN_OPTIONS=") == 0) e += ":detect_leaks=0";
  return env;
}

// The faults that a test's own process takes with it end there without a trace of them in the
// test program; the test program itself would hang or die.
std::string const double_free_err = "double free or corruption (!prev)\n";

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
    // limit beats both, and its own 0 is none. Decimal seconds are accepted; a value that is not
    // a number of seconds stops the run, as does an isolation that is not one of the two.
    {"limit_from_environment", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1"}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"limit_from_program", "gtest_cases", with_program("--default-limit=1", "Limits.UsesTheDefault"),
     {}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"environment_beats_program", "gtest_cases",
     with_program("--default-limit=600", "Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1"}, one_failure(timeout_report, "Limits.UsesTheDefault"), 1, 0},
    {"own_limit_beats_default", "gtest_cases", brief("Limits.OwnLimit"),
     {"QUARV_TEST_TIME_LIMIT=600"}, one_failure(timeout_report, "Limits.OwnLimit"), 1, 0},
    {"own_zero_is_none", "gtest_cases", brief("Limits.OwnZero"), {"QUARV_TEST_TIME_LIMIT=1"},
     gtest_summary(1, 1, 1), 0, 0},
    {"decimal_limit", "gtest_cases", brief("Limits.ShortBody:Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=0.5"},
     monitor_failure("Limits.UsesTheDefault", timeout_report) + failed("Limits.UsesTheDefault") +
     gtest_summary(2, 1, 1), 1, 0},
    {"malformed_limit_stops", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=1s"}, "", 2, 0, both_modes,
     "quarv: QUARV_TEST_TIME_LIMIT=\"1s\" is not a number of seconds, such as 2 or 0.5\n"},
    {"limit_that_is_a_word_stops", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_TIME_LIMIT=abc"}, "", 2, 0, both_modes,
     "quarv: QUARV_TEST_TIME_LIMIT=\"abc\" is not a number of seconds, such as 2 or 0.5\n"},
    {"malformed_isolation_stops", "gtest_cases", brief("Limits.UsesTheDefault"),
     {"QUARV_TEST_ISOLATION=fork"}, "", 2, 0, in_process,
     "quarv: QUARV_TEST_ISOLATION=\"fork\" is not one of process, in-process\n"},

    // What a body leaves in its process (a write to the program's memory, a thread still
    // running) stays in-process and ends with a test's own process. The program may ask for the
    // isolation itself; the environment wins.
    {"what_a_body_leaves", "gtest_cases", brief("Isolation.*"), {},
     "the earlier test's write: 1\nthe thread a test left still runs\n" + gtest_summary(4, 1, 4),
     0, 0, in_process},
    {"what_a_body_leaves", "gtest_cases", brief("Isolation.*"), {},
     "the earlier test's write: 0\n" + gtest_summary(4, 1, 4), 0, 0, process},
    {"isolation_from_program", "gtest_cases", with_program("--isolate", "Isolation.Writes:Isolation.Reads"),
     {"QUARV_TEST_ISOLATION="}, "the earlier test's write: 0\n" + gtest_summary(2, 1, 2), 0, 0,
     in_process},
    {"environment_beats_program_isolation", "gtest_cases",
     with_program("--isolate", "Isolation.Writes:Isolation.Reads"), {},
     "the earlier test's write: 1\n" + gtest_summary(2, 1, 2), 0, 0, in_process},

    // Exceptions GoogleTest would call unknown get the monitor's report; execution_aborted passes.
    {"execution_exception", "gtest_cases", brief("Exceptions.ExecutionException"), {},
     one_failure("monitor: exception(200): told to stop\n", "Exceptions.ExecutionException"), 1, 0},
    {"nested_report", "gtest_cases", brief("Exceptions.NestedReport"), {},
     one_failure("monitor: exception(205): unknown type\n", "Exceptions.NestedReport"), 1, 0},
    {"thrown_int", "gtest_cases", brief("Exceptions.Int"), {},
     one_failure("monitor: exception(205): unknown type\n", "Exceptions.Int"), 1, 0},
    {"execution_aborted", "gtest_cases", brief("Exceptions.Aborted"), {}, gtest_summary(1, 1, 1), 0, 0},

    // Plain and monitored tests in one suite and one fixture. After a fault the tear-down runs
    // in-process; nothing more runs in a test's own process after a fault in it.
    {"mixed_suite", "gtest_cases", brief("Mixed.*"), {},
     one_failure(segv_report, "Mixed.Monitored", 1), 1, 0},
    {"mixed_fixture", "gtest_cases", brief("Counter.*"), {},
     "tear-down saw 1\n" + monitor_failure("Counter.Monitored", segv_report) + "tear-down saw 2\n" +
     failed("Counter.Monitored") + gtest_summary(2, 1, 1), 1, 0, in_process},
    {"mixed_fixture", "gtest_cases", brief("Counter.*"), {},
     "tear-down saw 1\n" + monitor_failure("Counter.Monitored", segv_report) +
     failed("Counter.Monitored") + gtest_summary(2, 1, 1), 1, 0, process},
    {"two_faults_in_a_row", "gtest_cases", brief("Repeated.*"), {},
     monitor_failure("Repeated.First", segv_report) + failed("Repeated.First") +
     monitor_failure("Repeated.Second", segv_report) + failed("Repeated.Second") +
     gtest_summary(2, 1, 0), 1, 0},

    // The fixture's parts: SetUp, TearDown and the constructor are monitored too.
    leaky({"fixture_parts", "gtest_cases", brief("Faulting*"), {},
     monitor_failure("FaultingSetUp.Body", segv_report) + "tear-down ran\n" +
     failed("FaultingSetUp.Body") + "body ran\n" +
     monitor_failure("FaultingTearDown.Body", abort_report) + failed("FaultingTearDown.Body") +
     monitor_failure("FaultingConstructor.Body", segv_report) + failed("FaultingConstructor.Body") +
     gtest_summary(3, 3, 0), 1, 0, in_process}, both_modes),
    leaky({"fixture_parts", "gtest_cases", brief("Faulting*"), {},
     monitor_failure("FaultingSetUp.Body", segv_report) + failed("FaultingSetUp.Body") +
     "body ran\n" + monitor_failure("FaultingTearDown.Body", abort_report) +
     failed("FaultingTearDown.Body") + monitor_failure("FaultingConstructor.Body", segv_report) +
     failed("FaultingConstructor.Body") + gtest_summary(3, 3, 0), 1, 0, process}, both_modes),

    // TEST_P and TYPED_TEST: the instance that faults fails alone.
    {"parameterized_and_typed", "gtest_cases", brief("Values/*:Typed/*"), {},
     "value 0 passed\n" + failure_at("Typed.FaultsOnDouble") + "Failed\n" + segv_report + "[  FAILED  ] Typed/1.FaultsOnDouble, where TypeParam = double\n"
     "param 0 passed\n" + failure_at("Params.FaultsOnOne") + "Failed\n" + segv_report +
     "[  FAILED  ] Values/Params.FaultsOnOne/1, where GetParam() = 1\nparam 2 passed\n" +
     gtest_summary(5, 3, 3), 1, 0},

    // GoogleTest's state in the body's frames at the fault: a trace, a check of expected
    // failures, a capture of the output. The next test shows none of it left behind.
    {"trace_then_fault", "gtest_cases", brief("State.FaultUnderTrace:State.FailsAfterTrace"), {},
     monitor_failure("State.FaultUnderTrace", segv_report) + failed("State.FaultUnderTrace") +
     failure_at("State.FailsAfterTrace") + unequal + failed("State.FailsAfterTrace") +
     gtest_summary(2, 1, 0), 1, 0, both_modes, "", needs_unwinding},
    // Over a jump GoogleTest has no way to close the trace: the run ends, its report written.
    {"trace_then_fault_ends_run", "gtest_cases", brief("State.FaultUnderTrace:State.FailsAfterTrace"),
     {}, monitor_failure("State.FaultUnderTrace", segv_report) +
     "The fault left a SCOPED_TRACE open, which GoogleTest cannot close: the rest of the run is "
     "skipped.\nGoogle Test trace:\n@HERE@/" +
     line_of("gtest_cases_program.cpp", "  SCOPED_TRACE(\"inside the trace\")") +
     ": inside the trace\n" + failed("State.FaultUnderTrace") + gtest_at("State.FailsAfterTrace") +
     quarv_test::shown(": Skipped\n\n") + gtest_summary(2, 1, 0) + quarv_test::shown("[  SKIPPED ] 1 test.\n"),
     1, 0, in_process, "", while_jumping},
    {"fault_in_failure_checks", "gtest_cases",
     brief("State.FaultInFatalFailureCheck:State.FaultInNonfatalFailureCheck:State.FailsAfterCheck"), {},
     unchecked_failure + monitor_failure("State.FaultInFatalFailureCheck", segv_report) +
     failed("State.FaultInFatalFailureCheck") + unchecked_nonfatal +
     monitor_failure("State.FaultInNonfatalFailureCheck", segv_report) +
     failed("State.FaultInNonfatalFailureCheck") + failure_at("State.FailsAfterCheck") + unequal +
     failed("State.FailsAfterCheck") + gtest_summary(3, 1, 0), 1, 0, both_modes, "",
     needs_unwinding, true,
     // With the body's frames jumped over, the checks do not run in the test's own process.
     monitor_failure("State.FaultInFatalFailureCheck", segv_report) +
     failed("State.FaultInFatalFailureCheck") +
     monitor_failure("State.FaultInNonfatalFailureCheck", segv_report) +
     failed("State.FaultInNonfatalFailureCheck") + failure_at("State.FailsAfterCheck") + unequal +
     failed("State.FailsAfterCheck") + gtest_summary(3, 1, 0)},
    {"fault_while_capturing", "gtest_cases", brief("State.FaultWhileCapturing:State.PrintsAfterCapture"), {},
     monitor_failure("State.FaultWhileCapturing", segv_report) + failed("State.FaultWhileCapturing") +
     "printed after the capture\n" + gtest_summary(2, 1, 1), 1, 0},
    // A debugger's break at the first failure ends the run, as without the adapter.
    {"break_on_failure", "gtest_cases",
     {"--gtest_filter=Break.FailedAssertion", "--gtest_brief=1", "--gtest_break_on_failure"}, {},
     failure_at("Break.FailedAssertion") + unequal, -1,
#if defined(__x86_64__) || defined(__i386__)
     SIGTRAP,
#else
     SIGSEGV,
#endif
     both_modes, "", runs_now, false},
    // glibc aborts inside free with the arena locked; the next test allocates. In-process the
    // process then ends with the monitor's report; a test's own process takes the lock with it.
    heap_fault({"double_free", "gtest_cases", brief("Heap.*"), {}, "", 200, 0, in_process, double_free_err,
     needs_unwinding, false, "", true, true}),
    heap_fault({"double_free", "gtest_cases", brief("Heap.*"), {},
     monitor_failure("Heap.DoubleFree", abort_report) + failed("Heap.DoubleFree") +
     "allocated 1000\n" + gtest_summary(2, 1, 1), 1, 0, process, double_free_err, runs_now, false,
     monitor_failure("Heap.DoubleFree", "monitor: exception(200): the test's process exited with "
                                        "status 200 before the test ended\n") +
     failed("Heap.DoubleFree") + "allocated 1000\n" + gtest_summary(2, 1, 1), true}),
    // A signal the monitor does not trap ends the run in-process; a test's own process ends with
    // it, with an exit, and at the limit when the monitor cannot stop the body.
    {"untrapped", "gtest_cases", brief("Untrapped.IllegalInstruction:Untrapped.After"), {}, "", -1,
     SIGILL, in_process, "", runs_now, false},
    {"untrapped", "gtest_cases", brief("Untrapped.*"), {"QUARV_TEST_TIME_LIMIT=1"},
     monitor_failure("Untrapped.IllegalInstruction", "monitor: exception(210): the test's process "
                                                     "died of signal 4 (Illegal instruction)\n") +
     failed("Untrapped.IllegalInstruction") +
     monitor_failure("Untrapped.Exits", "monitor: exception(200): the test's process exited with "
                                        "status 3 before the test ended\n") +
     failed("Untrapped.Exits") +
     monitor_failure("Untrapped.BlocksTheLimit", "monitor: exception(215): the test's process did "
                                                 "not end at its time limit of 1 s and was killed\n") +
     failed("Untrapped.BlocksTheLimit") + "the run goes on\n" + gtest_summary(4, 1, 1), 1, 0,
     process},
    // Every kind of output, and results between, in their order.
    {"output_in_order", "gtest_cases", brief("Output.*"), {},
     "printf before\ncout before\n@HERE@/" + line_of("gtest_cases_program.cpp", "  ADD_FAILURE()") +
     ": Failure\nFailed\nin the middle\ncout after\n" + failed("Output.Interleaved") + "@HERE@/" +
     line_of("gtest_cases_program.cpp", "  GTEST_SKIP()") + ": Skipped\nskipped on purpose\n" +
     gtest_summary(2, 1, 0) + quarv_test::shown("[  SKIPPED ] 1 test.\n"), 1, 0, both_modes,
     "stderr after\n"},

    // With trapping off the fault meets the default action, for a debugger or a core dump.
    {"trapping_off", "gtest_cases", brief("Mixed.Monitored"),
     {"QUARV_TEST_CATCH_SYSTEM_ERRORS=no"}, "", -1, SIGSEGV},
    // A death test's child dies of its fault, in both styles, and the run goes on once.
    {"death_test_fast", "gtest_cases", death_test_style("fast"), {}, death_tests_out, 0, 0,
     both_modes, "", runs_now, false},
    {"death_test_threadsafe", "gtest_cases", death_test_style("threadsafe"), {}, death_tests_out, 0,
     0, both_modes, "", runs_now, false},
    // With trapping on, a plain test that faults after a monitored one dies as it would alone.
    {"plain_test_after_monitored", "gtest_cases", brief("Mixed.Monitored:PlainAfter.Faults"), {},
     monitor_failure("Mixed.Monitored", segv_report) + failed("Mixed.Monitored"), -1, SIGSEGV},

#ifdef QUARV_HAVE_DOCTEST
    // doctest: a monitor's report ends the test case as an exception would; a fault in a subcase
    // closes it (and the ones around it) as doctest does after a failed REQUIRE, and doctest
    // goes on with the next test case.
    {"doctest_two_faults", "doctest_cases", doctest_only("first fault,second fault"), {},
     doctest_threw("CASE(\"first fault\")", "TEST CASE:  first fault", segv_report) +
     doctest_threw("CASE(\"second fault\")", "TEST CASE:  second fault", segv_report) +
     doctest_summary(2, 0, 2, 0, 0, 0), 1, 0},
    {"doctest_subcase_fault", "doctest_cases", doctest_only("sections,later section faults"), {},
     doctest_unwound_subcase("CASE(\"sections\")", "TEST CASE:  sections", {"faults"}) +
     doctest_threw("CASE(\"sections\")", "TEST CASE:  sections", segv_report, {"faults"}) +
     doctest_unwound_subcase("CASE(\"later section faults\")", "TEST CASE:  later section faults",
                             {"faults"}) +
     doctest_threw("CASE(\"later section faults\")", "TEST CASE:  later section faults",
                   segv_report, {"faults"}) +
     doctest_summary(2, 0, 2, 1, 1, 0), 1, 0},
    {"doctest_nested_subcase_abort", "doctest_cases", doctest_only("nested,after nested"), {},
     doctest_unwound_subcase("CASE(\"nested\")", "TEST CASE:  nested", {"outer", "inner"}) +
     doctest_threw("CASE(\"nested\")", "TEST CASE:  nested", abort_report, {"outer", "inner"}) +
     doctest_summary(2, 1, 1, 1, 1, 0), 1, 0},
    // In-process the unwind passes the INFO and CAPTURE scopes, which log themselves into the
    // report as for any exception; a test's process ends without running them.
    {"doctest_info_then_fault", "doctest_cases", doctest_only("info then fault,fails after info"), {},
     doctest_threw("CASE(\"info then fault\")", "TEST CASE:  info then fault",
                   segv_report + "  logged: the info\n          captured := 42\n") + rule +
     case_at("CASE(\"fails after info\")") + ":\nTEST CASE:  fails after info\n\n" +
     case_at("CASE(\"fails after info\")") +
     ": ERROR: CHECK( 1 == 2 ) is NOT correct!\n  values: CHECK( 1 == 2 )\n\n" +
     doctest_summary(2, 0, 2, 1, 0, 1), 1, 0, in_process},
    {"doctest_info_then_fault", "doctest_cases", doctest_only("info then fault,fails after info"), {},
     doctest_threw("CASE(\"info then fault\")", "TEST CASE:  info then fault", segv_report) + rule +
     case_at("CASE(\"fails after info\")") + ":\nTEST CASE:  fails after info\n\n" +
     case_at("CASE(\"fails after info\")") +
     ": ERROR: CHECK( 1 == 2 ) is NOT correct!\n  values: CHECK( 1 == 2 )\n\n" +
     doctest_summary(2, 0, 2, 1, 0, 1), 1, 0, process},
    {"doctest_string", "doctest_cases", doctest_only("string"), {},
     doctest_threw("CASE(\"string\")", "TEST CASE:  string", "from a string\n") +
     doctest_summary(1, 0, 1, 0, 0, 0), 1, 0},
    {"doctest_int", "doctest_cases", doctest_only("int"), {},
     doctest_threw("CASE(\"int\")", "TEST CASE:  int", "monitor: exception(205): unknown type\n") +
     doctest_summary(1, 0, 1, 0, 0, 0), 1, 0},
    {"doctest_default_limit", "doctest_cases", doctest_only("uses the default limit,short body"),
     {"QUARV_TEST_TIME_LIMIT=0.5"},
     doctest_threw("CASE(\"uses the default limit\")", "TEST CASE:  uses the default limit",
                   timeout_report) + doctest_summary(2, 1, 1, 0, 0, 0), 1, 0},
    {"doctest_own_zero", "doctest_cases", doctest_only("own zero"), {"QUARV_TEST_TIME_LIMIT=1"},
     doctest_summary(1, 1, 0, 0, 0, 0), 0, 0},
    {"doctest_fixtures", "doctest_cases", doctest_only("fixture*"), {},
     doctest_threw("FIXTURE_CASE(faulting_constructor", "TEST CASE:  fixture constructor faults",
                   segv_report) + "body ran\n" +
     doctest_threw("FIXTURE_CASE(faulting_destructor", "TEST CASE:  fixture destructor aborts",
                   abort_report) +
     doctest_threw("FIXTURE_CASE(counting", "TEST CASE:  fixture body faults", segv_report) +
     doctest_summary(3, 0, 3, 0, 0, 0), 1, 0},
    {"doctest_template", "doctest_cases", doctest_only("typed*"), {},
     "4 bytes passed\n" +
     doctest_threw("TYPED_CASE(\"typed\"", "TEST CASE:  typed<double>", segv_report) +
     doctest_summary(2, 1, 1, 0, 0, 0), 1, 0},
    {"doctest_scenario", "doctest_cases", doctest_only("*scenario"), {},
     doctest_unwound_subcase("SCENARIO_CASE(\"scenario\")", "  Scenario: scenario",
                             {"   Given: a null pointer", "    When: it is written through",
                              "    Then: the test case fails"}) +
     doctest_threw("SCENARIO_CASE(\"scenario\")", "  Scenario: scenario", segv_report,
                   {"   Given: a null pointer", "    When: it is written through",
                    "    Then: the test case fails"}) +
     doctest_summary(1, 0, 1, 0, 0, 0), 1, 0},
    heap_fault({"doctest_double_free", "doctest_cases", doctest_only("double free,allocates after"), {}, "",
     200, 0, in_process, double_free_err, needs_unwinding, false, "", true, true}),
    heap_fault({"doctest_double_free", "doctest_cases", doctest_only("double free,allocates after"), {},
     doctest_threw("CASE(\"double free\")", "TEST CASE:  double free", abort_report) +
     "allocated 1000\n" + doctest_summary(2, 1, 1, 0, 0, 0), 1, 0, process, double_free_err,
     runs_now, false,
     doctest_threw("CASE(\"double free\")", "TEST CASE:  double free",
                   "monitor: exception(200): the test's process exited with status 200 before the "
                   "test ended\n") +
     "allocated 1000\n" + doctest_summary(2, 1, 1, 0, 0, 0), true}),
    {"doctest_untrapped", "doctest_cases", doctest_only("illegal instruction,exits,after untrapped"),
     {},
     doctest_threw("CASE(\"illegal instruction\")", "TEST CASE:  illegal instruction",
                   "monitor: exception(210): the test's process ended: doctest reported a crash: "
                   "SIGILL - Illegal instruction signal\n") +
     doctest_threw("CASE(\"exits\")", "TEST CASE:  exits",
                   "monitor: exception(200): the test's process exited with status 3 before the "
                   "test ended\n") +
     "the run goes on\n" + doctest_summary(3, 1, 2, 0, 0, 0), 1, 0, process},
    {"doctest_output_in_order", "doctest_cases", doctest_only("output"), {},
     "printf before\ncout before\n" + rule + case_at("CASE(\"output\")") +
     ":\nTEST CASE:  output\n\n" + line_of("framework_cases_program.cpp", "  CHECK(1 == 2);") +
     ": ERROR: CHECK( 1 == 2 ) is NOT correct!\n  values: CHECK( 1 == 2 )\n\ncout after\n" +
     doctest_summary(1, 0, 1, 1, 0, 1), 1, 0, both_modes, "stderr after\n"},
#endif
#ifdef QUARV_HAVE_CATCH2
    // Catch2: a fault in a section ends that run of the body as a failed REQUIRE would: the
    // section ends early and Catch2 runs the test case again for the other one.
    {"catch2_two_faults", "catch2_cases", catch2_only("first fault,second fault"), {},
     catch2_failed("CASE(\"first fault\")", segv_report) +
     catch2_failed("CASE(\"second fault\")", segv_report) +
     "Failed both 2 test cases, failed both 2 assertions.\n\n", 2, 0},
    {"catch2_section_fault", "catch2_cases", catch2_only("sections,later section faults"), {},
     catch2_failed("CASE(\"sections\")", segv_report) +
     catch2_failed("CASE(\"later section faults\")", segv_report) +
     "Failed both 2 test cases, failed 2 assertions.\n\n", 2, 0},
    {"catch2_nested_section_abort", "catch2_cases", catch2_only("nested,after nested"), {},
     catch2_failed("CASE(\"nested\")", abort_report) +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0},
    leaky({"catch2_info_then_fault", "catch2_cases", catch2_only("info then fault,fails after info"), {},
     "@HERE@/" + case_at("CASE(\"info then fault\")") +
     ": failed: explicitly with 3 messages: 'the info' and 'captured := 42' and '" +
     replace_all(segv_report, "\n", "") + "'\n@HERE@/" + case_at("CASE(\"fails after info\")") +
     ": failed: 1 == 2\nFailed both 2 test cases, failed both 2 assertions.\n\n", 2, 0}),
    {"catch2_string", "catch2_cases", catch2_only("string"), {},
     "@HERE@/" + case_at("CASE(\"string\")") +
     ": failed: unexpected exception with message: 'from a string'\nFailed 1 test case, failed 1 "
     "assertion.\n\n", 1, 0},
    {"catch2_int", "catch2_cases", catch2_only("int"), {},
     catch2_failed("CASE(\"int\")", "monitor: exception(205): unknown type\n") +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0},
    {"catch2_default_limit", "catch2_cases", catch2_only("uses the default limit,short body"),
     {"QUARV_TEST_TIME_LIMIT=0.5"},
     catch2_failed("CASE(\"uses the default limit\")", timeout_report) +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0},
    {"catch2_own_zero", "catch2_cases", catch2_only("own zero"), {"QUARV_TEST_TIME_LIMIT=1"},
     "Passed 1 test case (no assertions).\n\n", 0, 0},
    {"catch2_fixtures", "catch2_cases", catch2_only("fixture*"), {},
     catch2_failed("FIXTURE_CASE(faulting_constructor", segv_report) + "body ran\n" +
     catch2_failed("FIXTURE_CASE(faulting_destructor", abort_report) +
     catch2_failed("FIXTURE_CASE(counting", segv_report) +
     "Failed all 3 test cases, failed all 3 assertions.\n\n", 3, 0},
    {"catch2_template", "catch2_cases", catch2_only("typed*"), {},
     "4 bytes passed\n" + catch2_failed("TYPED_CASE(\"typed\"", segv_report) +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0},
    leaky({"catch2_scenario", "catch2_cases", catch2_only("Scenario: scenario"), {},
     catch2_failed("SCENARIO_CASE(\"scenario\")", segv_report) +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0}),
    heap_fault({"catch2_double_free", "catch2_cases", catch2_only("double free,allocates after"), {}, "", 200,
     0, in_process, double_free_err, needs_unwinding, false, "", true, true}),
    heap_fault({"catch2_double_free", "catch2_cases", catch2_only("double free,allocates after"), {},
     catch2_failed("CASE(\"double free\")", abort_report) + "allocated 1000\n" +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0, process, double_free_err, runs_now,
     false,
     catch2_failed("CASE(\"double free\")", "monitor: exception(200): the test's process exited "
                                            "with status 200 before the test ended\n") +
     "allocated 1000\nFailed 1 test case, failed 1 assertion.\n\n", true}),
    {"catch2_untrapped", "catch2_cases", catch2_only("illegal instruction,exits,after untrapped"), {},
     catch2_failed("CASE(\"illegal instruction\")",
                   "monitor: exception(210): the test's process ended: Catch2 reported a fatal "
                   "error: SIGILL - Illegal instruction signal\n") +
     catch2_failed("CASE(\"exits\")", "monitor: exception(200): the test's process exited with "
                                       "status 3 before the test ended\n") +
     "the run goes on\nFailed 2 test cases, failed 2 assertions.\n\n", 2, 0, process},
    // A generator needs the test case's state across its runs, which a process of its own does not
    // keep: the test case fails, saying so.
    {"catch2_generator", "catch2_cases", catch2_only("generator"), {},
     "Passed 1 test case with 2 assertions.\n\n", 0, 0, in_process},
    {"catch2_generator", "catch2_cases", catch2_only("generator"), {},
     catch2_failed("CASE(\"generator\")",
                   "monitor: exception(210): the test's process ended: GENERATE needs the test "
                   "case's state from one run to the next, which process isolation does not keep; "
                   "run this test case in-process\n") +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0, process},
    {"catch2_output_in_order", "catch2_cases", catch2_only("output"), {},
     "printf before\ncout before\n@HERE@/" +
     line_of("framework_cases_program.cpp", "  CHECK(1 == 2);") +
     ": failed: 1 == 2\ncout after\nFailed 1 test case, failed 1 assertion.\n\n", 1, 0, both_modes,
     "stderr after\n"},
#endif
};
// clang-format on

// Whether the monitor unwinds a faulting body's frames, asked once of the cases program.
bool monitor_unwinds() {
  static bool const unwinds = [] {
    run_options options;
    options.args = {"--probe-unwinding"};
    options.env = child_env();
    options.timeout_seconds = 30;
    options.under_valgrind = false;
    return run_fixture("gtest_cases", options).out == "unwinds\n";
  }();
  return unwinds;
}

struct mode_case {
  adapter_case c;
  mode m;
};

void PrintTo(mode_case const& c, std::ostream* os) {
  *os << c.c.name << (c.m == process ? " (process)" : " (in-process)");
}

std::vector<mode_case> in_both_modes(std::vector<adapter_case> const& table) {
  std::vector<mode_case> all;
  for (adapter_case const& c : table) {
    if (c.modes & in_process) all.push_back({c, in_process});
    if (c.modes & process) all.push_back({c, process});
  }
  return all;
}

std::vector<std::string> mode_env(mode m, std::vector<std::string> env) {
  bool set = false;
  for (std::string const& e : env) set = set || e.compare(0, 21, "QUARV_TEST_ISOLATION=") == 0;
  if (!set)
    env.push_back(m == process ? "QUARV_TEST_ISOLATION=process"
                               : "QUARV_TEST_ISOLATION=in-process");
  return env;
}

class adapters : public ::testing::TestWithParam<mode_case> {};

TEST_P(adapters, console_and_exit_status) {
  adapter_case const& c = GetParam().c;
  mode const m = GetParam().m;
  if (m == in_process && c.in_process_needs == needs_unwinding && !monitor_unwinds())
    GTEST_SKIP() << "in-process this needs the monitor to unwind a faulting body's frames, which "
                    "it jumps over for now";
  if (m == in_process && c.in_process_needs == while_jumping && monitor_unwinds())
    GTEST_SKIP() << "the monitor unwinds a faulting body's frames: the outcome without unwinding "
                    "is not to be had";
  if (c.heap_fault && QUARV_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reports the corrupted heap itself, before glibc aborts";
  run_options options;
  options.args = c.args;
  options.env = child_env(mode_env(m, c.env));
  options.timeout_seconds = 60;
  bool const leaks = (c.leaks & m) != 0 && !monitor_unwinds();
  if (leaks) options.env = without_leak_check(options.env);
  options.under_valgrind = c.memcheck && c.exit_code >= 0 && !leaks;
  run_result const r = run_fixture(c.fixture, options);
  std::string const out = comparable(r.out);
  bool const also = !c.also_out.empty() && out == comparable(with_paths(c.also_out));
  if (!c.out_unchecked && !also) {
    EXPECT_EQ(comparable(with_paths(c.out)), out) << r.describe();
  }
  if (c.err_contains)
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.describe();
  else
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

std::string case_name(::testing::TestParamInfo<mode_case> const& info) {
  return std::string(info.param.c.name) + (info.param.m == process ? "_isolated" : "");
}

INSTANTIATE_TEST_SUITE_P(cases, adapters, ::testing::ValuesIn(in_both_modes(cases)), case_name);

//===------------------------------------------------------------------------------------------===//
// Reports for CI systems
//===------------------------------------------------------------------------------------------===//

// An element of a report, as much of it as the checks read.
struct xml_element {
  std::string tag;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<xml_element> children;
};

std::string xml_unescape(std::string const& s) {
  std::string out;
  for (std::string::size_type i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::string::size_type const end = s.find(';', i);
    if (end == std::string::npos) {
      out += s[i];
      continue;
    }
    std::string const entity = s.substr(i + 1, end - i - 1);
    if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "amp")
      out += '&';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (!entity.empty() && entity[0] == '#')
      out += static_cast<char>(entity.size() > 1 && entity[1] == 'x'
                                   ? std::strtol(entity.c_str() + 2, nullptr, 16)
                                   : std::strtol(entity.c_str() + 1, nullptr, 10));
    i = end;
  }
  return out;
}

// Reads a report that xmllint has found well formed: elements, their attributes and text.
class xml_reader {
 public:
  explicit xml_reader(std::string text) : m_text(std::move(text)) {}

  xml_element document() {
    xml_element root;
    read_content(root);
    return root;
  }

 private:
  void read_content(xml_element& parent) {
    while (m_at < m_text.size()) {
      std::string::size_type const lt = m_text.find('<', m_at);
      parent.text += xml_unescape(m_text.substr(m_at, lt - m_at));
      if (lt == std::string::npos) {
        m_at = m_text.size();
        return;
      }
      m_at = lt;
      if (m_text.compare(m_at, 9, "<![CDATA[") == 0) {
        std::string::size_type const end = m_text.find("]]>", m_at);
        parent.text += m_text.substr(m_at + 9, end - m_at - 9);
        m_at = end + 3;
      } else if (m_text.compare(m_at, 4, "<!--") == 0) {
        m_at = m_text.find("-->", m_at) + 3;
      } else if (m_text.compare(m_at, 2, "<?") == 0 || m_text.compare(m_at, 2, "<!") == 0) {
        m_at = m_text.find('>', m_at) + 1;
      } else if (m_text.compare(m_at, 2, "</") == 0) {
        m_at = m_text.find('>', m_at) + 1;
        return;
      } else {
        parent.children.push_back(read_element());
      }
    }
  }

  xml_element read_element() {
    xml_element e;
    ++m_at;
    while (m_at < m_text.size() && !std::isspace(static_cast<unsigned char>(m_text[m_at])) &&
           m_text[m_at] != '>' && m_text[m_at] != '/')
      e.tag += m_text[m_at++];
    for (;;) {
      while (std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
      if (m_text[m_at] == '/') {
        m_at += 2;
        return e;
      }
      if (m_text[m_at] == '>') {
        ++m_at;
        read_content(e);
        return e;
      }
      std::string::size_type const eq = m_text.find('=', m_at);
      std::string const name = m_text.substr(m_at, eq - m_at);
      char const quote = m_text[eq + 1];
      std::string::size_type const end = m_text.find(quote, eq + 2);
      e.attributes[name] = xml_unescape(m_text.substr(eq + 2, end - eq - 2));
      m_at = end + 1;
    }
  }

  std::string m_text;
  std::string::size_type m_at = 0;
};

// Trimmed lines, joined by " / ".
std::string one_line(std::string const& text) {
  std::istringstream lines(text);
  std::string line;
  std::string out;
  while (std::getline(lines, line)) {
    std::string::size_type const first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    out += (out.empty() ? "" : " / ") + line;
  }
  return out;
}

// The outline of a report: one line an element, indented by depth, with the attributes that say
// what ran and how it ended, and the text of elements that have only text. Summaries, options and
// the expressions' own parts are left out, as are the test cases a filter skipped.
void outline(xml_element const& e, int depth, std::string& out) {
  static char const* const left_out[] = {"properties",
                                         "property",
                                         "Options",
                                         "OverallResults",
                                         "OverallResultsCases",
                                         "OverallResultsAsserts",
                                         "OverallResultsTestCases",
                                         "OverallResultsTestSuites",
                                         "Original",
                                         "Expanded"};
  for (char const* tag : left_out)
    if (e.tag == tag) return;
  auto const skipped = e.attributes.find("skipped");
  if (skipped != e.attributes.end() && skipped->second == "true") return;
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  line += e.tag;
  for (char const* name :
       {"name", "tests", "failures", "errors", "success", "test_case_success", "crash", "type"}) {
    auto const a = e.attributes.find(name);
    if (a != e.attributes.end() && !a->second.empty())
      line += std::string(" ") + name + "=\"" + a->second + "\"";
  }
  std::string const text = e.children.empty() ? one_line(e.text) : std::string();
  if (e.children.empty() && text.empty() &&
      (e.tag == "system-out" || e.tag == "system-err" || e.tag == "StdOut" || e.tag == "StdErr"))
    return;
  if (!text.empty()) line += ": " + text;
  out += line + "\n";
  for (xml_element const& child : e.children) outline(child, depth + 1, out);
}

// The outline without the path of GoogleTest's own sources, which depends on how it was built.
std::string comparable_outline(std::string text) {
  for (std::string::size_type at = text.find("gtest.cc:"); at != std::string::npos;
       at = text.find("gtest.cc:", at + 1)) {
    std::string::size_type const start = text.rfind(' ', at) + 1;
    text.replace(start, at - start, "");
    at = start;
  }
  return text;
}

// Runs xmllint --noout on the file, for at most 30 seconds: its complaints, or empty when the
// report is well formed.
std::string xmllint_complaints(std::string const& path) {
  int err[2];
  if (pipe(err) != 0) return "pipe failed";
  pid_t const pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    dup2(err[1], STDOUT_FILENO);
    close(err[0]);
    execl("/usr/bin/xmllint", "xmllint", "--noout", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (int waited_ms = 0;; waited_ms += 10) {
    pollfd p = {err[0], POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t const n = read(err[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (waited_ms > 30000) {
      kill(pid, SIGKILL);
      text += "xmllint did not end within 30 seconds";
      break;
    }
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  return text.empty() ? "xmllint failed" : text;
}

struct report_case {
  char const* name;
  char const* fixture;
  std::vector<std::string> args;  // @REPORT@ stands for the report's path
  int exit_code;
  std::string expected;  // the outline
  int modes = both_modes;
  needs in_process_needs = runs_now;
  std::string expected_unwinding = "";  // the outline when the monitor unwinds, if it differs
  bool leaks_in_process = false;        // as for the console cases
};

// The outline of a failure in GoogleTest's reports.
std::string gtest_xml_failure(std::string const& test, std::string const& text) {
  return "      failure: " + gtest_at(test) + " / " + text + "\n";
}

report_case leaky(report_case c) {
  c.leaks_in_process = true;
  return c;
}

std::string const xml_segv = "monitor: exception(225): signal: memory access violation";
std::string const xml_abort =
    "monitor: exception(210): signal: SIGABRT (application abort requested)";

// clang-format off
std::vector<report_case> const reports = {
    // GoogleTest's XML, with faults and a capture that a fault left open.
    {"gtest_xml", "gtest_cases",
     {"--gtest_filter=Mixed.*:Repeated.*:State.FaultWhileCapturing:State.PrintsAfterCapture",
      "--gtest_output=xml:@REPORT@"}, 1,
     "testsuites name=\"AllTests\" tests=\"6\" failures=\"4\" errors=\"0\"\n"
     "  testsuite name=\"Mixed\" tests=\"2\" failures=\"1\" errors=\"0\"\n"
     "    testcase name=\"Plain\"\n"
     "    testcase name=\"Monitored\"\n" +
     gtest_xml_failure("Mixed.Monitored", "Failed / " + xml_segv) +
     "  testsuite name=\"Repeated\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "    testcase name=\"First\"\n" +
     gtest_xml_failure("Repeated.First", "Failed / " + xml_segv) +
     "    testcase name=\"Second\"\n" +
     gtest_xml_failure("Repeated.Second", "Failed / " + xml_segv) +
     "  testsuite name=\"State\" tests=\"2\" failures=\"1\" errors=\"0\"\n"
     "    testcase name=\"FaultWhileCapturing\"\n" +
     gtest_xml_failure("State.FaultWhileCapturing", "Failed / " + xml_segv) +
     "    testcase name=\"PrintsAfterCapture\"\n"},
    // A fault inside GoogleTest's check of expected failures: in-process without unwinding, the
    // check's reporter is left in force and the run dies before it writes its report. Unwound,
    // the check runs and finds no failure.
    {"gtest_xml_failure_check", "gtest_cases",
     {"--gtest_filter=State.FaultInFatalFailureCheck:State.FailsAfterCheck",
      "--gtest_output=xml:@REPORT@"}, 1,
     "testsuites name=\"AllTests\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "  testsuite name=\"State\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "    testcase name=\"FaultInFatalFailureCheck\"\n" +
     gtest_xml_failure("State.FaultInFatalFailureCheck", "Failed / " + xml_segv) +
     "    testcase name=\"FailsAfterCheck\"\n" +
     gtest_xml_failure("State.FailsAfterCheck", "Expected equality of these values: / 1 / 2"),
     both_modes, needs_unwinding,
     "testsuites name=\"AllTests\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "  testsuite name=\"State\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "    testcase name=\"FaultInFatalFailureCheck\"\n"
     "      failure: gtest.cc:985 / Expected: 1 fatal failure / Actual: 0 failures\n" +
     gtest_xml_failure("State.FaultInFatalFailureCheck", "Failed / " + xml_segv) +
     "    testcase name=\"FailsAfterCheck\"\n" +
     gtest_xml_failure("State.FailsAfterCheck", "Expected equality of these values: / 1 / 2")},
#ifdef QUARV_HAVE_DOCTEST
    // doctest's JUnit report lists a crash as an error, its XML as an exception, each in the
    // test case and subcases where it happened; the test cases after it under their own names.
    {"doctest_junit", "doctest_cases",
     {"--test-case=sections,nested,after nested,info then fault,fails after info",
      "--reporters=junit", "--out=@REPORT@", "--no-path-filenames=true"}, 1,
     "testsuites\n"
     "  testsuite name=\"doctest_cases\" tests=\"2\" failures=\"1\" errors=\"5\"\n"
     "    testcase name=\"sections/faults\"\n"
     "      error: " + doctest_subcase_note + "\n"
     "      error: " + xml_segv + "\n"
     "    testcase name=\"nested/outer/inner\"\n"
     "      error: " + doctest_subcase_note + "\n"
     "      error: " + xml_abort + "\n"
     "    testcase name=\"after nested\"\n"
     "    testcase name=\"info then fault\"\n"
     "      error: " + xml_segv + "\n"
     "    testcase name=\"fails after info\"\n"
     "      failure type=\"CHECK\": " + case_at("CASE(\"fails after info\")") +
     ": / CHECK( 1 == 2 ) is NOT correct! / values: CHECK( 1 == 2 )\n"},
    {"doctest_xml", "doctest_cases",
     {"--test-case=sections,nested,after nested,info then fault,fails after info",
      "--reporters=xml", "--out=@REPORT@", "--no-path-filenames=true"}, 1,
     "doctest\n"
     "  TestSuite\n"
     "    TestCase name=\"sections\"\n"
     "      SubCase name=\"faults\"\n"
     "        Exception crash=\"false\": " + doctest_subcase_note + "\n"
     "      Exception crash=\"false\": " + xml_segv + "\n"
     "    TestCase name=\"nested\"\n"
     "      SubCase name=\"outer\"\n"
     "        SubCase name=\"inner\"\n"
     "          Exception crash=\"false\": " + doctest_subcase_note + "\n"
     "      Exception crash=\"false\": " + xml_abort + "\n"
     "    TestCase name=\"after nested\"\n"
     "    TestCase name=\"info then fault\"\n"
     "      Exception crash=\"false\": " + xml_segv + "\n"
     "    TestCase name=\"fails after info\"\n"
     "      Expression success=\"false\" type=\"CHECK\"\n"},
#endif
#ifdef QUARV_HAVE_CATCH2
    // Catch2's reports list the crash in the section where it happened, the INFO in force with
    // it, then the section Catch2 runs after it; captured output under its own test case.
    leaky({"catch2_junit", "catch2_cases",
     {"sections,nested,after nested,info then fault,fails after info,output", "-r", "junit", "-o",
      "@REPORT@"}, 5,
     "testsuites\n"
     "  testsuite name=\"catch2_cases\" tests=\"7\" failures=\"5\" errors=\"0\"\n"
     "    testcase name=\"sections/faults\"\n"
     "      failure type=\"FAIL\": FAILED: / " + xml_segv + " / at @HERE@/" +
     case_at("CASE(\"sections\")") + "\n"
     "    testcase name=\"sections/passes\"\n"
     "    testcase name=\"nested/inner/outer\"\n"
     "      failure type=\"FAIL\": FAILED: / " + xml_abort + " / at @HERE@/" +
     case_at("CASE(\"nested\")") + "\n"
     "    testcase name=\"after nested\"\n"
     "    testcase name=\"info then fault\"\n"
     "      failure type=\"FAIL\": FAILED: / " + xml_segv + " / the info / captured := 42 / at @HERE@/" +
     case_at("CASE(\"info then fault\")") + "\n"
     "    testcase name=\"fails after info\"\n"
     "      failure type=\"CHECK\": FAILED: / CHECK( 1 == 2 ) / at @HERE@/" +
     case_at("CASE(\"fails after info\")") + "\n"
     "    testcase name=\"output\"\n"
     "      failure type=\"CHECK\": FAILED: / CHECK( 1 == 2 ) / at @HERE@/" +
     line_of("framework_cases_program.cpp", "  CHECK(1 == 2);") + "\n"
     "      system-out: cout before / cout after\n"
     "    system-out: cout before / cout after\n"}),
    leaky({"catch2_xml", "catch2_cases",
     {"sections,nested,after nested,info then fault,fails after info,output", "-r", "xml", "-o",
      "@REPORT@"}, 5,
     "Catch name=\"catch2_cases\"\n"
     "  Group name=\"catch2_cases\"\n"
     "    TestCase name=\"sections\"\n"
     "      Section name=\"faults\"\n"
     "        Failure: " + xml_segv + "\n"
     "      Section name=\"passes\"\n"
     "      OverallResult success=\"false\"\n"
     "    TestCase name=\"nested\"\n"
     "      Section name=\"outer\"\n"
     "        Section name=\"inner\"\n"
     "          Failure: " + xml_abort + "\n"
     "      Section name=\"outer\"\n"
     "      OverallResult success=\"false\"\n"
     "    TestCase name=\"after nested\"\n"
     "      OverallResult success=\"true\"\n"
     "    TestCase name=\"info then fault\"\n"
     "      Info: the info\n"
     "      Info: captured := 42\n"
     "      Failure: " + xml_segv + "\n"
     "      OverallResult success=\"false\"\n"
     "    TestCase name=\"fails after info\"\n"
     "      Expression success=\"false\" type=\"CHECK\"\n"
     "      OverallResult success=\"false\"\n"
     "    TestCase name=\"output\"\n"
     "      Expression success=\"false\" type=\"CHECK\"\n"
     "      OverallResult success=\"false\"\n"
     "        StdOut: cout before / cout after\n"}),
#endif
};
// clang-format on

struct mode_report {
  report_case c;
  mode m;
};

void PrintTo(mode_report const& c, std::ostream* os) {
  *os << c.c.name << (c.m == process ? " (process)" : " (in-process)");
}

std::vector<mode_report> reports_in_both_modes() {
  std::vector<mode_report> all;
  for (report_case const& c : reports) {
    if (c.modes & in_process) all.push_back({c, in_process});
    if (c.modes & process) all.push_back({c, process});
  }
  return all;
}

class adapter_reports : public ::testing::TestWithParam<mode_report> {};

TEST_P(adapter_reports, well_formed_and_complete) {
  report_case const& c = GetParam().c;
  mode const m = GetParam().m;
  if (m == in_process && c.in_process_needs == needs_unwinding && !monitor_unwinds())
    GTEST_SKIP() << "in-process this needs the monitor to unwind a faulting body's frames, which "
                    "it jumps over for now";
  if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
  char dir[] = "/tmp/quarv-reports-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string const path = std::string(dir) + "/report.xml";
  run_options options;
  for (std::string const& a : c.args) options.args.push_back(replace_all(a, "@REPORT@", path));
  options.env = child_env(mode_env(m, {}));
  options.timeout_seconds = 60;
  bool const leaks = m == in_process && c.leaks_in_process && !monitor_unwinds();
  if (leaks) options.env = without_leak_check(options.env);
  options.under_valgrind = !leaks;
  run_result const r = run_fixture(c.fixture, options);
  EXPECT_TRUE(r.exited()) << r.describe();
  EXPECT_EQ(c.exit_code, r.exit_code()) << r.describe();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::string const complaints = xmllint_complaints(path);
  EXPECT_EQ("", complaints) << text.str();
  std::string actual;
  xml_element const document = xml_reader(text.str()).document();
  for (xml_element const& e : document.children) outline(e, 0, actual);
  std::string const& expected =
      !c.expected_unwinding.empty() && monitor_unwinds() ? c.expected_unwinding : c.expected;
  EXPECT_EQ(with_paths(expected), comparable_outline(actual)) << text.str() << r.describe();
  std::remove(path.c_str());
  rmdir(dir);
}

std::string report_name(::testing::TestParamInfo<mode_report> const& info) {
  return std::string(info.param.c.name) + (info.param.m == process ? "_isolated" : "");
}

INSTANTIATE_TEST_SUITE_P(reports, adapter_reports, ::testing::ValuesIn(reports_in_both_modes()),
                         report_name);

}  // namespace
