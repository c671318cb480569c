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
// the handler, and whatever the C library makes for a thread that first allocates) and heap
// allocations. Many threads at once, parked while the process is measured before and after.
struct first_call_figure {
  int threads = 0;
  double bytes_per_thread = -1;
  double allocations_per_thread = -1;
  bool ok = false;
};

// The first trapped call on each of n fresh threads at once.
first_call_figure measure_first_calls(int n);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_THREADS_HPP
