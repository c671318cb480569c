// SPDX-License-Identifier: MIT
// The monitored bodies every benchmark shares, so that each path runs the same code.
#ifndef QUARV_BENCH_BODIES_HPP
#define QUARV_BENCH_BODIES_HPP

namespace quarv_bench {

// A test case's body that succeeds and returns 42; not inlined, so that every path pays a call.
int succeeding_body();

}  // namespace quarv_bench

#endif  // QUARV_BENCH_BODIES_HPP
