// SPDX-License-Identifier: MIT
#include "threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heap_count.hpp"
#include "paths.hpp"

extern char** environ;

namespace quarv_bench {

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(sysconf(_SC_NPROCESSORS_ONLN));
}

std::vector<int> thread_counts() {
  std::vector<int> counts = {1, 2, 4, 8};
  int const cpus = usable_cpus();
  // With 6 usable CPUs the result is 1, 2, 4, 6, 8; with 4 nothing is added.
  if (std::find(counts.begin(), counts.end(), cpus) == counts.end()) counts.push_back(cpus);
  std::sort(counts.begin(), counts.end());
  return counts;
}

namespace {

// A field of /proc/self/status, in KiB; -1 when it cannot be read.
long status_kib(char const* field) {
  // On the stack and read without stdio, so that taking a reading allocates nothing on the heap it
  // helps to measure.
  char buf[8192];
  int const fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t const n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char const* line = std::strstr(buf, field);
  // strtol skips the blanks after the field and stops at the unit: "VmSize:  2048 kB" gives 2048.
  return line ? std::strtol(line + std::strlen(field), nullptr, 10) : -1;
}

// Lives on the stack of first_calls_here and is shared by pointer, which holds because that
// function joins every thread before it returns.
struct first_call_run {
  pthread_barrier_t step;
  bool (*call)();
  std::atomic<long> allocations{0};
  std::atomic<bool> failed{false};
};

// The four barrier waits pair one to one with those in first_calls_here; adding or removing one on
// either side alone would deadlock.
void* first_call_thread(void* arg) {
  first_call_run& run = *static_cast<first_call_run*>(arg);
  pthread_barrier_wait(&run.step);  // started: the process is measured
  pthread_barrier_wait(&run.step);
  long const before = this_thread_heap().allocations;
  if (!run.call()) run.failed = true;
  run.allocations += this_thread_heap().allocations - before;
  pthread_barrier_wait(&run.step);  // called: measured again
  // Keeps the thread alive, with its stack and whatever its call set up, until the second readings
  // are taken.
  pthread_barrier_wait(&run.step);
  return nullptr;
}

first_call_figure first_calls_here(first_call kind, int n) {
  first_call_figure f;
  f.threads = n;
  first_call_run run;
  run.call = kind == first_call::succeeds ? &trapped_success : &trapped_fault;
  long const process_before = status_kib("VmSize:");
  // Made before any of the measured threads exists, so the process's one-time cost lands in
  // process_bytes and not in the threads' share.
  bool const main_ok = run.call();
  long const process_after = status_kib("VmSize:");
  // The barrier waits for n + 1 parties, the threads and this one, so with one thread missing the
  // others would be stuck for good.
  pthread_barrier_init(&run.step, nullptr, unsigned(n + 1));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  std::vector<pthread_t> threads(static_cast<std::size_t>(n));
  for (pthread_t& t : threads)
    if (pthread_create(&t, &attr, &first_call_thread, &run) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_barrier_wait(&run.step);
  long const before = status_kib("VmSize:");
  long const resident_before = status_kib("VmRSS:");
  pthread_barrier_wait(&run.step);
  pthread_barrier_wait(&run.step);
  long const after = status_kib("VmSize:");
  long const resident_after = status_kib("VmRSS:");
  pthread_barrier_wait(&run.step);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  pthread_barrier_destroy(&run.step);
  if (!main_ok || run.failed || process_before < 0 || before < 0 || resident_before < 0) return f;
  // Readings are in KiB: 2048 more over 4 threads is 524288 bytes each.
  f.bytes_per_thread = double(after - before) * 1024 / n;
  f.resident_per_thread = double(resident_after - resident_before) * 1024 / n;
  f.allocations_per_thread = double(run.allocations) / n;
  f.process_bytes = double(process_after - process_before) * 1024;
  f.ok = true;
  return f;
}

char const first_calls_flag[] = "--first-calls-in-this-process";

}  // namespace

// Four per CPU, at most 500: 8 CPUs give 32, 200 give 500. A failed sysconf returns -1, which
// counts as one CPU and gives 4.
int faulting_first_call_threads() {
  long const cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return int(std::min(500L, 4 * std::max(1L, cpus)));
}

// In a process of its own, started afresh from this program: a forked copy of the benchmark would
// inherit its heap, its arenas and the monitor's process-wide state, and the C library keeps the
// arenas of threads that ended, which would make this process larger (fork's row among others).
first_call_figure measure_first_calls(first_call kind, int n) {
  first_call_figure f;
  f.threads = n;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that adddup2 puts on
  // descriptor 1 stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return f;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string const count = std::to_string(n);
  std::string const what = kind == first_call::succeeds ? "succeeds" : "faults";
  char self[] = "/proc/self/exe";
  std::string flag = first_calls_flag;
  char* argv[] = {self, &flag[0], const_cast<char*>(what.c_str()), const_cast<char*>(count.c_str()),
                  nullptr};
  std::fflush(nullptr);
  pid_t pid = -1;
  int const spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the read below would never see end of file if the child died early.
  close(fds[1]);
  first_call_figure got;
  bool read_all = false;
  if (spawned == 0) {
    // The figure travels as raw bytes, which works because the same executable runs on both ends.
    // A pipe read may return only part, hence the loop.
    char* p = reinterpret_cast<char*>(&got);
    std::size_t have = 0;
    while (have < sizeof got) {
      ssize_t const r = read(fds[0], p + have, sizeof got - have);
      if (r <= 0) break;
      have += std::size_t(r);
    }
    read_all = have == sizeof got;
  }
  close(fds[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  return spawned == 0 && read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : f;
}

// Must run before the program prints anything, since the parent takes the first bytes on standard
// output as the figure.
bool first_calls_requested(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], first_calls_flag) != 0) return false;
  first_call const kind =
      std::strcmp(argv[2], "faults") == 0 ? first_call::faults : first_call::succeeds;
  first_call_figure const mine = first_calls_here(kind, std::atoi(argv[3]));
  ssize_t const w = write(1, &mine, sizeof mine);
  if (w != ssize_t(sizeof mine)) _exit(1);
  return true;
}

}  // namespace quarv_bench
