// SPDX-License-Identifier: MIT
#include "census.hpp"

#include "heap_count.hpp"
#include "syscall_census.hpp"

namespace quarv_bench {
namespace {

// A multiple of every batch size up to 6: the monitor sets report storage aside a few at a time,
// so a fault's allocation is one per call only on average, and exactly so over such a count.
int const census_calls = 60;
// A multiple of three: a fault takes one stored report and the store is filled again (its system
// calls made) once every three faults, so any nine faults in a row make three fills.
int const traced_calls = 9;

// The heap traffic of one call on this thread, after two calls to warm up.
heap_figure count_heap(path const& p) {
  enter_checked(p.ctx);
  bool ok = p.once() && p.once();
  heap_counts const before = this_thread_heap();
  for (int i = 0; i < census_calls; ++i) ok = p.once() && ok;
  heap_counts const after = this_thread_heap();
  leave_checked(p.ctx, p.name);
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

}  // namespace

void take_census(std::vector<path>& paths) {
  for (path& p : paths) {
    if (p.threads != 0) continue;
    p.heap = count_heap(p);
    if (!p.traced) {
      p.syscalls.error = "made by another process";
      continue;
    }
    g_traced = &p;
    traced_call const what = {&enter_traced, &once_traced};
    p.syscalls = count_syscalls(what, traced_calls);
  }
}

}  // namespace quarv_bench
