// SPDX-License-Identifier: MIT
// The monitor under load in one process: several threads trapping at once, and a long run of
// consecutive faults that must leave nothing behind (signal mask, descriptors, memory).
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"
#include "sanitizer.hpp"

namespace {

using quarv::execution_exception;

using quarv_test::arithmetic_fault;
using quarv_test::call_abort;
using quarv_test::write_through_null;

// One way for a monitored call to end, and what execute() must make of it.
enum class way { value, thrown, memory_fault, arithmetic_fault, abort };

struct outcome {
  bool returned;
  int value;
  int code;
  std::string message;
};

// The monitored callback: ends the given way; tag makes its value and thrown text its own.
struct ending {
  way w;
  int tag;
  int operator()() const {
    switch (w) {
      case way::value: return tag;
      case way::thrown: throw std::runtime_error("call " + std::to_string(tag));
      case way::memory_fault: return write_through_null();
      case way::arithmetic_fault: return arithmetic_fault();
      case way::abort: return call_abort();
    }
    return -1;
  }
};

// Runs one call and records how it came back. A time limit, when given, is far longer than the
// call: it only makes the trap take SIGALRM too.
outcome run_one(way w, int tag, int timeout = 0) {
  quarv::execution_monitor monitor;
  try {
    int const v = monitor.execute(quarv::unit_test::callback0<int>(ending{w, tag}), true, timeout);
    return {true, v, 0, ""};
  } catch (execution_exception const& e) {
    return {false, 0, static_cast<int>(e.code()), std::string(e.what().begin(), e.what().size())};
  }
}

outcome expected(way w, int tag) {
  switch (w) {
    case way::value: return {true, tag, 0, ""};
    case way::thrown:
      return {false, 0, execution_exception::cpp_exception_error,
              "std::runtime_error: call " + std::to_string(tag)};
    case way::memory_fault:
      return {false, 0, execution_exception::system_fatal_error, "signal: memory access violation"};
    case way::arithmetic_fault:
      return {false, 0, execution_exception::system_error, "signal: SIGFPE (arithmetic exception)"};
    case way::abort:
      return {false, 0, execution_exception::system_error,
              "signal: SIGABRT (application abort requested)"};
  }
  return {};
}

bool same(outcome const& a, outcome const& b) {
  return a.returned == b.returned && a.value == b.value && a.code == b.code &&
         a.message == b.message;
}

std::string show(outcome const& o) {
  if (o.returned) return "returned " + std::to_string(o.value);
  return "exception(" + std::to_string(o.code) + "): " + o.message;
}

int const all_six[] = {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGALRM};

// One handler per signal, so a query tells exactly whose action is installed. Running one means
// a trapped signal met the program's action while a trap was live: say so and stop, rather than
// return into a fault that would repeat forever.
template <int N>
void marker(int sig) {
  char line[] = "signal NN reached the program's own action during a monitored call\n";
  line[7] = static_cast<char>('0' + sig / 10);
  line[8] = static_cast<char>('0' + sig % 10);
  ssize_t const n = write(STDERR_FILENO, line, sizeof line - 1);
  (void)n;
  _exit(10 + N);  // also keeps the six bodies distinct, so no linker folds them into one
}

using handler_fn = void (*)(int);
handler_fn const markers[] = {marker<0>, marker<1>, marker<2>, marker<3>, marker<4>, marker<5>};

// Installs a recognisable action for each of the six signals (its own handler, flags and mask)
// and puts the original ones back afterwards.
class recognisable_actions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = markers[i];
      sa.sa_flags = (i % 2 == 0) ? SA_RESTART : SA_NODEFER;
      sigemptyset(&sa.sa_mask);
      sigaddset(&sa.sa_mask, SIGUSR1 + (i % 2));
      sigaction(all_six[i], &sa, &m_saved[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 6; ++i) sigaction(all_six[i], &m_saved[i], nullptr);
  }

  // Every one of the six still has the action SetUp installed.
  static void expect_recognisable_actions() {
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("signal " + std::to_string(all_six[i]));
      struct sigaction now;
      sigaction(all_six[i], nullptr, &now);
      EXPECT_EQ(reinterpret_cast<void*>(now.sa_handler), reinterpret_cast<void*>(markers[i]));
      EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND),
                (i % 2 == 0) ? SA_RESTART : SA_NODEFER);
      EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1 + (i % 2)), 1);
      EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1 + 1 - (i % 2)), 0);
    }
  }

 private:
  struct sigaction m_saved[6];
};

using ConcurrentTraps = recognisable_actions;

TEST_F(ConcurrentTraps, EachThreadGetsItsOwnOutcomesAndTheActionsComeBack) {
  int const threads = 4;
  int const calls = 3000;
  way const cycle[] = {way::value, way::thrown, way::memory_fault, way::arithmetic_fault,
                       way::abort};

  std::atomic<int> waiting(threads);
  std::vector<int> wrong(threads, 0);
  std::vector<std::string> first_wrong(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Half the threads set a time limit, so SIGALRM is installed and put back across threads.
      int const timeout = t % 2 == 1 ? 60 : 0;
      // Start together, so that traps overlap from the first call on.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        // Each thread walks the cycle from a different place, so different ways overlap.
        way const w = cycle[(i + t) % 5];
        int const tag = t * 1000000 + i;
        outcome const got = run_one(w, tag, timeout);
        outcome const want = expected(w, tag);
        if (!same(got, want) && wrong[t]++ == 0)
          first_wrong[t] = "call " + std::to_string(i) + ": " + show(got) + ", want " + show(want);
      }
    });
  }
  for (std::thread& th : pool) th.join();

  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t << ", first: " << first_wrong[t];
  expect_recognisable_actions();
}

// The resident set in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

bool same_mask(sigset_t const& a, sigset_t const& b) {
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&a, s) != sigismember(&b, s)) return false;
  return true;
}

TEST(Soak, HundredThousandTrappedFaultsLeaveNothingBehind) {
  int const total = 100000;
  int const warm_up = 1000;
  way const cycle[] = {way::memory_fault, way::arithmetic_fault, way::abort, way::thrown};

  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  int const fds_before = open_descriptors();
  long rss_warm = 0;

  int wrong = 0;
  int mask_changed = 0;
  std::string first_wrong;
  for (int i = 0; i < total; ++i) {
    way const w = cycle[i % 4];
    outcome const got = run_one(w, i);
    outcome const want = expected(w, i);
    if (!same(got, want) && wrong++ == 0)
      first_wrong = "call " + std::to_string(i) + ": " + show(got) + ", want " + show(want);
    sigset_t mask_now;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_now);
    if (!same_mask(mask_now, mask_before)) ++mask_changed;
    if (i + 1 == warm_up) rss_warm = resident_bytes();
  }
  long const rss_end = resident_bytes();

  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
  EXPECT_EQ(mask_changed, 0) << "calls after which the signal mask differed";
  EXPECT_EQ(open_descriptors(), fds_before);
  // The sanitizer keeps freed memory in quarantine, so the resident set grows by design: the bound
  // is left out here and reported skipped on its own, below, while what was checked passes.
  if (QUARV_TEST_ASAN) return;
  EXPECT_LT(rss_end - rss_warm, 1024 * 1024)
      << "resident after " << warm_up << " calls: " << rss_warm << ", at the end: " << rss_end;
}

#if QUARV_TEST_ASAN
TEST(Soak, ResidentMemoryBound) {
  GTEST_SKIP() << "the soak's resident memory bound is not checked under AddressSanitizer";
}
#endif

}  // namespace
