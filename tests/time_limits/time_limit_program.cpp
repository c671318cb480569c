// SPDX-License-Identifier: MIT
// Time limits as a test runner uses them: nested, on several threads at once, expiring inside the
// allocator, ending a hair before or after their deadline, next to the program's own alarm and
// SIGALRM handler. Each mode writes one line per monitored call it checks, then a summary where
// the outcome may vary (which of two allowed endings a call had), and exits 0; a hang or a death
// by SIGALRM is the fault the spawning test looks for.
//   outer_over_unlimited   a 1 s limit over a loop of inner calls without a limit of their own
//   inner_longer           a 30 s limit inside a 1 s limit
//   inner_returns          inner limited calls that return in time, then the outer call spins
//   inner_expires          a 1 s limit inside a 2 s one expires; the outer call then spins
//   two_threads [ordered]  limits of 1 s and 2 s on two threads, the main thread in a trap too;
//                          with "ordered", also which of the two calls ended first
//   near_limit FROM TO     callbacks that end FROM..TO microseconds before their limit (negative:
//                          after it), on several threads, while another thread keeps trapping
//   malloc_free            a 1 s limit around a malloc/free loop, then the allocator is used again
//   own_alarm_pending      the program's alarm(100) across a limited call that returns, one that
//                          times out, and no alarm across a limited call
//   own_sigalrm            the program's own SIGALRM (raise, kill, its own POSIX timer, alarm)
//                          during a limited call
//   alarm_in_callback cancel|100   a callback that calls alarm(0) or alarm(100) under a 1 s limit
//   one_second             a spinning call under a 1 s limit, timed with CLOCK_MONOTONIC
//   inside_c_library MAX   in a child process of its own, under 1 s limits: a call that spins
//                          inside the C library until 0.8 s past its deadline and then outside it,
//                          then a call that spins there for good and so ends the process; the
//                          second call is timed (its end must come 1.8 to MAX s after it began)
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quarv/test/execution_monitor.hpp>

namespace {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv::unit_test::callback0;

std::string const timed_out = "215 signal: SIGALRM (timeout while executing function)";

// A monitored call's outcome as one line: "returned N", or the code and message of the report.
std::string outcome(execution_monitor& m, callback0<int> const& f, bool catch_system_errors,
                    int timeout) {
  std::ostringstream s;
  try {
    int const r = m.execute(f, catch_system_errors, timeout);
    s << "returned " << r;
  } catch (execution_exception const& e) {
    s << static_cast<int>(e.code()) << ' ' << std::string(e.what().begin(), e.what().size());
  }
  return s.str();
}

std::string outcome(callback0<int> const& f, bool catch_system_errors, int timeout) {
  execution_monitor m;
  return outcome(m, f, catch_system_errors, timeout);
}

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until(long long t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 1000000000LL);
  ts.tv_nsec = static_cast<long>(t % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Busy, outside the C library, until a limit ends it.
int spin_forever() {
  unsigned long volatile n = 0;
  for (;;) n = n + 1;
}

int seven() { return 7; }

// Seconds left on the process's alarm, read without cancelling it.
long alarm_seconds_left() {
  itimerval v;
  getitimer(ITIMER_REAL, &v);
  return static_cast<long>(v.it_value.tv_sec) + (v.it_value.tv_usec > 0 ? 1 : 0);
}

std::string describe_alarm_left() {
  long const left = alarm_seconds_left();
  if (left == 0) return "none pending";
  if (left >= 90 && left <= 100) return "90 to 100 s left";
  return std::to_string(left) + " s left";
}

// An alternate signal stack in static storage, far from every thread stack, for a thread that
// traps faults: memcheck takes a jump between stacks closer than its largest frame for a frame
// change when the monitor's own stack lies right beside the thread's.
struct far_signal_stack {
  alignas(64) char bytes[256 * 1024];
  void install() {
    stack_t ss;
    ss.ss_sp = bytes;
    ss.ss_size = sizeof bytes;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
  }
  static void remove() {
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
  }
};

// The callbacks of inner calls are made before the outer call: the limit may abandon the frame
// that holds them, and what a callback owns would leak with it.
callback0<int> const g_seven(seven);
callback0<int> const g_spin_forever(spin_forever);

int outer_over_unlimited() {
  execution_monitor inner;
  std::cout << "outer: "
            << outcome(
                   [&inner] {
                     for (;;) {
                       inner.execute(g_seven, true, 0);
                       inner.execute(g_seven, false, 0);
                     }
                     return 0;
                   },
                   true, 1)
            << std::endl;
  return 0;
}

int inner_longer() {
  execution_monitor inner;
  // The inner call is ended at the outer deadline; whether its report reaches the outer callback
  // before the outer limit fires again is not fixed, so only the outer call's end is written.
  std::cout << "outer: "
            << outcome([&inner] { return inner.execute(g_spin_forever, true, 30); }, true, 1)
            << std::endl;
  return 0;
}

int inner_returns() {
  execution_monitor inner;
  std::string inner_line;
  std::string const outer = outcome(
      [&] {
        int returned = 0;
        for (int i = 0; i < 100; ++i) returned += inner.execute(g_seven, true, 1 + i % 3) == 7;
        inner_line = "inner: " + std::to_string(returned) + " of 100 returned 7";
        return spin_forever();
      },
      true, 1);
  std::cout << inner_line << "\nouter: " << outer << std::endl;
  return 0;
}

int inner_expires() {
  execution_monitor inner;
  std::string inner_line;
  std::string const outer = outcome(
      [&] {
        inner_line = "inner: " + outcome(inner, g_spin_forever, true, 1);
        return spin_forever();
      },
      true, 2);
  std::cout << inner_line << "\nouter: " << outer << std::endl;
  return 0;
}

far_signal_stack g_worker_stacks[2];

int two_threads(bool ordered) {
  std::string lines[2];
  std::atomic<int> ended(0);
  int order[2] = {0, 0};
  auto worker = [&](int i) {
    g_worker_stacks[i].install();
    lines[i] = outcome(spin_forever, true, i + 1);
    order[i] = ++ended;
    far_signal_stack::remove();
  };
  std::string const main_line = outcome(
      [&] {
        std::thread a(worker, 0);
        std::thread b(worker, 1);
        a.join();
        b.join();
        return 0;
      },
      true, 0);
  std::cout << "1 s limit: " << lines[0] << "\n2 s limit: " << lines[1] << "\n";
  if (ordered)
    std::cout << "ended first: " << (order[0] == 1 ? "the 1 s" : "the 2 s") << " limit\n";
  std::cout << "main: " << main_line << std::endl;
  return 0;
}

// near_limit: each of these threads makes calls with a 1 s limit whose callbacks sleep, then
// spin on CLOCK_MONOTONIC until the limit less the call's offset. Their start is staggered so
// that no two spin at once; one more thread keeps making short trapped calls meanwhile, with
// and without a limit of its own, so that the actions' holders change around every deadline.
int const near_threads = 8;
int const near_rounds = 6;
long long const stagger_ns = 3 * 1000 * 1000;
long long const spin_ns = 2 * 1000 * 1000;

struct near_tally {
  std::atomic<int> returned{0};
  std::atomic<int> timed_out{0};
  std::vector<std::string> other[near_threads];  // per thread: any other ending, with its offset
};

void near_limit_thread(int index, long long from_ns, long long step_ns, near_tally& tally) {
  execution_monitor m;
  m.execute(seven, true, 1);  // the thread's first limit sets up its timer and memory
  sleep_until(now_ns() + index * stagger_ns);
  for (int r = 0; r < near_rounds; ++r) {
    long long const offset = from_ns + (r * near_threads + index) * step_ns;
    long long const end = now_ns() + 1000000000LL - offset;
    std::string const line = outcome(
        m,
        [end] {
          sleep_until(end - spin_ns);
          while (now_ns() < end) {
          }
          return 7;
        },
        true, 1);
    if (line == "returned 7")
      ++tally.returned;
    else if (line == timed_out)
      ++tally.timed_out;
    else
      tally.other[index].push_back("offset " + std::to_string(offset) + " ns: " + line);
  }
}

int churn(execution_monitor& m, int i) {
  switch (i % 4) {
    case 0: return m.execute(seven, true, 0);
    case 1: return m.execute(seven, false, 0);
    case 2: return m.execute(seven, true, 1);
    default: return m.execute([&m] { return m.execute(seven, true, 0); }, true, 1);
  }
}

int near_limit(long long from_us, long long to_us) {
  int const calls = near_threads * near_rounds;
  long long const from_ns = from_us * 1000;
  long long const step_ns = (to_us - from_us) * 1000 / (calls > 1 ? calls - 1 : 1);
  near_tally tally;
  std::atomic<bool> stop(false);
  long churned = 0;
  long churn_wrong = 0;
  std::thread churner([&] {
    execution_monitor m;
    for (int i = 0; !stop.load(); ++i, ++churned) churn_wrong += churn(m, i) != 7;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < near_threads; ++i)
    threads.emplace_back(near_limit_thread, i, from_ns, step_ns, std::ref(tally));
  for (std::thread& t : threads) t.join();
  stop = true;
  churner.join();
  for (auto const& lines : tally.other)
    for (std::string const& l : lines) std::cout << l << "\n";
  if (churn_wrong != 0)
    std::cout << "other thread: " << churn_wrong << " of " << churned << " calls went wrong\n";
  std::cout << "near_limit: " << calls << " calls: " << tally.returned << " returned 7, "
            << tally.timed_out << " timed out" << std::endl;
  return 0;
}

// A ring of blocks of mixed sizes, some past the mmap threshold, freed and replaced at random so
// that the loop runs through the allocator's slow paths as well as its caches. Static, so that
// the blocks still live when the limit abandons the loop stay reachable; volatile, so that no
// store to it is dropped or moved across the calls the limit may interrupt.
void* volatile g_blocks[64];

int malloc_free_loop() {
  unsigned x = 2463534242u;
  for (;;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    unsigned const i = x % 64;
    std::size_t const n = (x >> 8) % 8 == 0 ? (x >> 6) % (512 * 1024) + 1 : (x >> 6) % 1024 + 1;
    // Out of the ring before it is freed: a limit that ends the loop inside free() leaves a
    // leak, not a block the clean-up below would free twice.
    void* const old = g_blocks[i];
    g_blocks[i] = nullptr;
    std::free(old);
    g_blocks[i] = std::malloc(n);
    if (g_blocks[i] != nullptr) static_cast<char volatile*>(g_blocks[i])[0] = 1;
  }
}

int malloc_free() {
  std::thread([] {}).join();  // from now on the allocator takes its locks
  std::string const line = outcome(malloc_free_loop, true, 1);
  std::cout << "malloc_free: " << line << std::endl;
  // Had the jump left an allocator lock held, these would wait forever.
  std::vector<std::string> more(1000, std::string(100, 'x'));
  std::thread([] { std::vector<char> v(1 << 20, 'y'); }).join();
  for (void* volatile& p : g_blocks) std::free(p), p = nullptr;
  std::cout << "after: the allocator still works" << std::endl;
  return 0;
}

int own_alarm_pending() {
  alarm(100);
  std::cout << "in time: " << outcome(seven, true, 2) << "; own alarm: " << describe_alarm_left()
            << std::endl;
  std::cout << "timed out: " << outcome(spin_forever, true, 1)
            << "; own alarm: " << describe_alarm_left() << std::endl;
  alarm(0);
  std::cout << "without an alarm: " << outcome(seven, true, 2)
            << "; own alarm: " << describe_alarm_left() << std::endl;
  return 0;
}

volatile sig_atomic_t g_own_count = 0;
volatile sig_atomic_t g_own_codes[8];
int const own_timer_value = 42;

extern "C" void own_alarm_handler(int, siginfo_t* info, void*) {
  // The program's own timer is told by the value it gave it; any other value is not its own.
  bool const foreign = info->si_code == SI_TIMER && info->si_value.sival_int != own_timer_value;
  if (g_own_count < 8) g_own_codes[g_own_count] = foreign ? -1 : info->si_code;
  g_own_count = g_own_count + 1;
}

char const* code_name(int code) {
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_TKILL: return "SI_TKILL";
    case SI_KERNEL: return "SI_KERNEL";
    case SI_TIMER: return "SI_TIMER";
    default: return "other";
  }
}

int own_sigalrm() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = own_alarm_handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);

  std::string const line = outcome(
      [] {
        raise(SIGALRM);
        kill(getpid(), SIGALRM);
        // A POSIX timer of the program's own delivers SIGALRM with SI_TIMER as the monitor's
        // limit does: only its value tells the two apart.
        sigevent sev;
        std::memset(&sev, 0, sizeof sev);
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = SIGALRM;
        sev.sigev_value.sival_int = own_timer_value;
        timer_t own;
        if (timer_create(CLOCK_MONOTONIC, &sev, &own) != 0) return -1;
        itimerspec in_200ms;
        std::memset(&in_200ms, 0, sizeof in_200ms);
        in_200ms.it_value.tv_nsec = 200 * 1000 * 1000;
        timer_settime(own, 0, &in_200ms, nullptr);
        alarm(1);
        long long const give_up = now_ns() + 3000000000LL;
        while (g_own_count < 4 && now_ns() < give_up) usleep(1000);
        timer_delete(own);
        return static_cast<int>(g_own_count);
      },
      true, 5);
  std::cout << "call: " << line << "\nown handler got:";
  for (int i = 0; i < g_own_count && i < 8; ++i) std::cout << ' ' << code_name(g_own_codes[i]);
  raise(SIGALRM);
  std::cout << "\nafter the call: own handler ran " << g_own_count << " time(s)" << std::endl;
  return 0;
}

int alarm_in_callback(std::string const& how) {
  std::string line;
  if (how == "cancel")
    line = outcome(
        [] {
          alarm(0);
          return spin_forever();
        },
        true, 1);
  else
    line = outcome(
        [] {
          alarm(100);
          return spin_forever();
        },
        true, 1);
  std::cout << "call: " << line << "; own alarm: " << describe_alarm_left() << std::endl;
  alarm(0);
  return 0;
}

// A spinning call under a 1 s limit ends at its deadline: not before it, and not a second late.
// The bound above is loose for a loaded machine; the limit's own lateness is what it is about.
int one_second() {
  long long const began = now_ns();
  std::string const line = outcome(spin_forever, true, 1);
  long long const took = now_ns() - began;
  bool const within = took >= 1000000000LL && took < 1500000000LL;
  std::cout << "call: " << line << "; ended "
            << (within ? "1.0 to 1.5" : std::to_string(double(took) / 1e9)) << " s after it began"
            << std::endl;
  return 0;
}

// Held by nobody who will let it go: a call that takes it spins inside the C library.
pthread_spinlock_t g_held;

// The calls of inside_c_library, in the child that they end. The first one's limit waits for the
// C library for 0.8 s and then takes effect; the second one's wait must start afresh.
[[noreturn]] void calls_in_c_library(long long volatile* second_began) {
  pthread_spin_init(&g_held, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_lock(&g_held);
  long long const began = now_ns();
  std::thread release([began] {
    sleep_until(began + 1800LL * 1000 * 1000);
    pthread_spin_unlock(&g_held);
  });
  std::cout << "first: "
            << outcome(
                   [] {
                     pthread_spin_lock(&g_held);
                     return spin_forever();
                   },
                   true, 1)
            << std::endl;
  release.join();
  // The first call took the lock before its end abandoned it: this one spins for good.
  *second_began = now_ns();
  std::cout << "second: "
            << outcome(
                   [] {
                     pthread_spin_lock(&g_held);
                     return 0;
                   },
                   true, 1)
            << std::endl;
  _exit(0);
}

int inside_c_library(double most_seconds) {
  void* const shared =
      mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 3;
  long long volatile* const second_began = static_cast<long long volatile*>(shared);
  std::cout << std::flush;
  pid_t const pid = fork();
  if (pid == 0) calls_in_c_library(second_began);
  int status = 0;
  waitpid(pid, &status, 0);
  double const took = *second_began != 0 ? double(now_ns() - *second_began) / 1e9 : 0;
  std::ostringstream ended;
  if (WIFEXITED(status))
    ended << "exit " << WEXITSTATUS(status);
  else
    ended << "signal " << WTERMSIG(status);
  if (took >= 1.8 && took < most_seconds)
    ended << ", 1.8 to " << most_seconds << " s after it began";
  else
    ended << ", " << took << " s after it began";
  std::cout << "second: the process ended: " << ended.str() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string const mode = argc > 1 ? argv[1] : "";
  std::string const arg1 = argc > 2 ? argv[2] : "";
  std::string const arg2 = argc > 3 ? argv[3] : "";
  if (mode == "outer_over_unlimited") return outer_over_unlimited();
  if (mode == "inner_longer") return inner_longer();
  if (mode == "inner_returns") return inner_returns();
  if (mode == "inner_expires") return inner_expires();
  if (mode == "two_threads") return two_threads(arg1 == "ordered");
  if (mode == "near_limit" && !arg2.empty())
    return near_limit(std::atoll(arg1.c_str()), std::atoll(arg2.c_str()));
  if (mode == "malloc_free") return malloc_free();
  if (mode == "own_alarm_pending") return own_alarm_pending();
  if (mode == "own_sigalrm") return own_sigalrm();
  if (mode == "alarm_in_callback" && (arg1 == "cancel" || arg1 == "100"))
    return alarm_in_callback(arg1);
  if (mode == "one_second") return one_second();
  if (mode == "inside_c_library" && !arg1.empty()) return inside_c_library(std::atof(arg1.c_str()));
  std::cout << "unknown mode '" << mode << "'" << std::endl;
  return 2;
}
