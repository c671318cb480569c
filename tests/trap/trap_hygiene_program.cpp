// SPDX-License-Identifier: MIT
// The trap among threads, fork, the C++ runtime and the program's own handlers: each mode does
// one thing that used to leave the process broken, and writes one line saying how it went.
//   pthread_exit on|off   a monitored call on a thread ends the thread with pthread_exit
//   pthread_cancel        a monitored call on a thread is cancelled
//   fork                  children forked while another thread makes trapped calls: each child's
//                         own trapped call works, and leaves the original actions behind
//   stray_ignored         the program ignores SIGTRAP; another thread without a trap raises it
//                         over and over while this one's raise(SIGTRAP) must always be reported
//   stray_recovering      another thread recovers from its own faults with its own handler while
//                         this one's faults must always be reported
//   first_install         the program's own SIGTRAP handler; another thread raises SIGTRAP on
//                         itself and sends it to this one, while this one makes many first
//                         installations: the handler must run on both, and nothing wait forever
//   free_abort [n]        a heap-corruption abort inside free(), with the allocator's lock held,
//                         on n threads at once
//   threads_unmapped      300 threads that each trap a fault once and end: the process's address
//                         space is as large as after 300 threads without the monitor
#include <malloc.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using quarv_test::write_through_null;

void say(std::string const& text) {
  ssize_t const n = write(STDOUT_FILENO, text.data(), text.size());
  (void)n;
}

// The code of the report, or -1 when the call returned; never allocates on the way.
int code_of(quarv::unit_test::callback0<int> const& f, bool catch_system_errors = true) {
  quarv::execution_monitor monitor;
  try {
    monitor.execute(f, catch_system_errors, 0);
    return -1;
  } catch (quarv::execution_exception const& e) {
    return static_cast<int>(e.code());
  }
}

void* exit_in_call(void* trapping) {
  code_of(
      [] {
        pthread_exit(0);
        return 0;
      },
      trapping != 0);
  say("pthread_exit returned\n");
  return 0;
}

void* cancelled_in_call(void*) {
  code_of([] {
    for (;;) {
      pthread_testcancel();
      usleep(1000);
    }
    return 0;
  });
  say("the cancelled call returned\n");
  return 0;
}

int thread_ends(bool cancel, bool trapping) {
  pthread_t t;
  pthread_create(&t, 0, cancel ? cancelled_in_call : exit_in_call,
                 reinterpret_cast<void*>(trapping ? 1 : 0));
  if (cancel) {
    usleep(20000);
    pthread_cancel(t);
  }
  void* ret = 0;
  pthread_join(t, &ret);
  say(std::string("thread ended") + (ret == PTHREAD_CANCELED ? ", cancelled" : "") + "\n");
  return 0;
}

std::atomic<bool> g_stop(false);

void busy_trapping() {
  while (!g_stop.load()) {
    code_of(write_through_null);
    code_of([] { return 0; });
  }
}

bool default_action(int sig) {
  struct sigaction now;
  sigaction(sig, 0, &now);
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

int forks() {
  std::thread busy(busy_trapping);
  int hung = 0, failed = 0;
  int const rounds = 100;
  for (int i = 0; i < rounds; ++i) {
    pid_t const pid = fork();
    if (pid == 0) {
      alarm(5);  // a child that deadlocks dies of this instead
      bool ok = code_of(write_through_null) == 225 && code_of([] { return 0; }) == -1;
      for (int sig : {SIGFPE, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT}) ok = ok && default_action(sig);
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  g_stop = true;
  busy.join();
  say("children: " + std::to_string(rounds) + ", hung: " + std::to_string(hung) +
      ", failed: " + std::to_string(failed) + "\n");
  return 0;
}

void ignore(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigaction(sig, &sa, 0);
}

void raise_forever(int sig) {
  while (!g_stop.load()) raise(sig);
}

int stray_ignored() {
  ignore(SIGTRAP);
  std::thread stray(raise_forever, SIGTRAP);
  int reported = 0;
  int const calls = 20000;
  for (int i = 0; i < calls; ++i) reported += code_of([] { return raise(SIGTRAP); }) == 210;
  g_stop = true;
  stray.join();
  say("reported " + std::to_string(reported) + " of " + std::to_string(calls) + "\n");
  return 0;
}

thread_local sigjmp_buf t_recover;
std::atomic<long> g_recovered(0);
extern "C" void recovering_handler(int) { siglongjmp(t_recover, 1); }

void fault_and_recover() {
  while (!g_stop.load()) {
    if (sigsetjmp(t_recover, 1) == 0)
      write_through_null();
    else
      g_recovered.fetch_add(1);
  }
}

int stray_recovering() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = recovering_handler;
  sigaction(SIGSEGV, &sa, 0);
  std::thread stray(fault_and_recover);
  while (g_recovered.load() == 0) std::this_thread::yield();
  int reported = 0;
  int const calls = 20000;
  for (int i = 0; i < calls; ++i) reported += code_of(write_through_null) == 225;
  g_stop = true;
  stray.join();
  say("reported " + std::to_string(reported) + " of " + std::to_string(calls) +
      ", the other thread recovered by itself: " + (g_recovered.load() > 0 ? "yes" : "no") + "\n");
  return 0;
}

// Which threads the program's own SIGTRAP handler ran on.
long g_installing_thread = 0;
std::atomic<bool> g_ran_on_installing(false);
std::atomic<bool> g_ran_on_other(false);
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets these");

extern "C" void note_thread(int) {
  if (syscall(SYS_gettid) == g_installing_thread)
    g_ran_on_installing = true;
  else
    g_ran_on_other = true;
}

// Raises SIGTRAP on this thread and sends it to the installing one, in turn: one of them lands
// while that thread holds the installation's lock, with the monitor's action half installed.
void trap_both(pthread_t installing) {
  while (!g_stop.load()) {
    raise(SIGTRAP);
    pthread_kill(installing, SIGTRAP);
  }
}

int first_install() {
  g_installing_thread = syscall(SYS_gettid);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_thread;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTRAP, &sa, 0);
  std::thread stray(trap_both, pthread_self());
  int const calls = 20000;
  // A SIGTRAP that lands inside a call is the call's to report: only the returns are its own.
  for (int i = 0; i < calls; ++i) code_of([] { return 0; });
  g_stop = true;
  stray.join();
  say("survived " + std::to_string(calls) + " first installations; the program's handler ran " +
      (g_ran_on_installing && g_ran_on_other ? "on both threads" : "on one thread or none") + "\n");
  return 0;
}

// Each of threads calls a body that double-frees a block of its own at the same moment: glibc
// aborts inside free() with an arena locked for good, so the process must end with the report,
// and no call may come back.
int free_abort(int threads) {
  // The allocator locks only once the process has a second thread.
  std::thread idle([] { pause(); });
  idle.detach();
  std::atomic<int> ready(0);
  auto const body = [&ready, threads] {
    code_of([&ready, threads] {
      char* volatile chunk = static_cast<char*>(std::malloc(2000));  // too large for the caches
      char* volatile fence = static_cast<char*>(std::malloc(16));    // keeps it off the top chunk
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      std::free(chunk);
      std::free(chunk);
      (void)fence;
      return 0;
    });
    say("a call came back\n");
  };
  for (int i = 1; i < threads; ++i) std::thread(body).detach();
  body();
  pause();
  return 0;
}

// The process's address space, in bytes.
long mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

// 300 threads, 20 alive at once (so that the C library's cache of thread stacks ends each round
// as full), each trapping one fault when `trap`.
void three_hundred_threads(bool trap) {
  for (int batch = 0; batch < 15; ++batch) {
    pthread_barrier_t all_alive;
    pthread_barrier_init(&all_alive, nullptr, 20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([trap, &all_alive] {
        pthread_barrier_wait(&all_alive);
        if (trap) code_of(write_through_null);
      });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&all_alive);
  }
}

int threads_unmapped() {
  mallopt(M_ARENA_MAX, 1);       // no thread gets an arena of its own, which would stay
  code_of(write_through_null);   // what the monitor sets up once, and this thread's own
  three_hundred_threads(false);  // the C library's cache of thread stacks, as it fills
  long const before = mapped_bytes();
  three_hundred_threads(true);
  long const grown = mapped_bytes() - before;
  // A thread's block is more than 64 KiB: a few MiB is some forty blocks left behind.
  say(grown < 4 * 1024 * 1024 ? "300 threads trapped once each; the address space is as before\n"
                              : "300 threads trapped once each; " + std::to_string(grown / 1024) +
                                    " KiB more are mapped\n");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  alarm(60);  // a hang ends as a death by SIGALRM, never as a stuck test
  std::string const mode = argc > 1 ? argv[1] : "";
  std::string const arg = argc > 2 ? argv[2] : "";
  if (mode == "pthread_exit") return thread_ends(false, arg != "off");
  if (mode == "pthread_cancel") return thread_ends(true, true);
  if (mode == "fork") return forks();
  if (mode == "stray_ignored") return stray_ignored();
  if (mode == "stray_recovering") return stray_recovering();
  if (mode == "first_install") return first_install();
  if (mode == "free_abort") return free_abort(arg.empty() ? 1 : std::atoi(arg.c_str()));
  if (mode == "threads_unmapped") return threads_unmapped();
  say("unknown mode '" + mode + "'\n");
  return 2;
}
