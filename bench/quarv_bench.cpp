// SPDX-License-Identifier: MIT
// What one monitored call costs, next to what it must cost.
//
// Every figure is the real time of one call; each benchmark runs in several repetitions, which are
// interleaved at random with those of the others so that drift of the machine spreads evenly over
// all of them, and the summary at the end compares medians (minimums beside them). Heap traffic is
// counted by replacing the global operator new and delete in this binary, which also catches the
// allocations made inside the shared library.
#include <benchmark/benchmark.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

//===------------------------------------------------------------------------------------------===//
// Counting allocations
//===------------------------------------------------------------------------------------------===//

namespace {

std::atomic<long> g_news(0);
std::atomic<long> g_deletes(0);

void* counted_alloc(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  std::size_t const a = static_cast<std::size_t>(al);
  void* p = 0;
  if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n == 0 ? 1 : n) == 0) return p;
  throw std::bad_alloc();
}

void counted_free(void* p) {
  if (p == 0) return;
  g_deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::nothrow_t const&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return 0;
  }
}
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return 0;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { counted_free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

// Heap traffic of the timed loop, reported per iteration as the counters "news" and "deletes".
class heap_meter {
 public:
  explicit heap_meter(benchmark::State& state)
      : m_state(state), m_news(g_news.load()), m_deletes(g_deletes.load()) {}
  ~heap_meter() {
    m_state.counters["news"] =
        benchmark::Counter(double(g_news.load() - m_news), benchmark::Counter::kAvgIterations);
    m_state.counters["deletes"] = benchmark::Counter(double(g_deletes.load() - m_deletes),
                                                     benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& m_state;
  long const m_news;
  long const m_deletes;
};

//===------------------------------------------------------------------------------------------===//
// The monitored functions
//===------------------------------------------------------------------------------------------===//

// A test case's body that succeeds. Not inlined, so that the baseline pays a real call.
struct succeeds {
  int operator()() const { return benchmark_body(); }
  __attribute__((noinline)) static int benchmark_body() {
    int x = 42;
    benchmark::DoNotOptimize(x);
    return x;
  }
};

using quarv_test::write_through_null;

struct faults {
  int operator()() const { return write_through_null(); }
};

// Built once: throwing a copy shares the message, so the throw path measures the translation of
// the exception and not the making of its text.
std::runtime_error const g_error("the test case failed");

struct throws {
  int operator()() const { throw g_error; }
};

// The bare minimum a trapped call must do: install one action for the five fault signals saving
// what was there, record a jump point that saves the signal mask (in body), restore the actions.
template <class Body>
__attribute__((always_inline)) inline void with_floor_actions(void (*handler)(int), Body body) {
  static int const signals[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT};
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction old[5];
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &action, &old[i]);
  body();
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &old[i], 0);
}

extern "C" void floor_handler(int) {}

__attribute__((noinline)) void floor_once() {
  with_floor_actions(&floor_handler, [] {
    sigjmp_buf buf;
    if (sigsetjmp(buf, 1) != 0) std::abort();  // never jumped to
    benchmark::DoNotOptimize(buf);
  });
}

// The same, with the fault: the kernel's part of a trapped fault (delivery on the alternate stack
// and the jump back, which restores the mask) and nothing of the C++ translation.
sigjmp_buf g_floor_jump;
volatile sig_atomic_t g_floor_faults = 0;  // proves that the floor really faulted
extern "C" void floor_fault_handler(int sig) {
  g_floor_faults = g_floor_faults + 1;
  siglongjmp(g_floor_jump, sig);
}

__attribute__((noinline)) void floor_fault_once() {
  with_floor_actions(&floor_fault_handler, [] {
    if (sigsetjmp(g_floor_jump, 1) == 0) write_through_null();
  });
}

void fail(benchmark::State& state, char const* what) { state.SkipWithError(what); }

//===------------------------------------------------------------------------------------------===//
// The benchmarks
//===------------------------------------------------------------------------------------------===//

// 1. The callback called directly: what a test case costs with no monitor at all.
void direct_call(benchmark::State& state) {
  quarv::unit_test::callback0<int> const cb = succeeds();
  heap_meter const meter(state);
  for (auto _ : state) benchmark::DoNotOptimize(cb());
}

// 2. execute() on the success path; the argument is catch_system_errors.
void execute_success(benchmark::State& state) {
  bool const trap = state.range(0) != 0;
  quarv::execution_monitor monitor;
  quarv::unit_test::callback0<int> const cb = succeeds();
  heap_meter const meter(state);
  for (auto _ : state) {
    int const r = monitor.execute(cb, trap, 0);
    benchmark::DoNotOptimize(r);
  }
}

// 3. The floor of a trapped call, made directly.
void syscall_floor(benchmark::State& state) {
  heap_meter const meter(state);
  for (auto _ : state) floor_once();
}

// 4. A null write trapped and caught as execution_exception.
void fault_path(benchmark::State& state) {
  quarv::execution_monitor monitor;
  quarv::unit_test::callback0<int> const cb = faults();
  heap_meter const meter(state);
  for (auto _ : state) {
    try {
      monitor.execute(cb, true, 0);
      return fail(state, "the fault was not trapped");
    } catch (quarv::execution_exception const& ex) {
      if (ex.code() != quarv::execution_exception::system_fatal_error)
        return fail(state, "wrong code for the fault");
    }
  }
}

// 4f. The floor of the fault path, made directly. One trapping call first, so that the fault is
// delivered on the alternate stack the monitor keeps for this thread, as in the fault path.
void fault_floor(benchmark::State& state) {
  quarv::execution_monitor().execute(succeeds(), true, 0);
  g_floor_faults = 0;
  {
    heap_meter const meter(state);
    for (auto _ : state) floor_fault_once();
  }
  if (g_floor_faults != static_cast<sig_atomic_t>(state.iterations()))
    fail(state, "the floor did not fault on every call");
}

// 4t. One C++ throw of a small object, caught one frame up: the unit in which the translation of
// a fault or an exception is paid (the fault path throws twice).
struct small_error {
  int code;
};
__attribute__((noinline)) void throw_small(int code) { throw small_error{code}; }

void one_throw(benchmark::State& state) {
  heap_meter const meter(state);
  for (auto _ : state) {
    try {
      throw_small(225);
    } catch (small_error const& e) {
      benchmark::DoNotOptimize(e.code);
    }
  }
}

// 5. A std::runtime_error turned into execution_exception; the report is composed each time.
void throw_path(benchmark::State& state) {
  quarv::execution_monitor monitor;
  quarv::unit_test::callback0<int> const cb = throws();
  heap_meter const meter(state);
  for (auto _ : state) {
    try {
      monitor.execute(cb, true, 0);
      return fail(state, "nothing was thrown");
    } catch (quarv::execution_exception const& ex) {
      if (ex.code() != quarv::execution_exception::cpp_exception_error)
        return fail(state, "wrong code for the exception");
      benchmark::DoNotOptimize(ex.what().begin());
    }
  }
}

// 6. The alternative: run the test case in a child process, the way a fault cannot harm the
// caller. The child only calls the callback and leaves; the parent waits.
void process_isolation(benchmark::State& state) {
  quarv::unit_test::callback0<int> const cb = succeeds();
  for (auto _ : state) {
    pid_t const pid = fork();
    if (pid < 0) return fail(state, "fork failed");
    if (pid == 0) _exit(cb() == 42 ? 0 : 1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail(state, "the child did not succeed");
  }
}

// 7. Building a callback from a functor: the functor's heap copy and its count block.
void callback_build(benchmark::State& state) {
  heap_meter const meter(state);
  for (auto _ : state) {
    quarv::unit_test::callback0<int> cb = succeeds();
    benchmark::DoNotOptimize(cb);
  }
}

double minimum(std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); }

void common(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kNanosecond)->ComputeStatistics("min", &minimum);
}

BENCHMARK(direct_call)->Apply(common);
BENCHMARK(execute_success)->ArgName("trap")->Arg(1)->Arg(0)->Apply(common);
BENCHMARK(syscall_floor)->Apply(common);
BENCHMARK(fault_path)->Apply(common);
BENCHMARK(fault_floor)->Apply(common);
BENCHMARK(one_throw)->Apply(common);
BENCHMARK(throw_path)->Apply(common);
BENCHMARK(process_isolation)->Apply(common);
BENCHMARK(callback_build)->Apply(common);

//===------------------------------------------------------------------------------------------===//
// The summary
//===------------------------------------------------------------------------------------------===//

struct figure {
  double median_ns = -1;
  double min_ns = -1;
  double news = -1;  // per call, median over the repetitions
  double deletes = -1;
  bool failed = false;
};

// Shows what the console reporter shows, and keeps the aggregates for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      figure& f = m_figures[name];
      if (run.error_occurred) f.failed = true;
      if (run.run_type != Run::RT_Aggregate) {
        // A single repetition gives no aggregates: its own time stands for both.
        if (run.repetitions <= 1) {
          f.median_ns = f.min_ns = run.GetAdjustedRealTime();
          take_counters(run, f);
        }
        continue;
      }
      if (run.aggregate_name == "median") {
        f.median_ns = run.GetAdjustedRealTime();
        take_counters(run, f);
      } else if (run.aggregate_name == "min") {
        f.min_ns = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, figure> const& figures() const { return m_figures; }

 private:
  static void take_counters(Run const& run, figure& f) {
    auto n = run.counters.find("news");
    if (n != run.counters.end()) f.news = n->second.value;
    auto d = run.counters.find("deletes");
    if (d != run.counters.end()) f.deletes = d->second.value;
  }

  std::map<std::string, figure> m_figures;
};

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") != 0) continue;
    std::string::size_type const colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "unknown";
}

// Prints the table and the goals; returns whether every goal that could be judged was met.
bool print_summary(std::map<std::string, figure> const& figs) {
  struct row {
    char const* key;
    char const* label;
  };
  row const rows[] = {
      {"direct_call", "1  callback called directly"},
      {"execute_success/trap:1", "2  execute, success, trapping on"},
      {"execute_success/trap:0", "2  execute, success, trapping off"},
      {"syscall_floor", "3  floor: 10 sigaction + sigsetjmp"},
      {"fault_path", "4  execute, null write trapped"},
      {"fault_floor", "4f floor of 4: 3 + fault + siglongjmp"},
      {"one_throw", "4t one C++ throw and catch"},
      {"throw_path", "5  execute, std::runtime_error"},
      {"process_isolation", "6  fork + callback + _exit + waitpid"},
      {"callback_build", "7  build a callback0<int>"},
  };

  auto get = [&figs](char const* key) -> figure const* {
    auto it = figs.find(key);
    return it == figs.end() ? 0 : &it->second;
  };

  std::printf("\n==== quarv execute() cost: %ld CPUs online, %s ====\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
  std::printf("%-40s %12s %12s %7s %8s\n", "", "median ns", "min ns", "news", "deletes");
  for (row const& r : rows) {
    figure const* f = get(r.key);
    if (f == 0 || f->median_ns < 0) continue;
    std::printf("%-40s %12.1f %12.1f", r.label, f->median_ns, f->min_ns);
    if (f->news >= 0)
      std::printf(" %7.2f %8.2f", f->news, f->deletes);
    else
      std::printf(" %7s %8s", "-", "-");
    std::printf("%s\n", f->failed ? "  (FAILED RUN)" : "");
  }

  // Times drift with the machine, so a missed time goal is shown, not failed; the exact checks
  // (allocation counts, runs that went wrong) decide the exit status.
  bool all_met = true;
  auto timing = [](bool ok) { return ok ? "PASS" : "MISSED"; };
  auto verdict = [&all_met](bool ok) {
    all_met = all_met && ok;
    return ok ? "PASS" : "FAIL";
  };

  std::printf("\n");
  figure const* on = get("execute_success/trap:1");
  figure const* floor = get("syscall_floor");
  if (on && floor && on->median_ns > 0 && floor->median_ns > 0) {
    double const r = on->median_ns / floor->median_ns;
    double const r_min = on->min_ns / floor->min_ns;
    std::printf("trapped success / floor     %7.3fx  (of minimums %.3fx)  goal <= 1.15x   %s\n", r,
                r_min, timing(r <= 1.15));
  }
  figure const* fault = get("fault_path");
  figure const* fork_ = get("process_isolation");
  if (fault && fork_ && fault->median_ns > 0 && fork_->median_ns > 0) {
    double const r = fork_->median_ns / fault->median_ns;
    double const r_min = fork_->min_ns / fault->min_ns;
    std::printf("isolation / fault path      %7.1fx  (of minimums %.1fx)  goal >= 50x     %s\n", r,
                r_min, timing(r >= 50.0));
  }
  // Allocation counts are exact, so they are judged exactly.
  struct expected_heap {
    char const* key;
    char const* what;
    double news;
  };
  expected_heap const heap[] = {
      {"callback_build", "building a callback allocates", 2},
      {"execute_success/trap:1", "a trapped success allocates", 0},
      {"fault_path", "a trapped fault allocates", 0},
      {"throw_path", "composing a report allocates", 0},
  };
  for (expected_heap const& h : heap) {
    figure const* f = get(h.key);
    if (f == 0 || f->news < 0) continue;
    std::printf("%-28s %6.2f news, %6.2f deletes  goal %.0f each     %s\n", h.what, f->news,
                f->deletes, h.news, verdict(f->news == h.news && f->deletes == h.news));
  }
  for (auto const& kv : figs)
    if (kv.second.failed) {
      std::printf("benchmark %s reported an error\n", kv.first.c_str());
      all_met = false;
    }
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults give stable medians in well under a minute; any flag given on the command line
  // comes later and wins.
  std::vector<char*> args;
  args.push_back(argv[0]);
  static char repetitions[] = "--benchmark_repetitions=12";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.5";
  args.push_back(repetitions);
  args.push_back(interleave);
  args.push_back(aggregates);
  args.push_back(min_time);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(0);

  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  bool const met = print_summary(reporter.figures());
  std::fflush(stdout);
  return met ? 0 : 1;
}
