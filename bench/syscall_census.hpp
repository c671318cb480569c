// SPDX-License-Identifier: MIT
// How many system calls of each kind one call of a path makes, counted exactly by tracing a child
// process with ptrace: no seccomp filter, no external tool, and the same binary as the benchmarks.
#ifndef QUARV_BENCH_SYSCALL_CENSUS_HPP
#define QUARV_BENCH_SYSCALL_CENSUS_HPP

#include <string>
#include <utility>
#include <vector>

namespace quarv_bench {

// What to run in the traced child: enter (if set) once, two calls to warm up, then the counted
// ones.
struct traced_call {
  void (*enter)();  // sets up the path's context (a scope, for example), or null
  bool (*once)();   // one call; false when it went wrong
};

struct syscall_census {
  bool ok = false;
  std::string error;                          // why the census could not be made
  int calls = 0;                              // the calls counted
  std::vector<std::pair<long, long>> counts;  // system call number, count over all calls
  long signals = 0;                           // signals delivered during the counted calls

  double per_call() const;                             // system calls per call
  std::string describe() const;                        // "rt_sigaction 10, sigaltstack 2, ..."
  bool same_calls(syscall_census const& other) const;  // the same calls and signals per call
  void add(long nr, double per_call);                  // counts per_call more of nr per call
  static std::string name_of(long nr);                 // "rt_sigprocmask", or "syscall#N"
};

syscall_census count_syscalls(traced_call const& what, int calls);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_SYSCALL_CENSUS_HPP
