// SPDX-License-Identifier: MIT
// What the framework adapters add to one test: the body called plainly, next to the same body run
// through the adapters' runner, with a scope per test case (doctest, which installs signal actions
// of its own around each test case), with one runner scope for the whole run (GoogleTest), and with
// a scope per test case inside one held for the run (Catch2, whose handler hands the monitor's
// signals back to it); then the same body in a process of its own (QUARV_TEST_ISOLATION=process),
// in this small program and again with 200 MB of it resident. A suite of thousands of monitored
// tests pays these differences per test. The summary at the end prints them as information: fork's
// cost grows with the size of the parent's memory (its page tables are copied), so a large test
// program pays more per isolated test than a small one.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <quarv/test/detail/test_process.hpp>
#include <quarv/test/monitored_test.hpp>

namespace {

__attribute__((noinline)) void test_body() {
  int x = 42;
  benchmark::DoNotOptimize(x);
}

// The adapters' guards differ only in the exception types they keep; one is enough here.
template <bool WholeRun>
struct bench_guard {
  static bool const whole_run_scope = WholeRun;

  static bool monitored() { return true; }
  static bool trapping() { return true; }

  template <typename Body>
  static std::exception_ptr call(Body& body) {
    try {
      body();
    } catch (std::exception const&) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }
};

void describe(std::exception_ptr const&, long long& kind, std::string& text) {
  kind = 0;
  text.clear();
}

// One test as the adapters run it with process isolation: a child forked for it runs the body
// under the monitor and reports how it ended; the parent reads the report and waits for the child.
bool isolated_test() {
  namespace d = quarv::monitored_test::detail;
  d::test_process child(false);
  if (child.start()) {
    d::call_in_test_process<bench_guard<true> >(test_body, std::chrono::nanoseconds(0), describe);
    d::end_test_process(0);
  }
  d::call_end end;
  std::string fatal;
  auto replay = [](d::wire_in&) {};
  bool const ended = d::next_call_end(child, replay, end, fatal);
  std::string record;
  while (child.next(record)) {
  }
  return ended && end.how == d::call_returned;
}

void plain_body(benchmark::State& state) {
  for (auto _ : state) test_body();
}

template <bool WholeRun>
void monitored_body(benchmark::State& state) {
  for (auto _ : state) {
    quarv::monitored_test::outcome const o =
        quarv::monitored_test::run<bench_guard<WholeRun> >(test_body);
    if (o.failed) state.SkipWithError(o.message.c_str());
  }
}

// The floor under it: fork, a child that exits at once, the wait.
bool fork_alone() {
  pid_t const pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

// Each with this program as it is, or with 200 MB more of it resident (written, so that every
// page is mapped).
template <bool (*One)(), bool Large>
void in_child(benchmark::State& state) {
  std::vector<char> resident(Large ? std::size_t(200) << 20 : 0);
  if (Large) std::memset(resident.data(), 1, resident.size());
  benchmark::DoNotOptimize(resident.data());
  for (auto _ : state) {
    if (!One()) state.SkipWithError("the child did not end as it should");
  }
}

void common(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// In this order: the whole run's scope, once made, lives until the program ends, and every scope
// per test case after it is one inside it.
BENCHMARK(plain_body)->Apply(common);
BENCHMARK_TEMPLATE(monitored_body, false)->Name("monitored_body/scope_per_case")->Apply(common);
BENCHMARK_TEMPLATE(monitored_body, true)->Name("monitored_body/whole_run_scope")->Apply(common);
BENCHMARK_TEMPLATE(monitored_body, false)
    ->Name("monitored_body/scope_per_case_in_run_scope")
    ->Apply(common);
BENCHMARK_TEMPLATE(in_child, isolated_test, false)
    ->Name("isolated_body/small_program")
    ->Apply(common);
BENCHMARK_TEMPLATE(in_child, fork_alone, false)->Name("fork_alone/small_program")->Apply(common);
BENCHMARK_TEMPLATE(in_child, isolated_test, true)
    ->Name("isolated_body/200mb_resident")
    ->Apply(common);
BENCHMARK_TEMPLATE(in_child, fork_alone, true)->Name("fork_alone/200mb_resident")->Apply(common);

// Keeps each benchmark's median real time for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs)
      if (run.aggregate_name == "median")
        m_median_us[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  double median_us(std::string const& name) const {
    auto const it = m_median_us.find(name);
    return it == m_median_us.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> m_median_us;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double const in_process = reporter.median_us("monitored_body/whole_run_scope");
  double const per_case = reporter.median_us("monitored_body/scope_per_case");
  double const per_case_in_run = reporter.median_us("monitored_body/scope_per_case_in_run_scope");
  double const small = reporter.median_us("isolated_body/small_program");
  double const small_fork = reporter.median_us("fork_alone/small_program");
  double const large = reporter.median_us("isolated_body/200mb_resident");
  double const large_fork = reporter.median_us("fork_alone/200mb_resident");
  std::printf(
      "\nsummary (information, no goal): per test, median\n"
      "  monitored in-process, the run's scope     %10.2f us (GoogleTest)\n"
      "  a scope per test case                     %10.2f us (doctest)\n"
      "  a scope per test case in the run's        %10.2f us (Catch2)\n"
      "  in a process of its own, small program    %10.2f us (fork, exit and wait alone: %.2f us)\n"
      "  in a process of its own, 200 MB resident  %10.2f us (fork, exit and wait alone: %.2f us)\n"
      "  fork copies the parent's page tables and the child's exit releases them: the cost of\n"
      "  isolation grows with the test program's memory.\n",
      in_process, per_case, per_case_in_run, small, small_fork, large, large_fork);
  benchmark::Shutdown();
  return 0;
}
