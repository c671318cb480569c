// SPDX-License-Identifier: MIT
#include "paths.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>

#include "bodies.hpp"
#include "faults.hpp"
#include "floor.hpp"
#include "threads.hpp"
#if QUARV_BENCH_LLVM
#include "llvm_crash_recovery.hpp"
#endif

int quarv_bench::succeeding_body() {
  int x = 42;
  benchmark::DoNotOptimize(x);
  return x;
}

namespace quarv_bench {

using quarv::execution_exception;
using quarv::execution_monitor;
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

bool trapped_fault() {
  try {
    execution_monitor().execute(g_faults, true, 0);
    return false;
  } catch (execution_exception const& ex) {
    return ex.code() == execution_exception::system_fatal_error;
  }
}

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

}  // namespace

bool trapped_success() { return execution_monitor().execute(g_succeeds, true, 0) == 42; }

// What a path runs in, entered before its benchmark runs and left after.
namespace {

execution_monitor::runner_scope* g_runner_scope = nullptr;
floor_scope* g_floor_scope = nullptr;

}  // namespace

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

namespace {

template <context C>
void enter_for_run(benchmark::State const&) {
  enter(C);
}
template <context C>
void leave_after_run(benchmark::State const&) {
  leave(C);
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

}  // namespace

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

}  // namespace quarv_bench
