// SPDX-License-Identifier: MIT
// The backtrace of a real trapped signal, in child processes: the library's main printing it on
// request after its usual lines (and never otherwise), and execute() on a secondary thread handing
// the record of an abort and of a time limit to its caller.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending.hpp"
#include "sanitizer.hpp"
#include "spawn.hpp"

namespace {

using quarv_test::child_env;
using quarv_test::exits;
using quarv_test::expect_ending;
using quarv_test::expect_status;
using quarv_test::run_fixture;
using quarv_test::run_options;
using quarv_test::run_result;

std::string const program = "backtrace_program";
std::string const errors_line =
    "******** errors detected; see standard output for details ********\n";
std::string const segv_report = "\n**** exception(225): signal: memory access violation\n";
std::string const backtrace_on = "QUARV_VESKAL_BACKTRACE=yes";

// Both sanitizers bring an allocator of their own, which deals with a double free in its own way.
bool const sanitized_allocator = QUARV_TEST_SANITIZED;

// The line of the fixture's source that carries "// line: <what>".
int line_of(char const* what) {
  std::ifstream source(QUARV_BACKTRACE_PROGRAM_SOURCE);
  std::string const marker = std::string("// line: ") + what;
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no marker '" << marker << "' in " << QUARV_BACKTRACE_PROGRAM_SOURCE;
  return -1;
}

std::string const source_file = "/backtrace_program.cpp";

// The frame lines of a backtrace: checked to be numbered from 0 without a gap, a line that folds
// the monitor's own frames ("#2-#4 [3 frames of the execution monitor]") counting for its range.
std::vector<std::string> frames_in(std::string const& text) {
  std::vector<std::string> frames;
  std::istringstream is(text);
  std::regex const folded("#([0-9]+)-#([0-9]+) \\[([0-9]+) frames of the execution monitor\\]");
  std::size_t next = 0;
  for (std::string line; std::getline(is, line);) {
    std::smatch m;
    if (std::regex_match(line, m, folded)) {
      std::size_t const from = std::stoul(m[1]), to = std::stoul(m[2]), n = std::stoul(m[3]);
      EXPECT_EQ(from, next) << line;
      EXPECT_EQ(to - from + 1, n) << line;
      EXPECT_GE(n, 2u) << line;
      next = to + 1;
    } else {
      std::string const index = "#" + std::to_string(next) + " ";
      EXPECT_EQ(0u, line.rfind(index, 0)) << "not frame " << next << ": " << line;
      ++next;
    }
    frames.push_back(line);
  }
  return frames;
}

run_result run(std::vector<std::string> const& args, std::vector<std::string> const& env) {
  run_options o;
  o.args = args;
  o.env = child_env(env);
  o.timeout_seconds = 120;  // a hang is a failure, not a stuck test run
  return run_fixture(program, o);
}

// Without the switch set to exactly "yes", every outcome stays byte for byte what it always was.
TEST(backtrace_in_main, is_off_unless_asked_for_exactly) {
  struct off_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  } const cases[] = {
      {"unset", {"segv"}, {}, segv_report},
      {"empty", {"segv"}, {"QUARV_VESKAL_BACKTRACE="}, segv_report},
      {"upper case", {"segv"}, {"QUARV_VESKAL_BACKTRACE=YES"}, segv_report},
      {"trailing blank", {"segv"}, {"QUARV_VESKAL_BACKTRACE=yes "}, segv_report},
      {"1", {"segv"}, {"QUARV_VESKAL_BACKTRACE=1"}, segv_report},
      // An exception carries no record, so there is nothing to add even when asked.
      {"an exception, asked",
       {"throw"},
       {backtrace_on},
       "\n**** exception(205): std::runtime_error: boom\n"},
  };
  for (off_case const& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ending(run(c.args, c.env), exits(200, c.out, errors_line));
  }
}

TEST(backtrace_in_main, names_the_faulting_function_and_its_line) {
  run_result const r = run({"segv"}, {backtrace_on});
  expect_status(r, exits(200));
  EXPECT_EQ(segv_report, r.out);
  ASSERT_EQ(0u, r.err.rfind(errors_line, 0)) << r.err;

  std::vector<std::string> const frames = frames_in(r.err.substr(errors_line.size()));
  ASSERT_GE(frames.size(), 2u) << r.err;
  std::string const write_at = source_file + ":" + std::to_string(line_of("the null write"));
  std::string const call_at = source_file + ":" + std::to_string(line_of("the call"));
  std::regex const first("#0 crash_in_a_named_function\\(\\) at .*" + write_at);
  std::regex const second("#1 cpp_main\\(int, char\\*\\*\\) at .*" + call_at);
  EXPECT_TRUE(std::regex_match(frames[0], first)) << r.err;
  EXPECT_TRUE(std::regex_match(frames[1], second)) << r.err;
  // Between cpp_main and main, the monitor's own frames take one line.
  ASSERT_GE(frames.size(), 4u) << r.err;
  EXPECT_TRUE(std::regex_match(frames[2], std::regex("#2-#[0-9]+ \\[[0-9]+ frames of the "
                                                     "execution monitor\\]")))
      << r.err;
  EXPECT_TRUE(std::regex_match(frames[3], std::regex("#[0-9]+ main at .*cpp_main\\.ipp:[0-9]+")))
      << r.err;
}

// A fault in the program's own signal handler: the kernel's signal frame shows as the line debuggers
// print for it, and the frames below it are those the signal interrupted.
TEST(backtrace_in_main, names_the_signal_trampoline) {
  run_result const r = run({"segv-in-handler"}, {backtrace_on});
  expect_status(r, exits(200));
  EXPECT_EQ(segv_report, r.out);
  ASSERT_EQ(0u, r.err.rfind(errors_line, 0)) << r.err;
  std::vector<std::string> const frames = frames_in(r.err.substr(errors_line.size()));
  std::size_t trampoline = 0;
  while (trampoline < frames.size() &&
         !std::regex_match(frames[trampoline], std::regex("#[0-9]+ <signal handler called>")))
    ++trampoline;
  ASSERT_LT(trampoline, frames.size()) << r.err;
  EXPECT_NE(std::string::npos, frames[trampoline - 1].find(" crash_in_a_handler")) << r.err;
  bool reaches_cpp_main = false;
  for (std::size_t i = trampoline; i < frames.size(); ++i)
    reaches_cpp_main = reaches_cpp_main || frames[i].find(" cpp_main(int, char**)") != std::string::npos;
  EXPECT_TRUE(reaches_cpp_main) << r.err;
}

TEST(backtrace_in_main, survives_a_stack_overflow) {
  run_result const r = run({"overflow"}, {backtrace_on});
  expect_status(r, exits(200));
  EXPECT_EQ(segv_report, r.out);
  ASSERT_EQ(0u, r.err.rfind(errors_line, 0)) << r.err;
  // The walk may stop early on the exhausted stack; whatever it found is the recursion.
  std::vector<std::string> const frames = frames_in(r.err.substr(errors_line.size()));
  ASSERT_GE(frames.size(), 1u) << r.err;
  EXPECT_LE(frames.size(), 64u);
  EXPECT_NE(std::string::npos, frames[0].find(" recurse_without_end(int) ")) << r.err;
}

// A fault that leaves the allocator locked: asked for a backtrace, which must allocate, main's
// watchdog still writes each usual line once and ends the process with the usual exit code.
TEST(backtrace_in_main, gives_way_when_the_allocator_is_locked) {
  if (sanitized_allocator) GTEST_SKIP() << "the sanitizer's allocator reports the double free";
  run_options o;
  o.args = {"locked-heap"};
  o.env = child_env({backtrace_on});
  o.timeout_seconds = 60;
  o.under_valgrind = false;  // memcheck's own allocator takes no such lock
  expect_ending(run_fixture(program, o),
                exits(200, "\n**** exception(210): signal: SIGABRT (application abort requested)\n",
                      "double free or corruption (!prev)\n" + errors_line));
}

TEST(backtrace_through_execute, records_a_secondary_threads_abort_and_time_limit) {
  struct thread_case {
    char const* mode;
    std::string caught;  // the first line the fixture prints
    std::string frame;   // a frame the trace must hold
  } const cases[] = {
      {"thread-abort", "caught 210: signal: SIGABRT (application abort requested)\n",
       " abort_in_a_named_function\\(\\) at .*" + source_file + ":" +
           std::to_string(line_of("the abort"))},
      {"thread-timeout", "caught 215: signal: SIGALRM (timeout while executing function)\n",
       " spin_in_a_named_function\\(\\) at .*" + source_file + ":[0-9]+"},
  };
  for (thread_case const& c : cases) {
    SCOPED_TRACE(c.mode);
    run_result const r = run({c.mode}, {});
    expect_status(r, exits(0));
    EXPECT_EQ("no errors detected\n", r.err);
    ASSERT_EQ(0u, r.out.rfind(c.caught, 0)) << r.out;
    std::vector<std::string> const frames = frames_in(r.out.substr(c.caught.size()));
    std::regex const wanted("#[0-9]+" + c.frame);
    bool found = false;
    for (std::string const& f : frames) found = found || std::regex_match(f, wanted);
    EXPECT_TRUE(found) << r.out;
  }
}

}  // namespace
