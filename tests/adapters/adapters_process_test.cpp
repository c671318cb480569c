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
#include <regex>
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

struct adapter_case {
  char const* name;
  char const* fixture;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the child's sanitizer settings
  std::string out;  // @EXAMPLES@, @HERE@ and @SUPPORT@ stand for the source directories
  int exit_code;    // -1 when the child must die of `signal`
  int signal;
  int modes = both_modes;
  std::string err = "";
  bool memcheck = true;     // false where a child dies on purpose, which memcheck reports itself
  bool heap_fault = false;  // AddressSanitizer takes the fault itself, before glibc would
  bool out_is_pattern = false;  // out is a regular expression: frames whose names vary by build
  // In-process, a frame the fault leaves behind owns heap memory (Catch2's CAPTURE): memcheck and
  // LeakSanitizer report it lost, as they would after any call that never returned.
  bool leaves_heap_behind = false;
  bool names_frames = false;  // out names frames by function, file and line: a build with libdw
};

std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string with_paths(std::string const& text) {
  return replace_all(replace_all(replace_all(text, "@EXAMPLES@", QUARV_EXAMPLES_DIR), "@HERE@",
                                 QUARV_ADAPTER_TESTS_DIR),
                     "@SUPPORT@", QUARV_SUPPORT_DIR);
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

// The number of the first line of a file that holds `needle` at its start.
std::string line_number(std::string const& path, std::string const& needle) {
  std::ifstream source(path);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.compare(0, needle.size(), needle) == 0) return std::to_string(number);
  return "(" + needle + " is not in " + path + ")";
}

// The line of a source file here that holds `needle` at its start, as "file:N".
std::string line_of(char const* file, std::string const& needle) {
  std::string const number = line_number(std::string(QUARV_ADAPTER_TESTS_DIR) + "/" + file, needle);
  return number.compare(0, 1, "(") == 0 ? number : std::string(file) + ":" + number;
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

// Text of an expected outcome that shows only where a fault ends the call by unwinding the body's
// frames, so that the destructors of the framework's scope objects run. Where it ends the call by a
// plain jump (with libc++'s unwinder, under ThreadSanitizer) those frames are left behind, the
// adapter puts back what the framework kept in them, and the text is not there.
std::string if_unwound(std::string const& text) { return "\x01" + text + "\x02"; }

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

// An expected outcome as this build ends a faulting call: the if_unwound() parts kept or left out.
std::string as_ended(std::string const& text) {
  std::string out;
  bool const unwinds = monitor_unwinds();
  bool inside = false;
  for (char const c : text) {
    if (c == '\x01' || c == '\x02')
      inside = c == '\x01';
    else if (!inside || unwinds)
      out += c;
  }
  return out;
}

// What GoogleTest's check of an expected failure says when the statement neither failed nor
// returned: only once the fault unwinds through it does the check run.
std::string const unchecked_failure =
    if_unwound("gtest.cc:985: Failure\nExpected: 1 fatal failure\n  Actual: 0 failures\n");
std::string const unchecked_nonfatal =
    if_unwound("gtest.cc:985: Failure\nExpected: 1 non-fatal failure\n  Actual: 0 failures\n");

//===------------------------------------------------------------------------------------------===//
// doctest's and Catch2's output
//===------------------------------------------------------------------------------------------===//

std::vector<std::string> doctest_only(char const* test_cases) {
  return {"--no-path-filenames=true", "--no-version=true", "--no-intro=true",
          std::string("--test-case=") + test_cases};
}

// Catch2's one line per failure, for the named test cases (unused where Catch2 is not built).
[[maybe_unused]] std::vector<std::string> catch2_only(char const* test_cases) {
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
int const doctest_program_cases = 35;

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

// doctest's report of a test case whose one-line CHECK(1 == 2) failed.
std::string doctest_check_failed(char const* declaration, char const* name) {
  std::string const at = case_at(declaration);
  return rule + at + ":\n" + name + "\n\n" + at +
         ": ERROR: CHECK( 1 == 2 ) is NOT correct!\n  values: CHECK( 1 == 2 )\n\n";
}

[[maybe_unused]] std::string catch2_failed(char const* declaration, std::string const& report) {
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

adapter_case heap_fault(adapter_case c) {
  c.heap_fault = true;
  return c;
}

adapter_case leaves_heap_behind(adapter_case c) {
  c.leaves_heap_behind = true;
  return c;
}

// The child's sanitizer settings without the leak check.
std::vector<std::string> without_leak_check(std::vector<std::string> env) {
  for (std::string& e : env)
    if (e.compare(0, 13, "ASAN_OPTIONS=") == 0) e += ":detect_leaks=0";
  return env;
}

adapter_case pattern(adapter_case c) {
  c.out_is_pattern = true;
  return c;
}

adapter_case names_frames(adapter_case c) {
  c.names_frames = true;
  return pattern(c);
}

// glibc's word for the double free, then what the monitor writes when it ends a process whose
// allocator the fault left locked: the report lines of the library's main, exit code 200.
std::string const double_free_err = "double free or corruption (!prev)\n";
std::string const ended_out =
    "\n**** exception(210): signal: SIGABRT (application abort requested)\n";
std::string const ended_err =
    double_free_err + "******** errors detected; see standard output for details ********\n";

//===------------------------------------------------------------------------------------------===//
// Where it failed: the frames in a failure message
//===------------------------------------------------------------------------------------------===//

// text as a regular expression that matches only itself.
std::string literal(std::string const& text) {
  std::string out;
  for (char const c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// One frame of a failure message as a pattern: its number, the function's name as a pattern (an
// optimiser's clone of it may carry a suffix such as " [clone .isra.0]"), the file and line of the
// call or the fault.
std::string frame(int number, std::string const& function, std::string const& where) {
  return "#" + std::to_string(number) + " " + function + "( \\[clone [^\\]]*\\])* at " +
         literal(with_paths(where)) + "\n";
}

// The three frames of a fault in a helper that the body calls: the fault, the helper, the body,
// whose name is a pattern.
std::string helper_frames(char const* program, std::string const& body) {
  return frame(0, literal("quarv_test::write_through_null()"),
               "@SUPPORT@/faults.hpp:" +
                   line_number(std::string(QUARV_SUPPORT_DIR) + "/faults.hpp", "  *p = 1;")) +
         frame(
             1, literal("(anonymous namespace)::fault_in_a_helper()"),
             "@HERE@/" + line_of(program, "  quarv_test::write_through_null();  // the helper's")) +
         frame(2, body, "@HERE@/" + line_of(program, "  fault_in_a_helper();"));
}

std::string without_last_newline(std::string text) {
  if (!text.empty() && text[text.size() - 1] == '\n') text.erase(text.size() - 1);
  return text;
}

// A function's name as a pattern, with or without its parameters: a frame inlined into its caller
// is named without them.
std::string maybe_inlined(std::string const& name) { return literal(name) + "(\\(\\))?"; }

// The body of a doctest or Catch2 test case of the shared program.
std::string const doctest_body = "quarv_doctest_body_[0-9]+(\\(\\))?";
std::string const catch2_body = "quarv_catch2_body_[0-9]+(\\(\\))?";

// GoogleTest's report of the two Where tests: a fault in a helper, and a limit that found the body
// spinning, at some line of the loop (or at an instruction to which the line table gives no line,
// as it does to some of a sanitizer's checks: the module and offset then).
std::string gtest_where_it_failed() {
  std::string const program = "gtest_cases_program.cpp";
  return literal(with_paths(monitor_failure("Where.Failed", segv_report))) +
         helper_frames("gtest_cases_program.cpp",
                       maybe_inlined("Where_Failed_QuarvTest::quarv_body")) +
         literal(failed("Where.Failed") +
                 with_paths(monitor_failure("Where.TimedOut", timeout_report))) +
         "#0 " + maybe_inlined("(anonymous namespace)::spin_forever") +
         "( \\[clone [^\\]]*\\])*( at " + literal(with_paths("@HERE@/" + program)) +
         ":[0-9]+| in gtest_cases\\+0x[0-9a-f]+)\n" +
         frame(1, maybe_inlined("Where_TimedOut_QuarvTest::quarv_body"),
               "@HERE@/" + line_of("gtest_cases_program.cpp", "  spin_forever();")) +
         literal(failed("Where.TimedOut") + gtest_summary(2, 1, 0));
}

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
    {"malformed_backtrace_stops", "gtest_cases", brief("Where.Failed"),
     {"QUARV_TEST_BACKTRACE=maybe"}, "", 2, 0, both_modes,
     "quarv: QUARV_TEST_BACKTRACE=\"maybe\" is not one of yes, no\n"},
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
    {"fixture_parts", "gtest_cases", brief("Faulting*"), {},
     monitor_failure("FaultingSetUp.Body", segv_report) + "tear-down ran\n" +
     failed("FaultingSetUp.Body") + "body ran\n" +
     monitor_failure("FaultingTearDown.Body", abort_report) + failed("FaultingTearDown.Body") +
     monitor_failure("FaultingConstructor.Body", segv_report) + failed("FaultingConstructor.Body") +
     gtest_summary(3, 3, 0), 1, 0, in_process},
    {"fixture_parts", "gtest_cases", brief("Faulting*"), {},
     monitor_failure("FaultingSetUp.Body", segv_report) + failed("FaultingSetUp.Body") +
     "body ran\n" + monitor_failure("FaultingTearDown.Body", abort_report) +
     failed("FaultingTearDown.Body") + monitor_failure("FaultingConstructor.Body", segv_report) +
     failed("FaultingConstructor.Body") + gtest_summary(3, 3, 0), 1, 0, process},

    // TEST_P and TYPED_TEST: the instance that faults fails alone.
    {"parameterized_and_typed", "gtest_cases", brief("Values/*:Typed/*"), {},
     "value 0 passed\n" + failure_at("Typed.FaultsOnDouble") + "Failed\n" + segv_report + "[  FAILED  ] Typed/1.FaultsOnDouble, where TypeParam = double\n"
     "param 0 passed\n" + failure_at("Params.FaultsOnOne") + "Failed\n" + segv_report +
     "[  FAILED  ] Values/Params.FaultsOnOne/1, where GetParam() = 1\nparam 2 passed\n" +
     gtest_summary(5, 3, 3), 1, 0},

    // GoogleTest's state in the body's frames at the fault: a trace, a check of expected
    // failures, a capture of the output. The unwinding ends each as an exception would (the check
    // runs, and finds no failure); the next test shows none of it left behind.
    {"trace_then_fault", "gtest_cases", brief("State.FaultUnderTrace:State.FailsAfterTrace"), {},
     monitor_failure("State.FaultUnderTrace", segv_report) + failed("State.FaultUnderTrace") +
     failure_at("State.FailsAfterTrace") + unequal + failed("State.FailsAfterTrace") +
     gtest_summary(2, 1, 0), 1, 0},
    {"fault_in_failure_checks", "gtest_cases",
     brief("State.FaultInFatalFailureCheck:State.FaultInNonfatalFailureCheck:State.FailsAfterCheck"), {},
     unchecked_failure + monitor_failure("State.FaultInFatalFailureCheck", segv_report) +
     failed("State.FaultInFatalFailureCheck") + unchecked_nonfatal +
     monitor_failure("State.FaultInNonfatalFailureCheck", segv_report) +
     failed("State.FaultInNonfatalFailureCheck") + failure_at("State.FailsAfterCheck") + unequal +
     failed("State.FailsAfterCheck") + gtest_summary(3, 1, 0), 1, 0},
    // The same in a frame the fault leaves behind (the check then does not run): the adapter
    // takes the trace off, puts the reporters back and ends the capture itself.
    {"state_left_behind", "gtest_cases", brief("LeftBehind.*"), {},
     monitor_failure("LeftBehind.FaultUnderTrace", segv_report) + failed("LeftBehind.FaultUnderTrace") +
     monitor_failure("LeftBehind.FaultInNonfatalFailureCheck", segv_report) +
     failed("LeftBehind.FaultInNonfatalFailureCheck") +
     monitor_failure("LeftBehind.FaultInCheckOnAllThreads", segv_report) +
     failed("LeftBehind.FaultInCheckOnAllThreads") +
     monitor_failure("LeftBehind.FaultWhileCapturing", segv_report) +
     failed("LeftBehind.FaultWhileCapturing") + failure_at("LeftBehind.FailsAfter") + unequal +
     failed("LeftBehind.FailsAfter") + "printed after\n" + gtest_summary(6, 1, 1), 1, 0},
    {"fault_while_capturing", "gtest_cases", brief("State.FaultWhileCapturing:State.PrintsAfterCapture"), {},
     monitor_failure("State.FaultWhileCapturing", segv_report) + failed("State.FaultWhileCapturing") +
     "printed after the capture\n" + gtest_summary(2, 1, 1), 1, 0},
    // A debugger's break at the first failure ends the run, as without the adapter.
    // The failure names the frames from the fault, or from where the limit found the body, up to
    // the body, in both modes (a test's own process sends its record to the test program, which
    // names the frames).
    names_frames({"where_it_failed", "gtest_cases", brief("Where.*"), {"QUARV_TEST_BACKTRACE=yes"},
     gtest_where_it_failed(), 1, 0}),
    {"break_on_failure", "gtest_cases",
     {"--gtest_filter=Break.FailedAssertion", "--gtest_brief=1", "--gtest_break_on_failure"}, {},
     failure_at("Break.FailedAssertion") + unequal, -1,
#if defined(__x86_64__) || defined(__i386__)
     SIGTRAP,
#else
     SIGSEGV,
#endif
     both_modes, "", false},
    // glibc aborts inside free with the arena locked; the next test allocates. In-process the
    // monitor ends the process with its report lines, before GoogleTest writes anything more; a
    // test's own process takes the lock with it and hands its report to the test program.
    heap_fault({"double_free", "gtest_cases", brief("Heap.*"), {}, ended_out, 200, 0, in_process,
     ended_err, false}),
    heap_fault({"double_free", "gtest_cases", brief("Heap.*"), {},
     monitor_failure("Heap.DoubleFree", abort_report) + failed("Heap.DoubleFree") +
     "allocated 1000\n" + gtest_summary(2, 1, 1), 1, 0, process, double_free_err, false}),
    // A signal the monitor does not trap ends the run in-process; a test's own process ends with
    // it, with an exit, and at the limit when the monitor cannot stop the body.
    {"untrapped", "gtest_cases", brief("Untrapped.IllegalInstruction:Untrapped.After"), {}, "", -1,
     SIGILL, in_process, "", false},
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
     both_modes, "", false},
    {"death_test_threadsafe", "gtest_cases", death_test_style("threadsafe"), {}, death_tests_out, 0,
     0, both_modes, "", false},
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
    // An abort, and a throw, in a nested subcase: doctest reports both alike.
    {"doctest_nested_subcase_abort", "doctest_cases", doctest_only("nested,after nested,nested throw"),
     {},
     doctest_unwound_subcase("CASE(\"nested\")", "TEST CASE:  nested", {"outer", "inner"}) +
     doctest_threw("CASE(\"nested\")", "TEST CASE:  nested", abort_report, {"outer", "inner"}) +
     doctest_unwound_subcase("CASE(\"nested throw\")", "TEST CASE:  nested throw", {"outer", "inner"}) +
     doctest_threw("CASE(\"nested throw\")", "TEST CASE:  nested throw", "thrown\n",
                   {"outer", "inner"}) +
     doctest_summary(3, 1, 2, 1, 1, 0), 1, 0},
    // The unwind passes the INFO and CAPTURE scopes, which log themselves into the report as for
    // an exception the test case throws (a test's process sends what they logged).
    {"doctest_info_then_fault", "doctest_cases",
     doctest_only("info then fault,fails after info,info then throw"), {},
     doctest_threw("CASE(\"info then fault\")", "TEST CASE:  info then fault",
                   segv_report + if_unwound("  logged: the info\n          captured := 42\n")) +
     doctest_check_failed("CASE(\"fails after info\")", "TEST CASE:  fails after info") +
     doctest_threw("CASE(\"info then throw\")", "TEST CASE:  info then throw",
                   "thrown\n  logged: the info\n          captured := 42\n") +
     doctest_summary(3, 0, 3, 1, 0, 1), 1, 0},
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
    heap_fault({"doctest_double_free", "doctest_cases", doctest_only("double free,allocates after"), {},
     ended_out, 200, 0, in_process, ended_err, false}),
    heap_fault({"doctest_double_free", "doctest_cases", doctest_only("double free,allocates after"), {},
     doctest_threw("CASE(\"double free\")", "TEST CASE:  double free", abort_report) +
     "allocated 1000\n" + doctest_summary(2, 1, 1, 0, 0, 0), 1, 0, process, double_free_err,
     false}),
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
    // The same state in frames the fault leaves behind: the adapter closes the subcase as the
    // unwinding would have, and takes the INFO and CAPTURE entries off doctest's list (what they
    // held is gone with their frames: no "logged:" lines).
    {"doctest_state_left_behind", "doctest_cases",
     doctest_only("info then fault left behind,section fault left behind,fails after left behind"),
     {},
     doctest_threw("CASE(\"info then fault left behind\")", "TEST CASE:  info then fault left behind",
                   segv_report) +
     doctest_unwound_subcase("CASE(\"section fault left behind\")",
                             "TEST CASE:  section fault left behind", {"faults"}) +
     doctest_threw("CASE(\"section fault left behind\")", "TEST CASE:  section fault left behind",
                   segv_report, {"faults"}) +
     doctest_check_failed("CASE(\"fails after left behind\")", "TEST CASE:  fails after left behind") +
     doctest_summary(3, 0, 3, 1, 0, 1), 1, 0},
    // doctest installs a handler of its own for SIGFPE, SIGSEGV and SIGABRT around each test
    // case: the monitor's actions are in force over it for the body, including on the alternate
    // stack doctest puts in place; a plain test case's own monitored call works as without
    // doctest; between monitored test cases doctest's handler is in force, and after the run the
    // actions are the program's own again. Not under memcheck, after whose own handling of the
    // stack overflow the alternate stack reads as changed (in both cases).
    {"doctest_signal_handling", "doctest_cases",
     {"--check-actions", "--no-path-filenames=true", "--no-version=true", "--no-intro=true",
      "--test-case=arithmetic fault,stack overflow,plain execute,framework handler"}, {},
     doctest_threw("CASE(\"arithmetic fault\")", "TEST CASE:  arithmetic fault",
                   "monitor: exception(210): signal: SIGFPE (arithmetic exception)\n") +
     doctest_threw("CASE(\"stack overflow\")", "TEST CASE:  stack overflow", segv_report) +
     "the framework's handler for SIGSEGV: in force\n" + doctest_summary(4, 2, 2, 1, 1, 0) +
     "after the run: the signal actions and the stack as before\n", 1, 0, both_modes, "", false},
    names_frames({"doctest_where_it_failed", "doctest_cases", doctest_only("where it failed"),
     {"QUARV_TEST_BACKTRACE=yes"},
     literal(without_last_newline(doctest_threw("CASE(\"where it failed\")", "TEST CASE:  where it failed",
                                                segv_report))) +
     helper_frames("framework_cases_program.cpp", doctest_body) + "\n" +
     literal(doctest_summary(1, 0, 1, 0, 0, 0)), 1, 0}),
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
    // An abort, and a throw, in a nested section: Catch2 reports the monitor's failure as an
    // explicit one, with the messages in force, in the sections it struck in, as it reports an
    // exception.
    {"catch2_nested_section_abort", "catch2_cases", catch2_only("nested,after nested,nested throw"),
     {},
     catch2_failed("CASE(\"nested\")", abort_report) + "@HERE@/" +
     line_of("framework_cases_program.cpp", "    PART(\"inner\") { throw") +
     ": failed: unexpected exception with message: 'thrown'\n"
     "Failed 2 test cases, failed 2 assertions.\n\n", 2, 0},
    // The INFO and CAPTURE in force show with the monitor's failure as with a thrown exception's
    // (whose first message Catch2's compact reporter writes as the exception's own).
    {"catch2_info_then_fault", "catch2_cases",
     catch2_only("info then fault,fails after info,info then throw"), {},
     "@HERE@/" + case_at("CASE(\"info then fault\")") +
     ": failed: explicitly with 3 messages: 'the info' and 'captured := 42' and '" +
     replace_all(segv_report, "\n", "") + "'\n@HERE@/" + case_at("CASE(\"fails after info\")") +
     ": failed: 1 == 2\n@HERE@/" + case_at("CASE(\"info then throw\")") +
     ": failed: unexpected exception with message: 'the info' with 2 messages: 'captured := 42' "
     "and 'thrown'\nFailed all 3 test cases, failed all 3 assertions.\n\n", 3, 0},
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
    // Under memcheck the signal Catch2's handler raises again reaches the monitor inside that
    // handler, past memcheck's own signal frame, and the fault ends by the plain jump: the
    // sections' names, longer than a string keeps in place, stay allocated.
    leaves_heap_behind({"catch2_scenario", "catch2_cases", catch2_only("Scenario: scenario"), {},
     catch2_failed("SCENARIO_CASE(\"scenario\")", segv_report) +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0}),
    heap_fault({"catch2_double_free", "catch2_cases", catch2_only("double free,allocates after"), {},
     ended_out, 200, 0, in_process, ended_err, false}),
    heap_fault({"catch2_double_free", "catch2_cases", catch2_only("double free,allocates after"), {},
     catch2_failed("CASE(\"double free\")", abort_report) + "allocated 1000\n" +
     "Failed 1 test case, failed 1 assertion.\n\n", 1, 0, process, double_free_err, false}),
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
    // The same state in frames the fault leaves behind: the section ends early as after the
    // unwinding, and the INFO and CAPTURE texts, Catch2's own copies, show with the failure.
    leaves_heap_behind({"catch2_state_left_behind", "catch2_cases",
     catch2_only("info then fault left behind,section fault left behind,fails after left behind"),
     {},
     "@HERE@/" + case_at("CASE(\"info then fault left behind\")") +
     ": failed: explicitly with 3 messages: 'the info' and 'captured := 42' and '" +
     replace_all(segv_report, "\n", "") + "'\n" +
     catch2_failed("CASE(\"section fault left behind\")", segv_report) + "@HERE@/" +
     case_at("CASE(\"fails after left behind\")") +
     ": failed: 1 == 2\nFailed all 3 test cases, failed 3 assertions.\n\n", 3, 0}),
    // Catch2 installs a handler of its own for SIGFPE, SIGSEGV and SIGABRT around each test case,
    // over the monitor's actions, which stay installed for the run: its handler hands the signal
    // on to the monitor, on the alternate stack Catch2 puts in place too; a plain test case's own
    // monitored call gets its report; between monitored test cases Catch2's handler is in force,
    // and after the run the actions are the program's own again.
    {"catch2_signal_handling", "catch2_cases",
     {"--check-actions", "--reporter", "compact",
      "arithmetic fault,stack overflow,plain execute,framework handler"}, {},
     catch2_failed("CASE(\"arithmetic fault\")",
                   "monitor: exception(210): signal: SIGFPE (arithmetic exception)\n") +
     catch2_failed("CASE(\"stack overflow\")", segv_report) +
     "the framework's handler for SIGSEGV: in force\nFailed 2 test cases, failed 2 assertions.\n\n"
     "after the run: the signal actions and the stack as before\n", 2, 0, both_modes, "", false},
    names_frames({"catch2_where_it_failed", "catch2_cases", catch2_only("where it failed"),
     {"QUARV_TEST_BACKTRACE=yes"},
     literal(with_paths("@HERE@/" + case_at("CASE(\"where it failed\")") +
                        ": failed: explicitly with 1 message: '" +
                        without_last_newline(segv_report))) +
     "\n" + without_last_newline(helper_frames("framework_cases_program.cpp", catch2_body)) +
     literal("'\nFailed 1 test case, failed 1 assertion.\n\n"), 1, 0}),
#endif
};
// clang-format on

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

// The case's environment with the mode's isolation, and without frames in the failure messages,
// unless the case sets either itself.
std::vector<std::string> mode_env(mode m, std::vector<std::string> env) {
  bool isolation = false;
  bool backtrace = false;
  for (std::string const& e : env) {
    isolation = isolation || e.compare(0, 21, "QUARV_TEST_ISOLATION=") == 0;
    backtrace = backtrace || e.compare(0, 21, "QUARV_TEST_BACKTRACE=") == 0;
  }
  if (!isolation)
    env.push_back(m == process ? "QUARV_TEST_ISOLATION=process"
                               : "QUARV_TEST_ISOLATION=in-process");
  if (!backtrace) env.push_back("QUARV_TEST_BACKTRACE=no");
  return env;
}

class adapters : public ::testing::TestWithParam<mode_case> {};

TEST_P(adapters, console_and_exit_status) {
  adapter_case const& c = GetParam().c;
  mode const m = GetParam().m;
  if (c.heap_fault && QUARV_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reports the corrupted heap itself, before glibc aborts";
#ifndef QUARV_TEST_HAVE_LIBDW
  if (c.names_frames)
    GTEST_SKIP() << "built without libdw (Debian: libdw-dev): frames show as module and offset";
#endif
  run_options options;
  options.args = c.args;
  options.env = child_env(mode_env(m, c.env));
  options.timeout_seconds = 60;
  bool const leaks = c.leaves_heap_behind && m == in_process;
  if (leaks) options.env = without_leak_check(options.env);
  options.under_valgrind = c.memcheck && c.exit_code >= 0 && !leaks;
  run_result const r = run_fixture(c.fixture, options);
  std::string const out = comparable(r.out);
  if (c.out_is_pattern) {
    EXPECT_TRUE(std::regex_match(out, std::regex(comparable(c.out)))) << "expected to match:\n"
                                                                      << with_paths(c.out) << "\n"
                                                                      << r.describe();
  } else {
    EXPECT_EQ(comparable(with_paths(as_ended(c.out))), out) << r.describe();
  }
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
};

// The outline of a failure in GoogleTest's reports.
std::string gtest_xml_failure(std::string const& test, std::string const& text) {
  return "      failure: " + gtest_at(test) + " / " + text + "\n";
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
    // A fault inside GoogleTest's checks of expected failures: unwound, a check runs and finds no
    // failure; left behind, it does not run. Either way the reporter it put in force is gone, and
    // so is a trace left behind: every test is reported under its own name, with its own failures.
    {"gtest_xml_failure_check", "gtest_cases",
     {"--gtest_filter=State.FaultInFatalFailureCheck:State.FailsAfterCheck:LeftBehind.*",
      "--gtest_output=xml:@REPORT@"}, 1,
     "testsuites name=\"AllTests\" tests=\"8\" failures=\"7\" errors=\"0\"\n"
     "  testsuite name=\"State\" tests=\"2\" failures=\"2\" errors=\"0\"\n"
     "    testcase name=\"FaultInFatalFailureCheck\"\n" +
     if_unwound("      failure: gtest.cc:985 / Expected: 1 fatal failure / Actual: 0 failures\n") +
     gtest_xml_failure("State.FaultInFatalFailureCheck", "Failed / " + xml_segv) +
     "    testcase name=\"FailsAfterCheck\"\n" +
     gtest_xml_failure("State.FailsAfterCheck", "Expected equality of these values: / 1 / 2") +
     "  testsuite name=\"LeftBehind\" tests=\"6\" failures=\"5\" errors=\"0\"\n"
     "    testcase name=\"FaultUnderTrace\"\n" +
     gtest_xml_failure("LeftBehind.FaultUnderTrace", "Failed / " + xml_segv) +
     "    testcase name=\"FaultInNonfatalFailureCheck\"\n" +
     gtest_xml_failure("LeftBehind.FaultInNonfatalFailureCheck", "Failed / " + xml_segv) +
     "    testcase name=\"FaultInCheckOnAllThreads\"\n" +
     gtest_xml_failure("LeftBehind.FaultInCheckOnAllThreads", "Failed / " + xml_segv) +
     "    testcase name=\"FaultWhileCapturing\"\n" +
     gtest_xml_failure("LeftBehind.FaultWhileCapturing", "Failed / " + xml_segv) +
     "    testcase name=\"FailsAfter\"\n" +
     gtest_xml_failure("LeftBehind.FailsAfter", "Expected equality of these values: / 1 / 2") +
     "    testcase name=\"PrintsAfter\"\n"},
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
    {"catch2_junit", "catch2_cases",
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
     "    system-out: cout before / cout after\n"},
    {"catch2_xml", "catch2_cases",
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
     "        StdOut: cout before / cout after\n"},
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
  if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
  char dir[] = "/tmp/quarv-reports-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string const path = std::string(dir) + "/report.xml";
  run_options options;
  for (std::string const& a : c.args) options.args.push_back(replace_all(a, "@REPORT@", path));
  options.env = child_env(mode_env(m, {}));
  options.timeout_seconds = 60;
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
  EXPECT_EQ(with_paths(as_ended(c.expected)), comparable_outline(actual))
      << text.str() << r.describe();
  std::remove(path.c_str());
  rmdir(dir);
}

std::string report_name(::testing::TestParamInfo<mode_report> const& info) {
  return std::string(info.param.c.name) + (info.param.m == process ? "_isolated" : "");
}

INSTANTIATE_TEST_SUITE_P(reports, adapter_reports, ::testing::ValuesIn(reports_in_both_modes()),
                         report_name);

}  // namespace
