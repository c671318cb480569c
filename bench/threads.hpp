// SPDX-License-Identifier: MIT
// Threads: how many the scaling rows run on, and what a thread's first trapped call adds to the
// process.
#ifndef QUARV_BENCH_THREADS_HPP
#define QUARV_BENCH_THREADS_HPP

#include <vector>

namespace quarv_bench {

// The CPUs this process may run on: fewer than are online under taskset or a container's limit.
int usable_cpus();

// 1, 2, 4, 8 and the usable CPU count, in order and without repeats.
std::vector<int> thread_counts();

// What a thread's first trapped call adds to the process: address space (the monitor's stack for
// the handler, and whatever the C library makes for a thread that first allocates or frees), the
// part of it made resident, and heap allocations. Many threads at once, parked while the process
// is measured before and after, in a fresh process of this program whose main thread has made one
// such call first: what is left is each thread's own, not the process's one-time preparation,
// which is measured apart.
enum class first_call { succeeds, faults };

struct first_call_figure {
  int threads = 0;
  double bytes_per_thread = -1;
  double resident_per_thread = -1;
  double allocations_per_thread = -1;
  double process_bytes = -1;  // the main thread's call before them: the process's first
  bool ok = false;
};

struct first_call_figures {
  first_call_figure succeeds;
  first_call_figure faults;
};

// The first trapped call on each of n fresh threads at once, in a fresh process.
first_call_figure measure_first_calls(first_call kind, int n);

// The threads to measure a first call that faults on: a thread's first free makes the C library
// give it an arena, until it has made eight per CPU; fewer threads than that, so that each thread
// shows what it costs.
int faulting_first_call_threads();

// The fresh process's side: when argv asks for a measurement, makes it, writes it to standard
// output and returns true; the program then exits.
bool first_calls_requested(int argc, char** argv);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_THREADS_HPP
