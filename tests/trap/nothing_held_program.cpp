// SPDX-License-Identifier: MIT
// A call ended by its time limit or by a fault leaves nothing held: each mode ends one call (or a
// run of them) in the middle of something that holds a lock, then checks from another thread, with
// a deadline, that the lock can be taken. Prints the report and the verdict; a lock still held
// ends the process at once with exit code 3, since exit could wait on it too.
//
//   condition_wait       std::condition_variable::wait; the mutex, unlocked by unique_lock
//   shared_reader_waits  waiting for a read lock that a writer holds; a writer after it
//   shared_reader_holds  a read lock held while the body loops; a writer after it
//   fault_under_lock     a fault under a lock_guard; the mutex
//   destructor_faults    a fault whose unwind faults again in a destructor; the next call
//   allocating           20 calls ended while allocating; the allocator (run under jemalloc too)
//   formatting           20 calls ended while formatting numbers in ostringstreams; the locale
//   plugin_constructor   dlopen of a plugin whose constructor outlasts the limit; the loader
//   phdr_callback        a dl_iterate_phdr callback that outlasts the limit; the loader
//   copying              a loop of 64 MiB memcpy calls; it must end with the report
//   backtracking         regexec with back-references, which never returns within the bound
//   static_init          a static local's initialiser cut by the limit; the next use
//   call_once            std::call_once's callable outlasting the limit; the flag
#include <dlfcn.h>
#include <link.h>
#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using namespace std::chrono_literals;
using quarv::execution_exception;
using quarv::execution_monitor;

void say(std::string const& text) {
  std::string const line = text + "\n";
  ssize_t const n = write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

std::string outcome(std::function<int()> const& f, std::chrono::nanoseconds limit = 0ns) {
  try {
    execution_monitor monitor;
    return "returned " + std::to_string(monitor.execute(f, true, limit));
  } catch (execution_exception const& e) {
    return std::to_string(static_cast<int>(e.code())) + " " + std::string(e.what());
  }
}

// Runs f on another thread and waits two seconds for it: a lock left held makes it wait for ever.
// The thread is left behind then, and the process ends at once.
void expect_free(char const* what, std::function<void()> f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([f, done] {
    f();
    done->store(true);
  }).detach();
  auto const until = std::chrono::steady_clock::now() + 2s;
  while (!done->load() && std::chrono::steady_clock::now() < until) usleep(1000);
  if (!done->load()) {
    say(std::string(what) + " is held");
    _exit(3);
  }
  say(std::string(what) + " is free");
}

void spin(std::chrono::milliseconds d) {
  auto const until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Called through pointers the compiler cannot see through, as functions of another file are: a
// call it knows cannot throw gets no cleanup in its caller's table, and then nothing can run the
// caller's destructors at that point, the unwind's included.
void (*volatile spin_for)(std::chrono::milliseconds) = spin;
int (*volatile fault)() = quarv_test::write_through_null;

int condition_wait() {
  std::mutex m;
  std::condition_variable cv;
  say(outcome(
      [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock);
        return 0;
      },
      50ms));
  expect_free("the mutex", [&] { std::lock_guard<std::mutex> g(m); });
  return 0;
}

int shared_reader(bool waits) {
  std::shared_mutex sm;
  std::atomic<bool> writer_holds(false);
  std::thread writer;
  if (waits) {
    writer = std::thread([&] {
      std::unique_lock<std::shared_mutex> w(sm);
      writer_holds = true;
      std::this_thread::sleep_for(200ms);  // past the limit: the reader waits, then gets it
    });
    while (!writer_holds) usleep(100);
  }
  say(outcome(
      [&] {
        std::shared_lock<std::shared_mutex> r(sm);
        for (;;) spin_for(1ms);
        return 0;
      },
      // Holding: a limit well past the acquisition, which an emulator may take milliseconds for.
      waits ? 50ms : 200ms));
  if (writer.joinable()) writer.join();
  expect_free("the shared mutex", [&] { std::unique_lock<std::shared_mutex> w(sm); });
  return 0;
}

int fault_under_lock() {
  std::mutex m;
  say(outcome([&] {
    std::lock_guard<std::mutex> g(m);
    return fault();
  }));
  expect_free("the mutex", [&] { std::lock_guard<std::mutex> g(m); });
  return 0;
}

struct faults_on_destruction {
  ~faults_on_destruction() { quarv_test::write_through_null(); }
};

int destructor_faults() {
  std::mutex m;
  say(outcome([&] {
    std::lock_guard<std::mutex> g(m);
    faults_on_destruction f;
    return fault();
  }));
  say(outcome([] { return 3; }));
  return 0;
}

// Spins in a destructor that an exception's unwinding runs, past the call's limit.
struct slow_on_unwind {
  ~slow_on_unwind() { spin_for(300ms); }
};

int exception_on_its_way() {
  // A throw before the call, so that the call's own comes well before its limit: an emulator
  // takes long over the first throw's code.
  try {
    throw 0;
  } catch (int) {
  }
  int caught = 0;
  say(outcome(
      [&] {
        try {
          slow_on_unwind const s;
          static_cast<void>(s);
          throw 1;
        } catch (int) {
          ++caught;
        }
        for (;;) spin_for(1ms);
        return 0;
      },
      50ms));
  say("caught " + std::to_string(caught));
  return 0;
}

int allocating() {
  std::vector<std::string> last;
  int reports = 0;
  for (int i = 0; i < 20; ++i) {
    std::string const r = outcome(
        [] {
          // Each string is changed inside the C++ runtime's own functions, which a limit waits
          // for: the call's frame then ends at a call's boundary, never half-way through a
          // container's inline moves (unwound there, a container is destroyed as it is).
          std::string kept[64];
          for (unsigned n = 0;; ++n) kept[n % 64].assign(64 + n % 4000, 'x');
          return 0;
        },
        20ms);
    reports += r.compare(0, 3, "215") == 0;
  }
  say(std::to_string(reports) + " of 20 calls ended by their limit");
  expect_free("the allocator", [] { std::string s(100000, 'x'); });
  return 0;
}

int formatting() {
  int reports = 0;
  for (int i = 0; i < 20; ++i) {
    std::string const r = outcome(
        [] {
          for (long n = 0;; ++n) {
            std::ostringstream o;
            o << n << ' ' << 0.5 * static_cast<double>(n);
          }
          return 0;
        },
        20ms);
    reports += r.compare(0, 3, "215") == 0;
  }
  say(std::to_string(reports) + " of 20 calls ended by their limit");
  expect_free("the locale", [] {
    std::ostringstream o;
    o << 42;
  });
  return 0;
}

int plugin_constructor(char const* path) {
  say(outcome(
      [path] {
        void* const h = dlopen(path, RTLD_NOW);
        if (h == nullptr) say(dlerror());
        return 0;
      },
      50ms));
  expect_free("the loader", [] {
    void* const self = dlopen(nullptr, RTLD_NOW);
    dlclose(self);
  });
  return 0;
}

int phdr_callback() {
  say(outcome(
      [] {
        dl_iterate_phdr(
            [](dl_phdr_info*, std::size_t, void*) {
              spin_for(200ms);
              return 1;
            },
            nullptr);
        return 0;
      },
      50ms));
  expect_free("the loader", [] {
    dl_iterate_phdr([](dl_phdr_info*, std::size_t, void*) { return 1; }, nullptr);
  });
  return 0;
}

int copying() {
  std::size_t const size = std::size_t(64) << 20;
  std::vector<char> from(size, 'x');
  std::vector<char> to(size);
  say(outcome(
      [&] {
        for (;;) {
          std::memcpy(to.data(), from.data(), size);
          from[0] = to[size - 1];
        }
        return 0;
      },
      50ms));
  return 0;
}

int backtracking() {
  regex_t re;
  if (regcomp(&re, "(a*)*(a*)*\\1\\2\\1\\2d", REG_EXTENDED) != 0) return 2;
  std::string const text(60, 'a');
  say(outcome([&] { return regexec(&re, text.c_str(), 0, nullptr, 0); }, 50ms));
  say("the call came back");
  return 0;
}

int g_initialised = 0;
std::atomic<bool> g_released(false);
void tick() {}
void (*volatile g_tick)() = tick;

// Loops in the program's own code until released, so that the limit cuts it there; a frame of its
// own, since the interrupted frame itself is never unwound when the signal comes between calls.
__attribute__((noinline)) int slow_value() {
  ++g_initialised;
  while (!g_released.load()) g_tick();
  return 7;
}

int static_value() {
  static int const value = slow_value();
  return value;
}

int static_init() {
  std::thread([] {
    std::this_thread::sleep_for(300ms);
    g_released = true;
  }).detach();
  say(outcome(static_value, 50ms));
  say(outcome(static_value));
  say("initialised " + std::to_string(g_initialised) + " times");
  return 0;
}

int call_once() {
  std::once_flag flag;
  int runs = 0;
  auto const once = [&] { std::call_once(flag, [&] { ++runs, spin_for(200ms); }); };
  say(outcome(
      [&] {
        once();
        for (;;) spin_for(1ms);
        return 0;
      },
      50ms));
  expect_free("the once flag", once);
  say("the callable ran " + std::to_string(runs) + " time" + (runs == 1 ? "" : "s"));
  return 0;
}

}  // namespace

// A call that a limit ends at the return of a function of the system's leaks what that function
// had just made for its caller (a string built in place, say): the unwind passes that point as it
// was during the call. The calls here end at such points on purpose, so the leak checker has
// nothing to say.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char* argv[]) {
  alarm(30);  // a hang ends as a death by SIGALRM, never as a stuck test
  std::string const mode = argc > 1 ? argv[1] : "";
  if (mode == "condition_wait") return condition_wait();
  if (mode == "shared_reader_waits") return shared_reader(true);
  if (mode == "shared_reader_holds") return shared_reader(false);
  if (mode == "fault_under_lock") return fault_under_lock();
  if (mode == "destructor_faults") return destructor_faults();
  if (mode == "exception_on_its_way") return exception_on_its_way();
  if (mode == "allocating") return allocating();
  if (mode == "formatting") return formatting();
  if (mode == "plugin_constructor" && argc > 2) return plugin_constructor(argv[2]);
  if (mode == "phdr_callback") return phdr_callback();
  if (mode == "copying") return copying();
  if (mode == "backtracking") return backtracking();
  if (mode == "static_init") return static_init();
  if (mode == "call_once") return call_once();
  say("unknown mode '" + mode + "'");
  return 2;
}
