// SPDX-License-Identifier: MIT
// What the framework adapters add to one test: the body called plainly, next to the same body run
// through the adapters' runner, once with one runner scope for the whole run (GoogleTest) and once
// with a scope per test case (doctest and Catch2, which install signal actions of their own around
// each test case). A suite of thousands of monitored tests pays this difference per test.
#include <benchmark/benchmark.h>

#include <exception>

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

void common(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(plain_body)->Apply(common);
BENCHMARK_TEMPLATE(monitored_body, true)->Name("monitored_body/whole_run_scope")->Apply(common);
BENCHMARK_TEMPLATE(monitored_body, false)->Name("monitored_body/scope_per_case")->Apply(common);

}  // namespace

BENCHMARK_MAIN();
