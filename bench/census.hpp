// SPDX-License-Identifier: MIT
// The census: every single-thread path counted exactly, outside the timed loops: its heap traffic
// per call in this process (heap_count.hpp) and its system calls per call in a traced child
// (syscall_census.hpp), against which the floors (floor.hpp) are checked.
#ifndef QUARV_BENCH_CENSUS_HPP
#define QUARV_BENCH_CENSUS_HPP

#include <vector>

#include "paths.hpp"

namespace quarv_bench {

// Fills in the heap and system-call figures of every path on the main thread. Run while this is
// still the only thread.
void take_census(std::vector<path>& paths);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_CENSUS_HPP
