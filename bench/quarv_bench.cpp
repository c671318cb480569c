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
// child (syscall_census.hpp). Those counts, and whether every call did what it should, decide the
// exit status; times only print PASS or MISSED against their goals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

#include "bodies.hpp"
#include "faults.hpp"
#include "floor.hpp"
#include "heap_count.hpp"
#include "syscall_census.hpp"
#if QUARV_BENCH_LLVM
#include "llvm_crash_recovery.hpp"
#endif

int quarv_bench::succeeding_body() {
  int x = 42;
  benchmark::DoNotOptimize(x);
  return x;
}

namespace {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv::unit_test::callback0;
using namespace quarv_bench;

//===------------------------------------------------------------------------------------------===//
// The paths: one call each, true when it did what it should
//===------------------------------------------------------------------------------------------===//

struct succeeds {
  int operator()() const { return succeeding_body(); }
};
struct faults {
  int operator()() const { return quarv_test::write_through_null(); }
};
// Built once: throwing a copy shares the message, so the throw path measures the translation of
// the exception and not the making of its text.
std::runtime_error const g_error("the test case failed");
struct throws {
  int operator()() const { throw g_error; }
};

callback0<int> const g_succeeds = succeeds();
callback0<int> const g_faults = faults();
callback0<int> const g_throws = throws();

bool direct_call() { return g_succeeds() == 42; }
bool trapped_success() { return execution_monitor().execute(g_succeeds, true, 0) == 42; }
bool untrapped_success() { return execution_monitor().execute(g_succeeds, false, 0) == 42; }
bool limited_success() { return execution_monitor().execute(g_succeeds, true, 60) == 42; }

bool trapped_fault() {
  try {
    execution_monitor().execute(g_faults, true, 0);
    return false;
  } catch (execution_exception const& ex) {
    return ex.code() == execution_exception::system_fatal_error;
  }
}

bool reported_exception() {
  try {
    execution_monitor().execute(g_throws, true, 0);
    return false;
  } catch (execution_exception const& ex) {
    benchmark::DoNotOptimize(ex.what().begin());
    return ex.code() == execution_exception::cpp_exception_error;
  }
}

bool success_floor() {
  floor_success(per_call_plan);
  return true;
}
bool limited_floor() {
  floor_success(per_call_limit_plan);
  return true;
}
bool fault_floor() { return floor_fault(per_call_plan); }
bool scope_success_floor() {
  floor_success(in_scope_plan);
  return true;
}
bool scope_fault_floor() { return floor_fault(in_scope_plan); }

// One C++ throw of a small object, caught one frame up: the unit in which the translation of a
// fault or an exception is paid.
struct small_error {
  int code;
};
__attribute__((noinline)) void throw_small(int code) { throw small_error{code}; }
bool one_throw() {
  try {
    throw_small(225);
  } catch (small_error const& e) {
    return e.code == 225;
  }
  return false;
}

// The alternative to a trap: the test case in a child process. Its cost is the parent's size more
// than anything (page tables to copy), so it is shown for information only.
bool fork_call() {
  pid_t const pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(g_succeeds() == 42 ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Building a callback from a functor: the functor's heap copy and its count block.
bool build_callback() {
  callback0<int> cb = succeeds();
  benchmark::DoNotOptimize(cb);
  return true;
}

// Depth calls of execute, each inside the one before; the innermost runs the succeeding body.
template <int Depth>
callback0<int> const& chain();
template <int Depth>
struct level {
  int operator()() const { return execution_monitor().execute(chain<Depth - 1>(), true, 0); }
};
template <int Depth>
callback0<int> const& chain() {
  static callback0<int> const cb = level<Depth>();
  return cb;
}
template <>
callback0<int> const& chain<0>() {
  return g_succeeds;
}
template <int Depth>
bool nested() {
  return execution_monitor().execute(chain<Depth - 1>(), true, 0) == 42;
}

//===------------------------------------------------------------------------------------------===//
// What a path runs in: nothing, a runner scope, the floor's scope, LLVM enabled, no capture
//===------------------------------------------------------------------------------------------===//

enum class context { none, runner_scope, floor_scope, llvm, no_capture, runner_scope_no_capture };

execution_monitor::runner_scope* g_runner_scope = nullptr;
floor_scope* g_floor_scope = nullptr;

void enter(context c) {
  switch (c) {
    case context::none: break;
    case context::runner_scope: g_runner_scope = new execution_monitor::runner_scope; break;
    case context::floor_scope: g_floor_scope = new floor_scope; break;
    case context::llvm:
#if QUARV_BENCH_LLVM
      llvm_enable();
#endif
      break;
    case context::no_capture: quarv::detail::set_signal_capture(false); break;
    case context::runner_scope_no_capture:
      enter(context::runner_scope);
      enter(context::no_capture);
      break;
  }
}

void leave(context c) {
  switch (c) {
    case context::none: break;
    case context::runner_scope:
      delete g_runner_scope;
      g_runner_scope = nullptr;
      break;
    case context::floor_scope:
      delete g_floor_scope;
      g_floor_scope = nullptr;
      break;
    case context::llvm:
#if QUARV_BENCH_LLVM
      llvm_disable();
#endif
      break;
    case context::no_capture: quarv::detail::set_signal_capture(true); break;
    case context::runner_scope_no_capture:
      leave(context::no_capture);
      leave(context::runner_scope);
      break;
  }
}

template <context C>
void enter_for_run(benchmark::State const&) {
  enter(C);
}
template <context C>
void leave_after_run(benchmark::State const&) {
  leave(C);
}

//===------------------------------------------------------------------------------------------===//
// The table of paths
//===------------------------------------------------------------------------------------------===//

struct heap_figure {
  double allocations = -1;  // per call; negative when not counted
  double frees = -1;
};

struct path {
  std::string name;   // the benchmark's name, and the key of its figures
  std::string base;   // the name it is registered under (without the thread count)
  std::string label;  // the row in the summary
  context ctx;
  int threads;  // 0: on the main thread, and counted; otherwise that many threads, timed only
  bool (*once)();
  void (*bench)(benchmark::State&);
  void (*enter)(benchmark::State const&);
  void (*leave)(benchmark::State const&);
  heap_figure heap;         // filled by the census
  syscall_census syscalls;  // likewise
};

template <bool (*Once)()>
void timed(benchmark::State& state) {
  for (auto _ : state) {
    if (!Once()) {
      state.SkipWithError("a call did not do what it should");
      break;
    }
  }
}

template <context C, bool (*Once)()>
path make(std::string name, std::string label, int threads = 0) {
  path p;
  p.base = name;
  if (threads != 0) name += "/threads:" + std::to_string(threads);
  p.name = std::move(name);
  p.label = std::move(label);
  p.ctx = C;
  p.threads = threads;
  p.once = Once;
  p.bench = &timed<Once>;
  p.enter = &enter_for_run<C>;
  p.leave = &leave_after_run<C>;
  return p;
}

// The CPUs this process may run on: fewer than are online under taskset or a container's limit.
int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(sysconf(_SC_NPROCESSORS_ONLN));
}

// 1, 2, 4, 8 and the usable CPU count, in order and without repeats.
std::vector<int> thread_counts() {
  std::vector<int> counts = {1, 2, 4, 8};
  int const cpus = usable_cpus();
  if (std::find(counts.begin(), counts.end(), cpus) == counts.end()) counts.push_back(cpus);
  std::sort(counts.begin(), counts.end());
  return counts;
}

std::vector<path> all_paths() {
  using C = context;
  std::vector<path> p;
  p.push_back(make<C::none, direct_call>("direct_call", "the callback called directly"));
  p.push_back(make<C::none, trapped_success>("execute_success", "execute, success"));
  p.push_back(make<C::none, success_floor>("success_floor", "  floor: the same system calls"));
  p.push_back(
      make<C::none, untrapped_success>("execute_untrapped", "execute, success, trapping off"));
  p.push_back(make<C::none, limited_success>("execute_limit", "execute, success, time limit"));
  p.push_back(make<C::none, limited_floor>("limit_floor", "  floor: the same system calls"));
  p.push_back(make<C::none, trapped_fault>("execute_fault", "execute, null write"));
  p.push_back(
      make<C::no_capture, trapped_fault>("execute_fault_nocapture", "  the same, capture off"));
  p.push_back(make<C::none, fault_floor>("fault_floor", "  floor: the same + fault + jump"));
  p.push_back(make<C::none, one_throw>("one_throw", "one C++ throw and catch"));
  p.push_back(make<C::none, reported_exception>("execute_throw", "execute, std::runtime_error"));
  p.push_back(
      make<C::runner_scope, trapped_success>("scope_success", "in a runner scope: success"));
  p.push_back(make<C::none, scope_success_floor>("scope_success_floor",
                                                 "  floor: the same (a jump point)"));
  p.push_back(make<C::runner_scope, trapped_fault>("scope_fault", "in a runner scope: null write"));
  p.push_back(make<C::runner_scope_no_capture, trapped_fault>("scope_fault_nocapture",
                                                              "  the same, capture off"));
  p.push_back(make<C::floor_scope, scope_fault_floor>("scope_fault_floor",
                                                      "  floor: the same + fault + jump"));
#if QUARV_BENCH_LLVM
  p.push_back(make<C::llvm, llvm_success>("llvm_success", "LLVM CrashRecoveryContext: success"));
  p.push_back(make<C::llvm, llvm_fault>("llvm_fault", "LLVM CrashRecoveryContext: null write"));
#endif
  p.push_back(make<C::none, fork_call>("fork", "fork + callback + _exit + waitpid"));
  p.push_back(make<C::none, build_callback>("callback_build", "building a callback0<int>"));
  p.push_back(make<C::none, nested<1>>("nesting/depth:1", "nested execute, depth 1"));
  p.push_back(make<C::none, nested<2>>("nesting/depth:2", "nested execute, depth 2"));
  p.push_back(make<C::none, nested<4>>("nesting/depth:4", "nested execute, depth 4"));
  p.push_back(make<C::none, nested<8>>("nesting/depth:8", "nested execute, depth 8"));
  p.push_back(make<C::runner_scope, nested<1>>("scope_nesting/depth:1", "in a scope, depth 1"));
  p.push_back(make<C::runner_scope, nested<2>>("scope_nesting/depth:2", "in a scope, depth 2"));
  p.push_back(make<C::runner_scope, nested<4>>("scope_nesting/depth:4", "in a scope, depth 4"));
  p.push_back(make<C::runner_scope, nested<8>>("scope_nesting/depth:8", "in a scope, depth 8"));
  for (int n : thread_counts()) {
    p.push_back(make<C::none, trapped_success>("scaling_execute", "execute", n));
    p.push_back(make<C::runner_scope, trapped_success>("scaling_scope", "scope", n));
    p.push_back(make<C::none, success_floor>("scaling_floor", "floor", n));
  }
  return p;
}

//===------------------------------------------------------------------------------------------===//
// The census: exact counts outside the timed loops
//===------------------------------------------------------------------------------------------===//

// A multiple of every batch size up to 6: the monitor sets report storage aside a few at a time,
// so a fault's allocation is one per call only on average, and exactly so over such a count.
int const census_calls = 60;
int const traced_calls = 8;

// The heap traffic of one call on this thread, after two calls to warm up.
heap_figure count_heap(path const& p) {
  enter(p.ctx);
  bool ok = p.once() && p.once();
  heap_counts const before = this_thread_heap();
  for (int i = 0; i < census_calls; ++i) ok = p.once() && ok;
  heap_counts const after = this_thread_heap();
  leave(p.ctx);
  heap_figure f;
  if (!ok) return f;
  f.allocations = double(after.allocations - before.allocations) / census_calls;
  f.frees = double(after.frees - before.frees) / census_calls;
  return f;
}

// The traced child enters the context of the path being counted; one path at a time.
path const* g_traced = nullptr;
void enter_traced() { enter(g_traced->ctx); }
bool once_traced() { return g_traced->once(); }

void take_census(std::vector<path>& paths) {
  for (path& p : paths) {
    if (p.threads != 0) continue;
    p.heap = count_heap(p);
    g_traced = &p;
    traced_call const what = {&enter_traced, &once_traced};
    p.syscalls = count_syscalls(what, traced_calls);
  }
}

// What a thread's first trapped call adds to the process: address space (the monitor's stack for
// the handler, and whatever the C library makes for a thread that first allocates) and heap
// allocations. Many threads at once, parked while the process is measured before and after.
struct first_call_figure {
  int threads = 0;
  double bytes_per_thread = -1;
  double allocations_per_thread = -1;
  bool ok = false;
};

long vm_size_kib() {
  char buf[8192];
  int const fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t const n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char const* line = std::strstr(buf, "VmSize:");
  return line ? std::strtol(line + 7, nullptr, 10) : -1;
}

struct first_call_run {
  pthread_barrier_t step;
  std::atomic<long> allocations{0};
  std::atomic<bool> failed{false};
};

void* first_call_thread(void* arg) {
  first_call_run& run = *static_cast<first_call_run*>(arg);
  pthread_barrier_wait(&run.step);  // started: the process is measured
  pthread_barrier_wait(&run.step);
  long const before = this_thread_heap().allocations;
  if (!trapped_success()) run.failed = true;
  run.allocations += this_thread_heap().allocations - before;
  pthread_barrier_wait(&run.step);  // called: measured again
  pthread_barrier_wait(&run.step);
  return nullptr;
}

first_call_figure first_calls_here(int n) {
  first_call_figure f;
  f.threads = n;
  first_call_run run;
  pthread_barrier_init(&run.step, nullptr, unsigned(n + 1));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  std::vector<pthread_t> threads(static_cast<std::size_t>(n));
  for (pthread_t& t : threads)
    if (pthread_create(&t, &attr, &first_call_thread, &run) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_barrier_wait(&run.step);
  long const before = vm_size_kib();
  pthread_barrier_wait(&run.step);
  pthread_barrier_wait(&run.step);
  long const after = vm_size_kib();
  pthread_barrier_wait(&run.step);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  pthread_barrier_destroy(&run.step);
  if (before < 0 || after < 0 || run.failed) return f;
  f.bytes_per_thread = double(after - before) * 1024 / n;
  f.allocations_per_thread = double(run.allocations) / n;
  f.ok = true;
  return f;
}

// In a child process: the C library keeps the arenas of threads that ended, which would make the
// benchmark's own process larger (fork's row among others) and serve later threads from reuse.
first_call_figure measure_first_calls(int n) {
  first_call_figure f;
  f.threads = n;
  int fds[2];
  if (pipe(fds) != 0) return f;
  std::fflush(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    close(fds[0]);
    first_call_figure const mine = first_calls_here(n);
    ssize_t const w = write(fds[1], &mine, sizeof mine);
    _exit(w == ssize_t(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  first_call_figure got;
  bool const read_all = pid > 0 && read(fds[0], &got, sizeof got) == ssize_t(sizeof got);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : f;
}

//===------------------------------------------------------------------------------------------===//
// The summary
//===------------------------------------------------------------------------------------------===//

struct figure {
  double median_ns = -1;
  double min_ns = -1;
  bool failed = false;
};

// Shows what the console reporter shows, and keeps the aggregates for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      std::string name = run.run_name.function_name;
      if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
      figure& f = m_figures[name];
      if (run.error_occurred) f.failed = true;
      if (run.run_type != Run::RT_Aggregate) {
        // A single repetition gives no aggregates: its own time stands for both.
        if (run.repetitions <= 1) f.median_ns = f.min_ns = run.GetAdjustedRealTime();
        continue;
      }
      if (run.aggregate_name == "median")
        f.median_ns = run.GetAdjustedRealTime();
      else if (run.aggregate_name == "min")
        f.min_ns = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, figure> const& figures() const { return m_figures; }

 private:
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

class summary {
 public:
  summary(std::vector<path> const& paths, std::map<std::string, figure> const& figs,
          first_call_figure const& first)
      : m_paths(paths), m_figs(figs), m_first(first) {}

  // Prints everything, and the README's tables too when asked; returns whether every exact check
  // passed.
  bool print(bool markdown) {
    table();
    scaling();
    goals();
    checks();
    if (markdown) readme_tables();
    return m_exact_ok;
  }

 private:
  figure const* fig(std::string const& key) const {
    auto it = m_figs.find(key);
    return it == m_figs.end() || it->second.median_ns <= 0 ? nullptr : &it->second;
  }
  path const* find(std::string const& key) const {
    for (path const& p : m_paths)
      if (p.name == key) return &p;
    return nullptr;
  }

  void table() const {
    std::printf("\n==== quarv execute() cost: %d CPUs usable, %s ====\n", usable_cpus(),
                cpu_model().c_str());
    std::printf("%-44s %11s %11s %8s %7s %6s\n", "per call", "median ns", "min ns", "syscalls",
                "allocs", "frees");
    for (path const& p : m_paths) {
      if (p.threads != 0) continue;
      figure const* f = fig(p.name);
      if (f == nullptr) continue;
      std::printf("%-44s %11.1f %11.1f", p.label.c_str(), f->median_ns, f->min_ns);
      if (p.syscalls.ok)
        std::printf(" %8g", p.syscalls.per_call());
      else
        std::printf(" %8s", "-");
      if (p.heap.allocations >= 0)
        std::printf(" %7g %6g", p.heap.allocations, p.heap.frees);
      else
        std::printf(" %7s %6s", "-", "-");
      std::printf("%s\n", f->failed ? "  (FAILED RUN)" : "");
    }
    std::printf("\nsystem calls per call, counted in a traced child:\n");
    for (path const& p : m_paths)
      if (p.threads == 0 && fig(p.name))
        std::printf("  %-46s %s\n", p.label.c_str(), p.syscalls.describe().c_str());
  }

  void scaling() const {
    std::printf("\n%-8s %18s %18s %18s   aggregate calls/s (median)\n", "threads", "execute",
                "in a scope", "floor");
    for (int n : thread_counts()) {
      std::string const t = "/threads:" + std::to_string(n);
      std::printf("%-8d", n);
      for (char const* family : {"scaling_execute", "scaling_scope", "scaling_floor"}) {
        figure const* f = fig(family + t);
        if (f)
          std::printf(" %18.0f", 1e9 / f->median_ns);
        else
          std::printf(" %18s", "-");
      }
      std::printf("\n");
    }
    if (m_first.ok)
      std::printf(
          "\nfirst trapped call on each of %d fresh threads: +%.1f KiB of address space "
          "and %g allocations per thread\n",
          m_first.threads, m_first.bytes_per_thread / 1024, m_first.allocations_per_thread);
  }

  // A time goal: printed, never failed, since times drift with the machine.
  void goal(char const* what, double value, char const* unit, char const* goal_text, bool met,
            char const* note = "") {
    char buf[32];
    std::snprintf(buf, sizeof buf, value < 10 ? "%.3f%s" : "%.0f%s", value, unit);
    std::printf("%-46s %12s   %-18s %-7s%s\n", what, buf, goal_text, met ? "PASS" : "MISSED", note);
    m_goals.push_back({what, buf, goal_text, met ? "PASS" : "MISSED", note});
  }
  void information(char const* what, double r) {
    if (r <= 0) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fx", r);
    std::printf("%-46s %12s   (information)\n", what, buf);
    m_goals.push_back({what, buf, "-", "information", ""});
  }
  void not_judged(char const* what, char const* goal_text, char const* why) {
    std::printf("%-46s %12s   %-18s %-7s%s\n", what, "-", goal_text, "-", why);
    m_goals.push_back({what, "-", goal_text, "not judged", why});
  }
  double ratio(char const* a, char const* b) const {
    figure const* x = fig(a);
    figure const* y = fig(b);
    return x && y ? x->median_ns / y->median_ns : -1;
  }

  void goals() {
    std::printf("\ngoals (judged, never failed: times drift with the machine)\n");
    double r = ratio("execute_success", "success_floor");
    if (r > 0) goal("trapped success / its floor", r, "x", "<= 1.15x", r <= 1.15);
    // The fault goals compare like with like: the floor and LLVM capture no backtrace, and the
    // capture has a goal of its own.
    r = ratio("execute_fault_nocapture", "fault_floor");
    if (r > 0) goal("trapped fault, capture off / its floor", r, "x", "<= 1.25x", r <= 1.25);

    int const top = usable_cpus();  // the goals are set for one thread per CPU
    std::string const t = "/threads:" + std::to_string(top);
    std::string const what = std::to_string(top) + "-thread success / floor, aggregate";
    r = ratio(("scaling_floor" + t).c_str(), ("scaling_execute" + t).c_str());
    if (r > 0) goal(what.c_str(), r, "x", ">= 0.9x", r >= 0.9);
    if (m_first.ok) {
      double const kib = m_first.bytes_per_thread / 1024;
      goal("first trapped call, address space per thread", kib, " KiB", "<= 100 KiB", kib <= 100);
    }

    if (figure const* s = fig("scope_success"))
      goal("in a scope: trapped success", s->median_ns, " ns", "<= 300 ns", s->median_ns <= 300);
    r = ratio("scope_fault_nocapture", "llvm_fault");
    if (r > 0)
      goal("in a scope: fault, capture off / LLVM's", r, "x", "<= 1.3x", r <= 1.3);
    else
      not_judged("in a scope: fault, capture off / LLVM's", "<= 1.3x", "  (LLVM not built in)");
    std::string const scope_what = "in a scope: " + std::to_string(top) + " threads / 1, aggregate";
    r = ratio("scaling_scope/threads:1", ("scaling_scope" + t).c_str());
    if (r > 0 && top >= 15)
      goal(scope_what.c_str(), r, "x", ">= 8x", r >= 8);
    else if (r > 0)
      not_judged(scope_what.c_str(), ">= 8x at 15", "  (fewer than 15 CPUs)");

    r = ratio("execute_fault", "execute_fault_nocapture");
    if (r > 0) goal("trapped fault, capture on / off", r, "x", "<= 1.5x", r <= 1.5);

    information("trapped fault, capture on / its floor", ratio("execute_fault", "fault_floor"));
    information("in a scope: fault, capture on / LLVM's", ratio("scope_fault", "llvm_fault"));
    information("in a scope: fault, capture on / off",
                ratio("scope_fault", "scope_fault_nocapture"));
    information("fork / trapped fault (grows with the parent)", ratio("fork", "execute_fault"));
  }

  // An exact check: decides the exit status.
  void check(std::string const& what, bool ok, std::string const& detail) {
    m_exact_ok = m_exact_ok && ok;
    std::printf("%-46s %-42s %s\n", what.c_str(), detail.c_str(), ok ? "PASS" : "FAIL");
  }

  void checks() {
    std::printf("\nexact checks (these decide the exit status):\n");
    // Allocations per call. The fault and the reported exception throw the report, and throwing
    // allocates the exception object; a reported std::runtime_error is thrown twice.
    struct heap_goal {
      char const* key;
      char const* what;
      double allocations;
    };
    heap_goal const heap[] = {
        {"callback_build", "building a callback allocates", 2},
        {"execute_success", "a trapped success allocates", 0},
        {"execute_limit", "a success with a time limit allocates", 0},
        {"execute_fault", "a trapped fault allocates (1 exception)", 1},
        {"execute_throw", "a reported exception allocates (2 throws)", 2},
        {"scope_success", "in a scope, a trapped success allocates", 0},
        {"scope_fault", "in a scope, a trapped fault allocates", 1},
        {"nesting/depth:8", "8 nested successes allocate", 0},
    };
    char buf[128];
    for (heap_goal const& h : heap) {
      path const* p = find(h.key);
      if (p == nullptr || p->heap.allocations < 0) continue;
      std::snprintf(buf, sizeof buf, "%g allocs, %g frees (goal %g each)", p->heap.allocations,
                    p->heap.frees, h.allocations);
      check(h.what, p->heap.allocations == h.allocations && p->heap.frees == h.allocations, buf);
    }
    if (m_first.ok) {
      std::snprintf(buf, sizeof buf, "%g allocs per thread (goal %d)",
                    m_first.allocations_per_thread, first_call_allocations);
      check("a thread's first trapped call allocates",
            m_first.allocations_per_thread == first_call_allocations, buf);
    } else {
      check("a thread's first trapped call", false, "the measurement went wrong");
    }

    // Each floor makes exactly the system calls of the path it stands for.
    struct same_calls {
      char const* path;
      char const* floor;
      char const* what;
    };
    same_calls const pairs[] = {
        {"execute_success", "success_floor", "system calls: trapped success = floor"},
        {"execute_limit", "limit_floor", "system calls: with a time limit = floor"},
        {"execute_fault_nocapture", "fault_floor", "system calls: fault, capture off = floor"},
        {"scope_success", "scope_success_floor", "system calls: success in a scope = floor"},
        {"scope_fault_nocapture", "scope_fault_floor", "system calls: in a scope, fault = floor"},
    };
    for (same_calls const& s : pairs) {
      path const* a = find(s.path);
      path const* b = find(s.floor);
      if (a == nullptr || b == nullptr) continue;
      if (!a->syscalls.ok || !b->syscalls.ok) {
        // Tracing can be refused (a container without ptrace): say so, do not fail for it.
        std::printf("%-46s not counted: %s\n", s.what,
                    (a->syscalls.ok ? b->syscalls.error : a->syscalls.error).c_str());
        continue;
      }
      std::snprintf(buf, sizeof buf, "%g and %g per call", a->syscalls.per_call(),
                    b->syscalls.per_call());
      check(s.what, a->syscalls.same_calls(b->syscalls), buf);
    }

    for (auto const& kv : m_figs)
      if (kv.second.failed) check("benchmark " + kv.first, false, "a call went wrong");
    for (path const& p : m_paths)
      if (p.threads == 0 && p.heap.allocations < 0)
        check("census of " + p.name, false, "a call went wrong");
  }

  // Allocations a thread's first trapped call may make: none. A thread's first allocation makes the
  // C library give it an arena of its own, which reserves tens of MiB of address space per thread.
  static constexpr int first_call_allocations = 0;

  void readme_tables() const {
    struct utsname u;
    uname(&u);
    std::printf("\n---- for the README ----\n\nMachine: %d CPUs usable, %s, Linux %s.\n\n",
                usable_cpus(), cpu_model().c_str(), u.release);
    std::printf("| per call | median ns | system calls | allocations |\n|---|---:|---:|---:|\n");
    for (path const& p : m_paths) {
      figure const* f = fig(p.name);
      if (p.threads != 0 || f == nullptr) continue;
      std::string label = p.label;
      label.erase(0, label.find_first_not_of(' '));
      if (label != p.label) label = "&nbsp;&nbsp;" + label;
      std::printf(f->median_ns < 10 ? "| %s | %.1f | " : "| %s | %.0f | ", label.c_str(),
                  f->median_ns);
      if (p.syscalls.ok)
        std::printf("%g | ", p.syscalls.per_call());
      else
        std::printf("- | ");
      if (p.heap.allocations >= 0)
        std::printf("%g |\n", p.heap.allocations);
      else
        std::printf("- |\n");
    }
    std::printf(
        "\n| threads | execute, calls/s | in a scope, calls/s | floor, calls/s |\n"
        "|---:|---:|---:|---:|\n");
    for (int n : thread_counts()) {
      std::string const t = "/threads:" + std::to_string(n);
      std::printf("| %d |", n);
      for (char const* family : {"scaling_execute", "scaling_scope", "scaling_floor"}) {
        figure const* f = fig(family + t);
        if (f)
          std::printf(" %.0f |", 1e9 / f->median_ns);
        else
          std::printf(" - |");
      }
      std::printf("\n");
    }
    std::printf("\n| goal | measured | target | |\n|---|---:|---|---|\n");
    for (goal_line const& g : m_goals) {
      std::string::size_type const from = g.note.find_first_not_of(' ');
      std::string const note = from == std::string::npos ? "" : " " + g.note.substr(from);
      std::printf("| %s | %s | %s | %s%s |\n", g.what.c_str(), g.value.c_str(), g.goal.c_str(),
                  g.verdict.c_str(), note.c_str());
    }
  }

  struct goal_line {
    std::string what, value, goal, verdict, note;
  };

  std::vector<path> const& m_paths;
  std::map<std::string, figure> const& m_figs;
  first_call_figure const& m_first;
  std::vector<goal_line> m_goals;
  bool m_exact_ok = true;
};

double minimum(std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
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
    b->UseRealTime()->Unit(benchmark::kNanosecond)->ComputeStatistics("min", &minimum);
    b->Setup(p.enter)->Teardown(p.leave);
    if (p.threads != 0) b->Threads(p.threads);
  }

  // Counted before the timing, while this is still the only thread.
  take_census(paths);
  first_call_figure const first = measure_first_calls(500);

  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  bool const ok = summary(paths, reporter.figures(), first).print(markdown);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
