// SPDX-License-Identifier: MIT
// The trap in whatever signal state a program is in: masks that block the trapped signals, earlier
// actions with flags of their own (SIG_DFL among them), the program's own SIGALRM, fork and vfork
// children (forked inside a call, too), a small alternate stack, no timer to be had, system() cut
// by a limit, and execute() from a handler. Each mode prints what it saw, one line each, and
// returns 0; a mode that must end the process ends it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv_test::arithmetic_fault;
using quarv_test::write_through_null;

void say(std::string const& text) {
  std::string const line = text + "\n";
  ssize_t const n = write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

int spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
  return 0;
}

// What one call came to: its result, or its report's code and message.
std::string outcome(std::function<int()> const& f, bool catching = true, int timeout = 0) {
  try {
    execution_monitor monitor;
    return "returned " + std::to_string(monitor.execute(f, catching, timeout));
  } catch (execution_exception const& e) {
    return std::to_string(static_cast<int>(e.code())) + " " + std::string(e.what());
  }
}

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

void block_everything() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The calls of a thread that blocks every signal, as thread pools do: a fault, an arithmetic fault
// and a limit are each reported, and the thread's mask is as it was after each.
void calls_with_everything_blocked() {
  block_everything();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  say(outcome(write_through_null));
  say(outcome(arithmetic_fault));
  say(outcome(spin_forever, true, 1));
  say(outcome([] { return 3; }, true, 1));
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  bool same = true;
  for (int sig = 1; sig < NSIG; ++sig)
    same = same && sigismember(&before, sig) == sigismember(&after, sig);
  say(same ? "mask as before" : "mask changed");
}

int blocked_in_thread(bool scope) {
  std::thread([scope] {
    if (!scope) return calls_with_everything_blocked();
    execution_monitor::runner_scope const s;
    calls_with_everything_blocked();
  }).join();
  return 0;
}

// An outer limit over a caller that catches the reports of the inner calls and goes on: once the
// outer deadline has passed, the outer call ends with it too. The inner callback is made before the
// outer call: the outer limit abandons the frame of the inner call, and a callback made there
// would leak with it.
int catching_caller() {
  int caught = 0;
  quarv::unit_test::callback0<int> const spin(spin_forever);
  say(outcome(
      [&caught, &spin] {
        for (;;) {
          try {
            execution_monitor inner;
            inner.execute(spin, true, 0);
          } catch (execution_exception const&) {
            ++caught;
          }
        }
        return 0;
      },
      true, 1));
  say(caught <= 1 ? "the outer limit ended the outer call" : "the caller went on unlimited");
  return 0;
}

volatile sig_atomic_t g_noted = 0;
extern "C" void note_and_return(int) {
  g_noted = g_noted + 1;
  char const line[] = "noted a fault\n";
  ssize_t const n = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)n;
}

// A handler that notes a crash and returns, installed with SA_RESETHAND, on a thread without a
// trap while another thread's call is live: it runs once, and the fault then kills the process as
// it would without the monitor.
int reset_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_and_return;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  std::atomic<bool> live(false);
  std::thread other([&live] {
    outcome(
        [&live] {
          live = true;
          for (;;) pause();
          return 0;
        },
        true, 30);
  });
  while (!live) std::this_thread::yield();
  write_through_null();
  say("the fault was survived");
  _exit(3);
}

struct chained_seen {
  volatile sig_atomic_t calls;
  volatile sig_atomic_t self_blocked;
  volatile sig_atomic_t mask_blocked;
  volatile sig_atomic_t signo;
  volatile sig_atomic_t has_context;
};
chained_seen g_seen;

extern "C" void look_around(int sig, siginfo_t* info, void* ctx) {
  g_seen.calls = g_seen.calls + 1;
  g_seen.self_blocked = blocked(sig);
  g_seen.mask_blocked = blocked(SIGUSR1);
  g_seen.signo = info != nullptr ? info->si_signo : 0;
  g_seen.has_context = ctx != nullptr;
}

// The program's SA_SIGINFO handler with SA_NODEFER and a mask of its own, reached through the
// monitor's action on a thread without a trap: called as the kernel would call it.
int chained_flags() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = look_around;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  sigaction(SIGTRAP, &sa, nullptr);
  execution_monitor::runner_scope const scope;
  raise(SIGTRAP);
  say("calls " + std::to_string(g_seen.calls) + ", SIGTRAP blocked " +
      (g_seen.self_blocked ? "yes" : "no") + ", SIGUSR1 blocked " +
      (g_seen.mask_blocked ? "yes" : "no") + ", si_signo " + std::to_string(g_seen.signo) +
      ", context " + (g_seen.has_context ? "yes" : "no"));
  return 0;
}

extern "C" void tick(int) {}

// A read that blocks while the program's own SIGALRM ticks every 5 ms with SA_RESTART: the read is
// restarted, as it would be without the monitor, inside a limited call or a runner scope.
std::string read_through_ticks() {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::thread writer([&fds] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ssize_t const n = write(fds[1], "hello", 5);
    (void)n;
  });
  char buf[16];
  ssize_t const n = read(fds[0], buf, sizeof buf);
  int const error = errno;
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return n >= 0 ? "read " + std::to_string(n) + " bytes"
                : std::string("read: ") + std::strerror(error);
}

int restarted_read(bool scope) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = tick;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval const every_5ms = {{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every_5ms, nullptr);
  std::string seen;
  if (scope) {
    execution_monitor::runner_scope const s;
    seen = read_through_ticks();
  } else {
    outcome(
        [&seen] {
          seen = read_through_ticks();
          return 0;
        },
        true, 3);
  }
  itimerval const off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  say(seen);
  return 0;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  return "the child exited with " + std::to_string(WEXITSTATUS(status));
}

// A child forked inside a timed body that asks for untrapped children (a death test): it dies of
// the limit it inherited, as it would of a fault, instead of jumping back into its copy. The
// parent leaves that body at once and waits under a longer limit of its own.
int untrapped_child_limit() {
  std::string ended;
  say(outcome(
      [&ended] {
        pid_t pid = 0;
        outcome(
            [&pid] {
              quarv::detail::forked_child_untrapped const untrapped;
              pid = fork();
              if (pid == 0) {
                spin_forever();
                _exit(3);
              }
              return 0;
            },
            true, 1);
        int status = 0;
        waitpid(pid, &status, 0);
        ended = how_it_ended(status);
        return 0;
      },
      true, 10));
  say(ended);
  return 0;
}

// A child forked inside a trapping call is in the call too, with a trap and a limit of its own: its
// fault, or the limit it inherited, is reported in the child as in the parent. The parent's call
// returns at once and waits for the child after it.
int forked_in_call(bool limit) {
  pid_t const parent = getpid();
  std::string const line = outcome(
      [limit] {
        if (fork() != 0) return 0;
        return limit ? spin_forever() : write_through_null();
      },
      true, limit ? 1 : 0);
  if (getpid() != parent) {
    say("child: " + line);
    _exit(0);
  }
  int status = 0;
  wait(&status);
  say("parent: " + line);
  say(how_it_ended(status));
  return 0;
}

// raise(SIGTRAP) on a thread without a trap while a runner scope holds the monitor's action, the
// program's being SIG_DFL: no fault brings the signal back by itself, so the process must die of it
// as without the monitor. The line before it is the program's, which a monitor that crashed before
// the signal would not have let out.
int default_trap_in_scope() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTRAP, &dfl, nullptr);
  execution_monitor::runner_scope const scope;
  struct sigaction now;
  sigaction(SIGTRAP, nullptr, &now);
  say((now.sa_flags & SA_SIGINFO) != 0 ? "the monitor's action is in force"
                                       : "the monitor's action is not in force");
  raise(SIGTRAP);
  say("SIGTRAP was survived");
  return 3;
}

// A child of vfork() that faults dies of it; the parent carries on.
int vfork_fault() {
  std::string ended;
  say(outcome([&ended] {
    pid_t const pid = vfork();
    if (pid == 0) {
      // Quiet, so that an emulator's note of the child's death does not mix with the parent's.
      dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
      write_through_null();
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ended = how_it_ended(status);
    return 0;
  }));
  say(ended);
  return 0;
}

// A limit with trapping off while the program's own alternate stack is far too small for the
// handler: the library's is put in for the call, and the program's is back after it.
int small_stack_limit() {
  static char small[4096];
  stack_t own;
  own.ss_sp = small;
  own.ss_size = sizeof small;
  own.ss_flags = 0;
  if (sigaltstack(&own, nullptr) != 0) {
    say("sigaltstack refused 4 KiB");
    return 0;
  }
  say(outcome(spin_forever, false, 1));
  stack_t now;
  sigaltstack(nullptr, &now);
  say(now.ss_sp == small && now.ss_size == sizeof small ? "own stack back" : "own stack lost");
  return 0;
}

// No timer can be made (the queued-signal limit is reached): the call says so and does not run.
int no_timer() {
  rlimit const none = {0, 0};
  setrlimit(RLIMIT_SIGPENDING, &none);
  bool ran = false;
  say(outcome(
      [&ran] {
        ran = true;
        return spin_forever();
      },
      true, 1));
  say(ran ? "the function ran" : "the function did not run");
  return 0;
}

// system() cut by a limit inside a runner scope: it had blocked SIGCHLD for its wait, and the
// thread's mask is back as before the call.
int system_cut_in_scope() {
  execution_monitor::runner_scope const scope;
  say(outcome([] { return std::system("sleep 3"); }, true, 1));
  say(std::string("SIGCHLD blocked ") + (blocked(SIGCHLD) ? "yes" : "no"));
  return 0;
}

// execute() from a signal handler that may interrupt the same thread's installation of the
// actions: it never waits for the lock that thread holds.
std::atomic<long> g_returned(0);
std::atomic<long> g_refused(0);
quarv::unit_test::callback0<int> const* g_in_handler = nullptr;

extern "C" void call_from_handler(int) {
  int const saved = errno;
  try {
    execution_monitor monitor;
    monitor.execute(*g_in_handler, true, 0);
    ++g_returned;
  } catch (execution_exception const&) {
    ++g_refused;
  }
  errno = saved;
}

int handler_reentry() {
  quarv::unit_test::callback0<int> const body([] { return 0; });
  g_in_handler = &body;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = call_from_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_t const target = pthread_self();
  std::atomic<bool> done(false);
  // A signal every few microseconds: many land in the installation, and the thread still gets on
  // (under an emulator a handler's call takes longer than a signal's flight).
  std::thread sender([&] {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      usleep(10);
    }
  });
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  long calls = 0;
  execution_monitor monitor;
  while (std::chrono::steady_clock::now() < until) {
    monitor.execute(body, true, 0);
    ++calls;
  }
  done = true;
  sender.join();
  say(calls > 0 && g_returned + g_refused > 0 ? "every call ended" : "nothing ran");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  alarm(20);  // a watchdog: a mode that hangs meets SIGALRM (none of them blocks it for long)
  std::string const mode = argc > 1 ? argv[1] : "";
  if (mode == "blocked") {
    calls_with_everything_blocked();
    return 0;
  }
  if (mode == "blocked_thread") return blocked_in_thread(false);
  if (mode == "blocked_scope") return blocked_in_thread(true);
  if (mode == "catching_caller") return catching_caller();
  if (mode == "reset_handler") return reset_handler();
  if (mode == "chained_flags") return chained_flags();
  if (mode == "restarted_read") return restarted_read(false);
  if (mode == "restarted_read_scope") return restarted_read(true);
  if (mode == "untrapped_child_limit") return untrapped_child_limit();
  if (mode == "vfork_fault") return vfork_fault();
  if (mode == "forked_fault") return forked_in_call(false);
  if (mode == "forked_limit") return forked_in_call(true);
  if (mode == "default_trap_in_scope") return default_trap_in_scope();
  if (mode == "small_stack_limit") return small_stack_limit();
  if (mode == "no_timer") return no_timer();
  if (mode == "system_cut_in_scope") return system_cut_in_scope();
  if (mode == "handler_reentry") return handler_reentry();
  say("unknown mode '" + mode + "'");
  return 2;
}
