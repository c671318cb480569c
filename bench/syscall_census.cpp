// SPDX-License-Identifier: MIT
// The child marks the counted stretch with two getppid calls, which nothing on the measured paths
// makes; the parent counts the system-call entries between them and passes every signal on.
#include "syscall_census.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

// Returns null for a number the table lacks, and callers then print the number itself. SYS_alarm
// is guarded because not every architecture has that call.
char const* syscall_name(long nr) {
  struct named {
    long nr;
    char const* name;
  };
  static named const names[] = {
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"},
      {SYS_sigaltstack, "sigaltstack"},
      {SYS_timer_settime, "timer_settime"},
      {SYS_timer_create, "timer_create"},
      {SYS_setitimer, "setitimer"},
      {SYS_rt_sigreturn, "rt_sigreturn"},
      {SYS_tgkill, "tgkill"},
      {SYS_gettid, "gettid"},
      {SYS_getpid, "getpid"},
      {SYS_futex, "futex"},
      {SYS_mmap, "mmap"},
      {SYS_munmap, "munmap"},
      {SYS_mprotect, "mprotect"},
      {SYS_brk, "brk"},
      {SYS_write, "write"},
      {SYS_clone, "clone"},
      {SYS_clone3, "clone3"},
      {SYS_wait4, "wait4"},
      {SYS_exit_group, "exit_group"},
#ifdef SYS_alarm
      {SYS_alarm, "alarm"},
#endif
  };
  for (named const& n : names)
    if (n.nr == nr) return n.name;
  return nullptr;
}

// Each way out is _exit, so the forked copy runs no exit handlers and flushes no stdio buffers.
// The status tells the parent what happened: 3 when tracing was refused, 1 when a call returned
// false, 0 when all went well.
[[noreturn]] void run_child(quarv_bench::traced_call const& what, int calls) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
  raise(SIGSTOP);  // lets the parent set its options before anything is counted
  if (what.enter) what.enter();
  // Run before the first marker, so one-time work in the first calls stays out of the counts.
  bool ok = what.once() && what.once();
  syscall(SYS_getppid);
  // once() stands left of && so that it still runs after a failure: the stretch holds the full
  // number of calls.
  for (int i = 0; i < calls; ++i) ok = what.once() && ok;
  syscall(SYS_getppid);
  _exit(ok ? 0 : 1);
}

}  // namespace

// Signals are not part of the sum, and a census of zero calls gives 0 instead of dividing by zero.
double quarv_bench::syscall_census::per_call() const {
  long total = 0;
  for (auto const& c : counts) total += c.second;
  return calls > 0 ? double(total) / calls : 0;
}

std::string quarv_bench::syscall_census::describe() const {
  if (!ok) return "(" + error + ")";
  std::string out;
  char buf[96];
  for (auto const& c : counts) {
    char const* name = syscall_name(c.first);
    double const n = double(c.second) / calls;
    if (name)
      std::snprintf(buf, sizeof buf, "%s%s %g", out.empty() ? "" : ", ", name, n);
    else
      std::snprintf(buf, sizeof buf, "%ssyscall#%ld %g", out.empty() ? "" : ", ", c.first, n);
    out += buf;
  }
  if (signals > 0) {
    std::snprintf(buf, sizeof buf, "%s%g signal", out.empty() ? "" : "; ", double(signals) / calls);
    out += buf;
  }
  return out.empty() ? "none" : out;
}

// counts holds totals, so the rate is scaled by calls, which must be set beforehand.
void quarv_bench::syscall_census::add(long nr, double per_call) {
  long const more = std::lround(per_call * calls);  // 2/3 of 9 calls is 6, not 5.99
  for (auto& c : counts)
    if (c.first == nr) {
      c.second += more;
      return;
    }
  counts.emplace_back(nr, more);
  // Keeps the order by call number that count_syscalls gives, which is also the order describe
  // prints.
  std::sort(counts.begin(), counts.end());
}

std::string quarv_bench::syscall_census::name_of(long nr) {
  if (char const* name = syscall_name(nr)) return name;
  return "syscall#" + std::to_string(nr);
}

// A failed census matches nothing, not even another failed one. Rates are compared, so the numbers
// of calls may differ: 20 entries over 10 calls match 10 over 5, both 2.
bool quarv_bench::syscall_census::same_calls(syscall_census const& other) const {
  if (!ok || !other.ok) return false;
  auto scaled = [](syscall_census const& c, long nr) {
    for (auto const& e : c.counts)
      if (e.first == nr) return double(e.second) / c.calls;
    return 0.0;
  };
  for (auto const& e : counts)
    if (scaled(*this, e.first) != scaled(other, e.first)) return false;
  // Finds calls that only the other census has, which the first loop never looks up.
  for (auto const& e : other.counts)
    if (scaled(*this, e.first) != scaled(other, e.first)) return false;
  return double(signals) / calls == double(other.signals) / other.calls;
}

quarv_bench::syscall_census quarv_bench::count_syscalls(traced_call const& what, int calls) {
  syscall_census census;
  census.calls = calls;
  std::fflush(nullptr);  // the child must not write the parent's buffered output again
  pid_t const pid = fork();
  if (pid < 0) {
    census.error = "fork failed";
    return census;
  }
  if (pid == 0) run_child(what, calls);

  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    census.error = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "ptrace refused" : "child lost";
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return census;
  }
  // TRACESYSGOOD adds 0x80 to the stop signal at system-call stops, which tells them from a real
  // SIGTRAP; EXITKILL takes the child down if the parent dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(long(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));

  std::map<long, long> counts;
  int markers = 0;
  int deliver = 0;
  bool info_ok = true;
  for (;;) {
    // Resumes the child up to its next system-call entry or exit, or signal, handing over the
    // signal held from the last stop. The first pass hands over 0, so the initial SIGSTOP is
    // dropped.
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver))) != 0) break;
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int const sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info;
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
        info_ok = false;
        continue;
      }
      // A system call stops the child on entry and again on exit; counting entries alone counts it
      // once.
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
      long const nr = long(info.entry.nr);
      if (nr == SYS_getppid)
        ++markers;
      else if (markers == 1)
        ++counts[nr];
    } else {
      if (markers == 1) ++census.signals;
      deliver = sig;
    }
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // An exit status of 0 is not enough: both markers must have been seen, or the counted stretch
  // was not whole.
  if (!info_ok) {
    census.error = "PTRACE_GET_SYSCALL_INFO unsupported";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || markers != 2) {
    census.error = "the path went wrong in the traced child";
  } else {
    census.ok = true;
    census.counts.assign(counts.begin(), counts.end());
  }
  return census;
}
