// SPDX-License-Identifier: MIT
// Heap traffic of the calling thread, counted by replacing malloc and its relatives in the
// benchmark program: every allocation counts, operator new's and the C++ runtime's own included.
#ifndef QUARV_BENCH_HEAP_COUNT_HPP
#define QUARV_BENCH_HEAP_COUNT_HPP

namespace quarv_bench {

struct heap_counts {
  long allocations;  // malloc, calloc, the aligned ones, and realloc of a null pointer
  long frees;        // free of a non-null pointer, and realloc to size 0
};

// What this thread has allocated and freed since it started. A realloc that moves counts as one
// of each.
heap_counts this_thread_heap();

}  // namespace quarv_bench

#endif  // QUARV_BENCH_HEAP_COUNT_HPP
