// SPDX-License-Identifier: MIT
// The per-call paths: one call each, true when it did what it should; the context each runs in;
// and the table of them all, in the order the summary shows them.
#ifndef QUARV_BENCH_PATHS_HPP
#define QUARV_BENCH_PATHS_HPP

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "syscall_census.hpp"

namespace quarv_bench {

// What a path runs in: nothing; a runner scope; the floor (whose own stack comes off the thread
// after it); the floor's scope; LLVM enabled; no capture; a scope without capture; a call live on
// another thread all along (the monitor's, or the floor's); the small program that forks.
enum class context {
  none,
  runner_scope,
  floor,
  floor_scope,
  llvm,
  no_capture,
  runner_scope_no_capture,
  live_elsewhere,
  floor_live_elsewhere,
  fork_helper
};

void enter(context c);
void leave(context c);
char const* context_name(context c);

struct heap_figure {
  double allocations = -1;  // per call; negative when not counted
  double frees = -1;
};

struct path {
  std::string name;   // the benchmark's name, and the key of its figures
  std::string base;   // the name it is registered under (without the thread count)
  std::string label;  // the row in the summary
  context ctx;
  int threads;       // 0: on the main thread, and counted; otherwise that many threads, timed only
  bool traced;       // its system calls are this process's, and counted in a traced child
  bool manual_time;  // timed by what once() measured itself, not by the loop's real time
  bool (*once)();
  void (*bench)(benchmark::State&);
  void (*enter)(benchmark::State const&);
  void (*leave)(benchmark::State const&);
  heap_figure heap;         // filled by the census
  syscall_census syscalls;  // likewise
};

// execute() on the succeeding body, trapping on and no time limit; and on a null write.
bool trapped_success();
bool trapped_fault();

// Every entry into a context and leave from it, a timed run's or the census's, checked: the six
// actions and the thread's mask must be as they were before it.
struct state_record {
  int checked = 0;
  std::vector<std::string> changed;  // "who: what differed"
};
void enter_checked(context c);
void leave_checked(context c, std::string const& who);
state_record const& state_checks();

// Every path, in the summary's order; the thread counts of thread_counts() for the scaling rows.
std::vector<path> all_paths();

}  // namespace quarv_bench

#endif  // QUARV_BENCH_PATHS_HPP
