// SPDX-License-Identifier: MIT
#include "threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heap_count.hpp"
#include "paths.hpp"

namespace quarv_bench {

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(sysconf(_SC_NPROCESSORS_ONLN));
}

std::vector<int> thread_counts() {
  std::vector<int> counts = {1, 2, 4, 8};
  int const cpus = usable_cpus();
  if (std::find(counts.begin(), counts.end(), cpus) == counts.end()) counts.push_back(cpus);
  std::sort(counts.begin(), counts.end());
  return counts;
}

namespace {

long vm_size_kib() {
  char buf[8192];
  int const fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t const n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char const* line = std::strstr(buf, "VmSize:");
  return line ? std::strtol(line + 7, nullptr, 10) : -1;
}

struct first_call_run {
  pthread_barrier_t step;
  std::atomic<long> allocations{0};
  std::atomic<bool> failed{false};
};

void* first_call_thread(void* arg) {
  first_call_run& run = *static_cast<first_call_run*>(arg);
  pthread_barrier_wait(&run.step);  // started: the process is measured
  pthread_barrier_wait(&run.step);
  long const before = this_thread_heap().allocations;
  if (!trapped_success()) run.failed = true;
  run.allocations += this_thread_heap().allocations - before;
  pthread_barrier_wait(&run.step);  // called: measured again
  pthread_barrier_wait(&run.step);
  return nullptr;
}

first_call_figure first_calls_here(int n) {
  first_call_figure f;
  f.threads = n;
  first_call_run run;
  pthread_barrier_init(&run.step, nullptr, unsigned(n + 1));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  std::vector<pthread_t> threads(static_cast<std::size_t>(n));
  for (pthread_t& t : threads)
    if (pthread_create(&t, &attr, &first_call_thread, &run) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_barrier_wait(&run.step);
  long const before = vm_size_kib();
  pthread_barrier_wait(&run.step);
  pthread_barrier_wait(&run.step);
  long const after = vm_size_kib();
  pthread_barrier_wait(&run.step);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  pthread_barrier_destroy(&run.step);
  if (before < 0 || after < 0 || run.failed) return f;
  f.bytes_per_thread = double(after - before) * 1024 / n;
  f.allocations_per_thread = double(run.allocations) / n;
  f.ok = true;
  return f;
}

}  // namespace

// In a child process: the C library keeps the arenas of threads that ended, which would make the
// benchmark's own process larger (fork's row among others) and serve later threads from reuse.
first_call_figure measure_first_calls(int n) {
  first_call_figure f;
  f.threads = n;
  int fds[2];
  if (pipe(fds) != 0) return f;
  std::fflush(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    close(fds[0]);
    first_call_figure const mine = first_calls_here(n);
    ssize_t const w = write(fds[1], &mine, sizeof mine);
    _exit(w == ssize_t(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  first_call_figure got;
  bool const read_all = pid > 0 && read(fds[0], &got, sizeof got) == ssize_t(sizeof got);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : f;
}

}  // namespace quarv_bench
