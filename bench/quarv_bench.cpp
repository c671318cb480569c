// SPDX-License-Identifier: MIT
// What one monitored call costs, next to what it must cost.
//
// Every figure is the real time of one call; each benchmark runs in several repetitions, which are
// interleaved at random with those of the others so that drift of the machine spreads evenly over
// all of them, and the summary compares medians (minimums beside them). With several threads the
// time is wall time over all threads' calls, so its inverse is the aggregate throughput.
//
// Outside the timed loops every single-thread path is also counted exactly: its heap traffic per
// call in this process (malloc replaced, heap_count.hpp) and its system calls per call in a traced
// child (syscall_census.hpp). Those counts, the six signal actions found as they were after every
// run (signal_state.hpp), and whether every call did what it should, decide the exit status; times
// only print PASS or MISSED against their goals.
//
// The program is cut by what it measures: paths.cpp holds the per-call paths and their table,
// census.cpp counts them exactly against the floors (floor.cpp, syscall_census.cpp,
// heap_count.cpp), threads.cpp measures the threads and a thread's first call (in a fresh process
// of this program), llvm_crash_recovery.cpp runs the peer, fork_helper.cpp is the small program
// whose forks are timed, and report.cpp prints the summary: the goals and the exact checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "census.hpp"
#include "paths.hpp"
#include "report.hpp"
#include "threads.hpp"

namespace {

using namespace quarv_bench;

double minimum(std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (first_calls_requested(argc, argv)) return 0;  // this is the fresh process that measures them

  // --short: few repetitions, for CI, where only the exact checks count; --markdown: the README's
  // tables after the summary, from the same run. The defaults otherwise
  // give stable medians in a few minutes; any flag given on the command line comes later and wins.
  bool quick = false;
  bool markdown = false;
  std::vector<char*> args;
  args.push_back(argv[0]);
  static char repetitions[] = "--benchmark_repetitions=10";
  static char few_repetitions[] = "--benchmark_repetitions=3";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.25";
  static char short_time[] = "--benchmark_min_time=0.01";
  auto own_flag = [&](char const* arg) {
    if (std::strcmp(arg, "--short") == 0) return quick = true;
    if (std::strcmp(arg, "--markdown") == 0) return markdown = true;
    return false;
  };
  for (int i = 1; i < argc; ++i) own_flag(argv[i]);
  args.push_back(quick ? few_repetitions : repetitions);
  args.push_back(interleave);
  args.push_back(aggregates);
  args.push_back(quick ? short_time : min_time);
  for (int i = 1; i < argc; ++i)
    if (!own_flag(argv[i])) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);

  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  std::vector<path> paths = all_paths();
  for (path const& p : paths) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(p.base.c_str(), p.bench);
    if (p.manual_time)
      b->UseManualTime();
    else
      b->UseRealTime();
    b->Unit(benchmark::kNanosecond)->ComputeStatistics("min", &minimum);
    b->Setup(p.enter)->Teardown(p.leave);
    if (p.threads != 0) b->Threads(p.threads);
  }

  // Counted before the timing, while this is still the only thread.
  take_census(paths);
  first_call_figures const first = {
      measure_first_calls(first_call::succeeds, 500),
      measure_first_calls(first_call::faults, faulting_first_call_threads())};

  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  bool const ok = print_summary(paths, reporter.figures(), first, markdown);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
