// SPDX-License-Identifier: MIT
// A small program that forks on request, for the benchmark's fork row: a test case run in a child
// process of a small test program. For each byte read from standard input it forks a child that
// calls the body and exits, waits for it, and writes two 64-bit values to standard output: the
// nanoseconds from the fork to the end of the wait, and 1 when the child exited with 0 (else 0).
// It exits at the end of its input.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

__attribute__((noinline)) int body() {
  int volatile x = 42;
  return x;
}

long long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool write_all(char const* p, size_t n) {
  while (n > 0) {
    ssize_t const w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main() {
  char ask;
  while (read(0, &ask, 1) == 1) {
    long long const start = now_ns();
    pid_t const pid = fork();
    if (pid == 0) _exit(body() == 42 ? 0 : 1);
    int status = 0;
    bool const ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    long long const reply[2] = {now_ns() - start, ok ? 1 : 0};
    if (!write_all(reinterpret_cast<char const*>(reply), sizeof reply)) return 1;
  }
  return 0;
}
