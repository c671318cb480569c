// SPDX-License-Identifier: MIT
#include "paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

#include "bodies.hpp"
#include "faults.hpp"
#include "floor.hpp"
#include "signal_state.hpp"
#include "threads.hpp"
#if QUARV_BENCH_LLVM
#include "llvm_crash_recovery.hpp"
#endif

extern char** environ;

int quarv_bench::succeeding_body() {
  int x = 42;
  benchmark::DoNotOptimize(x);
  return x;
}

namespace quarv_bench {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv::execution_outcome;
using quarv::unit_test::callback0;

namespace {

// The bodies, each behind a callback built once.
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

// Ten frames of the program's own between the body and the failure, called through a pointer as a
// function of another file is, so that each call has an entry in its caller's table; with guards,
// each frame has a destructor for the end of the call to run.
int (*volatile g_last)() = quarv_test::write_through_null;
int g_released = 0;
struct guard {
  ~guard() { benchmark::DoNotOptimize(++g_released); }
};
template <bool Guarded>
int down(int n);
template <bool Guarded>
int (*volatile g_down)(int) = down<Guarded>;
template <bool Guarded>
__attribute__((noinline)) int down(int n) {
  if (n == 0) return g_last();
  if (Guarded) {
    guard g;
    return g_down<Guarded>(n - 1) + 1;
  }
  return g_down<Guarded>(n - 1) + 1;
}
int spin() {
  for (;;) benchmark::ClobberMemory();
}
template <bool Guarded>
struct ten_frames {
  int operator()() const { return g_down<Guarded>(10); }
};

callback0<int> const g_succeeds = succeeds();
callback0<int> const g_faults = faults();
callback0<int> const g_throws = throws();
callback0<int> const g_deep_fault = ten_frames<false>();
callback0<int> const g_unwound_fault = ten_frames<true>();

bool direct_call() { return g_succeeds() == 42; }
bool untrapped_success() { return execution_monitor().execute(g_succeeds, false, 0) == 42; }
bool limited_success() { return execution_monitor().execute(g_succeeds, true, 60) == 42; }

// A fault ten frames down, without destructors (the plain jump ends the call) and with one in each
// frame (the unwind runs all ten).
template <callback0<int> const& Body>
bool deep_fault() {
  g_last = quarv_test::write_through_null;
  try {
    execution_monitor().execute(Body, true, 0);
    return false;
  } catch (execution_exception const& ex) {
    return ex.code() == execution_exception::system_fatal_error;
  }
}

// A limit of 20 us that expires ten frames down, in a loop of the program's own.
template <callback0<int> const& Body>
bool deep_limit() {
  g_last = spin;
  try {
    execution_monitor().execute(Body, true, std::chrono::microseconds(20));
    return false;
  } catch (execution_exception const& ex) {
    return ex.code() == execution_exception::timeout_error;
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

// The same calls handed back instead of thrown.
bool tried_success() {
  execution_outcome const o = execution_monitor().try_execute(g_succeeds, true, 0);
  return !o.failed && o.result == 42;
}
bool tried_fault() {
  execution_outcome const o = execution_monitor().try_execute(g_faults, true, 0);
  return o.failed && o.report.code() == execution_exception::system_fatal_error;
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

// The alternative to a trap: the test case in a child process. fork's cost grows with the size of
// the parent (its page tables are copied, then released at the child's exit), and this program maps
// libLLVM and a benchmark library; so a small program of its own (fork_helper.cpp) forks, times
// each fork + callback + _exit + waitpid itself, and hands the time back over a pipe.
struct fork_helper {
  pid_t pid = -1;
  int to = -1;    // a byte asks for one round
  int from = -1;  // a round's result comes back
};
fork_helper g_helper;
// What the last call that timed itself measured: the time the loop is given for it.
long long g_self_timed_ns = 0;

bool start_fork_helper() {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  static char helper[] = QUARV_BENCH_FORK_HELPER;
  char* argv[] = {helper, nullptr};
  int const r = posix_spawn(&g_helper.pid, helper, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  g_helper.to = in[1];
  g_helper.from = out[0];
  if (r != 0) g_helper.pid = -1;
  return r == 0;
}

void stop_fork_helper() {
  if (g_helper.to >= 0) close(g_helper.to);  // end of input: the helper exits
  if (g_helper.from >= 0) close(g_helper.from);
  if (g_helper.pid > 0) {
    int status = 0;
    waitpid(g_helper.pid, &status, 0);
  }
  g_helper = fork_helper();
}

bool fork_call() {
  if (g_helper.pid <= 0) return false;
  char const ask = 1;
  if (write(g_helper.to, &ask, 1) != 1) return false;
  long long reply[2];  // nanoseconds, and whether the child exited with 0
  char* p = reinterpret_cast<char*>(reply);
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t const n = read(g_helper.from, p + got, sizeof reply - got);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  g_self_timed_ns = reply[0];
  return reply[1] == 1;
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

}  // namespace

bool trapped_success() { return execution_monitor().execute(g_succeeds, true, 0) == 42; }

bool trapped_fault() {
  try {
    execution_monitor().execute(g_faults, true, 0);
    return false;
  } catch (execution_exception const& ex) {
    return ex.code() == execution_exception::system_fatal_error;
  }
}

// What a path runs in, entered before its benchmark runs and left after.
namespace {

execution_monitor::runner_scope* g_runner_scope = nullptr;
floor_scope* g_floor_scope = nullptr;

// Another thread whose call stays live, waiting, until the context is left.
std::mutex g_live_mutex;
std::condition_variable g_live_changed;
bool g_live_started = false;
bool g_live_released = false;
std::thread* g_live_thread = nullptr;

void wait_for_release() {
  std::unique_lock<std::mutex> lock(g_live_mutex);
  g_live_started = true;
  g_live_changed.notify_all();
  g_live_changed.wait(lock, [] { return g_live_released; });
}
struct waits {
  int operator()() const {
    wait_for_release();
    return 42;
  }
};
callback0<int> const g_waits = waits();
void live_monitor_call() { execution_monitor().execute(g_waits, true, 0); }
void live_floor_call() { floor_success(per_call_plan, &wait_for_release); }

void start_live_call(void (*call)()) {
  {
    std::lock_guard<std::mutex> const lock(g_live_mutex);
    g_live_started = false;
    g_live_released = false;
  }
  g_live_thread = new std::thread(call);
  std::unique_lock<std::mutex> lock(g_live_mutex);
  g_live_changed.wait(lock, [] { return g_live_started; });
}

void end_live_call() {
  {
    std::lock_guard<std::mutex> const lock(g_live_mutex);
    g_live_released = true;
  }
  g_live_changed.notify_all();
  g_live_thread->join();
  delete g_live_thread;
  g_live_thread = nullptr;
}

}  // namespace

void enter(context c) {
  switch (c) {
    case context::none: break;
    case context::runner_scope: g_runner_scope = new execution_monitor::runner_scope; break;
    case context::floor: break;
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
    case context::live_elsewhere: start_live_call(&live_monitor_call); break;
    case context::floor_live_elsewhere: start_live_call(&live_floor_call); break;
    case context::fork_helper: start_fork_helper(); break;
  }
}

void leave(context c) {
  switch (c) {
    case context::none: break;
    case context::runner_scope:
      delete g_runner_scope;
      g_runner_scope = nullptr;
      break;
    case context::floor: floor_leave_thread(); break;
    case context::floor_scope:
      delete g_floor_scope;
      g_floor_scope = nullptr;
      floor_leave_thread();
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
    case context::live_elsewhere: end_live_call(); break;
    case context::floor_live_elsewhere:
      end_live_call();
      floor_leave_thread();
      break;
    case context::fork_helper: stop_fork_helper(); break;
  }
}

char const* context_name(context c) {
  switch (c) {
    case context::none: break;
    case context::runner_scope: return "a runner scope";
    case context::floor: return "the floor";
    case context::floor_scope: return "the floor's scope";
    case context::llvm: return "LLVM";
    case context::no_capture: return "capture off";
    case context::runner_scope_no_capture: return "a scope, capture off";
    case context::live_elsewhere: return "a call live elsewhere";
    case context::floor_live_elsewhere: return "a floor call live elsewhere";
    case context::fork_helper: return "the fork helper";
  }
  return "nothing";
}

namespace {

// The state before the context was entered; one context at a time.
signal_state g_state_before;
state_record g_state_record;

}  // namespace

void enter_checked(context c) {
  g_state_before = current_signal_state();
  enter(c);
}

void leave_checked(context c, std::string const& who) {
  leave(c);
  ++g_state_record.checked;
  std::string const changed = differences(g_state_before, current_signal_state());
  if (!changed.empty()) g_state_record.changed.push_back(who + ": " + changed);
}

state_record const& state_checks() { return g_state_record; }

namespace {

template <context C>
void enter_for_run(benchmark::State const&) {
  enter_checked(C);
}
template <context C>
void leave_after_run(benchmark::State const& state) {
  std::string who = std::string("a timed run in ") + context_name(C);
  if (state.threads() > 1) who += " on " + std::to_string(state.threads()) + " threads";
  leave_checked(C, who);
}

// The table: each path timed in a loop of its own one call.
template <bool (*Once)()>
void timed(benchmark::State& state) {
  for (auto _ : state) {
    if (!Once()) {
      state.SkipWithError("a call did not do what it should");
      break;
    }
  }
}

// The same, each call given the time it measured itself.
template <bool (*Once)()>
void self_timed(benchmark::State& state) {
  for (auto _ : state) {
    if (!Once()) {
      state.SkipWithError("a call did not do what it should");
      break;
    }
    state.SetIterationTime(double(g_self_timed_ns) * 1e-9);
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
  p.traced = true;
  p.manual_time = false;
  p.once = Once;
  p.bench = &timed<Once>;
  p.enter = &enter_for_run<C>;
  p.leave = &leave_after_run<C>;
  return p;
}

// A path timed by what each call measured itself, whose system calls are another process's.
template <context C, bool (*Once)()>
path make_self_timed(std::string name, std::string label) {
  path p = make<C, Once>(std::move(name), std::move(label));
  p.traced = false;
  p.manual_time = true;
  p.bench = &self_timed<Once>;
  return p;
}

}  // namespace

std::vector<path> all_paths() {
  using C = context;
  std::vector<path> p;
  p.push_back(make<C::none, direct_call>("direct_call", "the callback called directly"));
  p.push_back(make<C::none, trapped_success>("execute_success", "execute, success"));
  p.push_back(make<C::floor, success_floor>("success_floor", "  floor: the same system calls"));
  p.push_back(
      make<C::none, untrapped_success>("execute_untrapped", "execute, success, trapping off"));
  p.push_back(make<C::none, limited_success>("execute_limit", "execute, success, time limit"));
  p.push_back(make<C::floor, limited_floor>("limit_floor", "  floor: the same system calls"));
  p.push_back(make<C::live_elsewhere, trapped_success>(
      "execute_while_live", "execute while another thread's call is live"));
  p.push_back(make<C::floor_live_elsewhere, success_floor>("while_live_floor",
                                                           "  floor: the same (counted in, out)"));
  p.push_back(make<C::none, trapped_fault>("execute_fault", "execute, null write"));
  p.push_back(
      make<C::no_capture, trapped_fault>("execute_fault_nocapture", "  the same, capture off"));
  p.push_back(make<C::floor, fault_floor>("fault_floor", "  floor: the same + fault + jump"));
  p.push_back(make<C::none, deep_fault<g_deep_fault>>("fault_10_frames",
                                                      "null write 10 frames down: jumped"));
  p.push_back(make<C::none, deep_fault<g_unwound_fault>>(
      "fault_10_frames_unwound", "  the same, a destructor in each: unwound"));
  p.push_back(make<C::none, deep_limit<g_deep_fault>>("limit_10_frames",
                                                      "20 us limit 10 frames down: jumped"));
  p.push_back(make<C::none, deep_limit<g_unwound_fault>>(
      "limit_10_frames_unwound", "  the same, a destructor in each: unwound"));
  p.push_back(make<C::none, one_throw>("one_throw", "one C++ throw and catch"));
  p.push_back(make<C::none, reported_exception>("execute_throw", "execute, std::runtime_error"));
  p.push_back(make<C::none, tried_success>("try_success", "try_execute, success"));
  p.push_back(make<C::none, tried_fault>("try_fault", "try_execute, null write"));
  p.push_back(make<C::no_capture, tried_fault>("try_fault_nocapture", "  the same, capture off"));
  p.push_back(
      make<C::runner_scope, trapped_success>("scope_success", "in a runner scope: success"));
  p.push_back(make<C::floor_scope, scope_success_floor>("scope_success_floor",
                                                        "  floor: the same (a jump point)"));
  p.push_back(make<C::runner_scope, trapped_fault>("scope_fault", "in a runner scope: null write"));
  p.push_back(make<C::runner_scope_no_capture, trapped_fault>("scope_fault_nocapture",
                                                              "  the same, capture off"));
  p.push_back(make<C::floor_scope, scope_fault_floor>("scope_fault_floor",
                                                      "  floor: the same + fault + jump"));
  p.push_back(make<C::runner_scope, tried_success>("scope_try_success",
                                                   "in a runner scope: try_execute, success"));
  p.push_back(make<C::runner_scope, tried_fault>("scope_try_fault",
                                                 "in a runner scope: try_execute, null write"));
  p.push_back(make<C::runner_scope_no_capture, tried_fault>("scope_try_fault_nocapture",
                                                            "  the same, capture off"));
#if QUARV_BENCH_LLVM
  p.push_back(make<C::llvm, llvm_success>("llvm_success", "LLVM CrashRecoveryContext: success"));
  p.push_back(make<C::llvm, llvm_fault>("llvm_fault", "LLVM CrashRecoveryContext: null write"));
#endif
  p.push_back(make_self_timed<C::fork_helper, fork_call>(
      "fork", "a small program's fork + _exit + waitpid"));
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
    p.push_back(make<C::floor, success_floor>("scaling_floor", "floor", n));
  }
  return p;
}

}  // namespace quarv_bench
