// SPDX-License-Identifier: MIT
// The doctest and Catch2 adapters' edge cases: one source, built once for each framework
// (QUARV_CASES_DOCTEST or QUARV_CASES_CATCH2), the same test cases in both. The process test
// picks them by name. "--default-limit=N" first on the command line sets the program's default
// time limit, "--isolate" sets process isolation from the program, "--check-actions" has the
// program say after the run whether the signal actions and the alternate stack are as before it.
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(QUARV_CASES_DOCTEST)
#define DOCTEST_CONFIG_IMPLEMENT
#include <quarv/test/doctest.hpp>
#define CASE(name) QUARV_TEST_CASE(name)
#define PLAIN_CASE(name) TEST_CASE(name)
#define TIMED_CASE(name, seconds) QUARV_TIMED_TEST_CASE(name, seconds)
#define PART(name) SUBCASE(name)
#define FIXTURE_CASE(fixture, name) QUARV_TEST_CASE_FIXTURE(fixture, name)
#define TYPED_CASE(name, ...) QUARV_TEST_CASE_TEMPLATE(name, TestType, __VA_ARGS__)
#define SCENARIO_CASE(name) QUARV_SCENARIO(name)
#elif defined(QUARV_CASES_CATCH2)
#define CATCH_CONFIG_RUNNER
#include <quarv/test/catch2.hpp>
#define CASE(name) QUARV_TEST_CASE(name)
#define PLAIN_CASE(name) TEST_CASE(name)
#define TIMED_CASE(name, seconds) QUARV_TIMED_TEST_CASE(name, "", seconds)
#define PART(name) SECTION(name)
#define FIXTURE_CASE(fixture, name) QUARV_TEST_CASE_METHOD(fixture, name)
#define TYPED_CASE(name, ...) QUARV_TEMPLATE_TEST_CASE(name, "", __VA_ARGS__)
#define SCENARIO_CASE(name) QUARV_SCENARIO(name)
#else
#error "define QUARV_CASES_DOCTEST or QUARV_CASES_CATCH2"
#endif

#include "faults.hpp"

namespace {

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

void spin_for(double seconds) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// glibc aborts inside free, holding the arena's lock: in a program that has started a thread
// the lock is real, and the next allocation would wait on it for ever. The block is too large for
// the per-thread cache, whose check comes before the lock.
__attribute__((noinline)) void double_free() {
  std::thread([] {}).join();
  char* volatile p = static_cast<char*>(std::malloc(4000));
  char* volatile after = static_cast<char*>(std::malloc(4000));
  std::free(p);
  std::free(p);
  std::free(after);
}

// Where it failed: a fault in a helper that the body calls, neither call its function's last act
// (which an optimiser may turn into a jump, and the caller's frame is then gone from the stack).
__attribute__((noinline)) void fault_in_a_helper() {
  quarv_test::write_through_null();  // the helper's
  std::printf("not reached\n");
}

// A fault inside a function the compiler knows cannot throw: the call has nothing to run, so the
// monitor's unwind leaves the caller's frame behind, with what the framework kept in it.
void write_through_null_noexcept() noexcept { quarv_test::write_through_null(); }

// The actions of the signals the monitor or the framework take, and the alternate stack.
struct signal_state {
  static int const count = 9;
  struct sigaction actions[count];
  stack_t stack;

  static int signal(int i) {
    static int const numbers[count] = {SIGFPE,  SIGTRAP, SIGSEGV, SIGBUS, SIGABRT,
                                       SIGALRM, SIGINT,  SIGILL,  SIGTERM};
    return numbers[i];
  }
  static signal_state now() {
    signal_state s;
    for (int i = 0; i < count; ++i) sigaction(signal(i), nullptr, &s.actions[i]);
    sigaltstack(nullptr, &s.stack);
    return s;
  }
  // The signals whose actions differ from other's, and "stack" when the stacks do; empty if none.
  // Of the flags, those a program sets (the C library adds one of its own when it installs).
  std::string differences(signal_state const& other) const {
    int const flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER | SA_RESTART;
    std::string text;
    for (int i = 0; i < count; ++i) {
      struct sigaction const& a = actions[i];
      struct sigaction const& b = other.actions[i];
      if (a.sa_handler != b.sa_handler || (a.sa_flags & flags) != (b.sa_flags & flags))
        text += (text.empty() ? "" : ", ") + std::string(strsignal(signal(i)));
    }
    if (stack.ss_sp != other.stack.ss_sp || stack.ss_flags != other.stack.ss_flags)
      text += text.empty() ? "stack" : ", stack";
    return text;
  }
};

struct faulting_constructor {
  faulting_constructor() { quarv_test::write_through_null(); }
};

struct faulting_destructor {
  ~faulting_destructor() { quarv_test::call_abort(); }
};

struct counting {
  int count = 1;
};

}  // namespace

// Two faults in a row, each inside the framework's own signal actions for its test case.
CASE("first fault") { quarv_test::write_through_null(); }
CASE("second fault") { quarv_test::write_through_null(); }

// A fault in a section or subcase fails that run of the body, which ends it as a failed REQUIRE
// would; then as the framework goes on after one: Catch2 runs the other section, doctest ends.
CASE("sections") {
  PART("faults") { quarv_test::write_through_null(); }
  PART("passes") { CHECK(1 == 1); }
}
CASE("later section faults") {
  PART("passes") { CHECK(1 == 1); }
  PART("faults") { quarv_test::write_through_null(); }
}
CASE("nested") {
  PART("outer") {
    PART("inner") { quarv_test::call_abort(); }
  }
}
CASE("after nested") { CHECK(2 == 2); }
// The same with an exception the framework describes itself: the reports read alike.
CASE("nested throw") {
  PART("outer") {
    PART("inner") { throw std::runtime_error("thrown"); }
  }
}

// An INFO and a CAPTURE in force at the fault; the test case after it fails an assertion, whose
// report must not show them.
CASE("info then fault") {
  int const captured = 42;
  INFO("the info");
  CAPTURE(captured);
  quarv_test::write_through_null();
}
CASE("fails after info") { CHECK(1 == 2); }
CASE("info then throw") {
  int const captured = 42;
  INFO("the info");
  CAPTURE(captured);
  throw std::runtime_error("thrown");
}

// The same in frames that the fault leaves behind: the adapter puts the framework's state back.
CASE("info then fault left behind") {
  int const captured = 42;
  INFO("the info");
  CAPTURE(captured);
  write_through_null_noexcept();
}
CASE("section fault left behind") {
  PART("faults") { write_through_null_noexcept(); }
  PART("passes") { CHECK(1 == 1); }
}
CASE("fails after left behind") { CHECK(1 == 2); }

// The other two signals the framework also installs a handler of its own for, and a stack
// overflow, whose handler has to run on the alternate stack in force.
CASE("arithmetic fault") { quarv_test::arithmetic_fault(); }
CASE("stack overflow") { quarv_test::overflow_the_stack(); }

// The failure names the frames from the fault up to the body.
CASE("where it failed") {
  fault_in_a_helper();
  std::printf("not reached\n");
}

// The framework describes a thrown std::string itself; an int is the monitor's.
CASE("string") { throw std::string("from a string"); }
CASE("int") { throw 7; }

// Limits: the default; a body well under a limit of half a second; a test's own 0 is none.
CASE("uses the default limit") { spin_forever(); }
CASE("short body") { spin_for(0.2); }
TIMED_CASE("own zero", 0) { spin_for(1.5); }

// A fixture's constructor and destructor are monitored with the body.
FIXTURE_CASE(faulting_constructor, "fixture constructor faults") { std::printf("body ran\n"); }
FIXTURE_CASE(faulting_destructor, "fixture destructor aborts") { std::printf("body ran\n"); }
FIXTURE_CASE(counting, "fixture body faults") {
  count = 2;
  quarv_test::write_through_null();
}

// Each instance of a template test case alone.
TYPED_CASE("typed", int, double) {
  if (sizeof(TestType) == sizeof(double)) quarv_test::write_through_null();
  std::printf("%d bytes passed\n", static_cast<int>(sizeof(TestType)));
}

SCENARIO_CASE("scenario") {
  GIVEN("a null pointer") {
    WHEN("it is written through") {
      THEN("the test case fails") { quarv_test::write_through_null(); }
    }
  }
}

// A body that corrupts the heap: glibc aborts inside free. The test case after it allocates.
CASE("double free") { double_free(); }
CASE("allocates after") {
  std::string const text(1000, 'x');
  std::printf("allocated %zu\n", text.size());
}

// What the monitor does not take: a signal that the framework's own handler reports as a crash,
// and an exit. Only a test's own process ends with them.
CASE("illegal instruction") { raise(SIGILL); }
CASE("exits") { std::exit(3); }
CASE("after untrapped") { std::printf("the run goes on\n"); }

// A plain test case's own monitored call gets its report, and between monitored test cases the
// framework's own handler is in force for a fault (the one it installs for SIGILL too).
PLAIN_CASE("plain execute") {
  quarv::execution_monitor monitor;
  int code = 0;
  try {
    monitor.execute(quarv_test::write_through_null);
  } catch (quarv::execution_exception const& e) {
    code = e.code();
  }
  CHECK(code == quarv::execution_exception::system_fatal_error);
}
PLAIN_CASE("framework handler") {
  struct sigaction segv;
  struct sigaction ill;
  sigaction(SIGSEGV, nullptr, &segv);
  sigaction(SIGILL, nullptr, &ill);
  bool const framework = segv.sa_handler != SIG_DFL && segv.sa_handler == ill.sa_handler;
  std::printf("the framework's handler for SIGSEGV: %s\n", framework ? "in force" : "not in force");
}

#if defined(QUARV_CASES_CATCH2)
// A generator's state lives from one run of the test case to the next: not in a process of its own.
CASE("generator") {
  int const i = GENERATE(1, 2);
  CHECK(i > 0);
}
#endif

// Output of every kind, and a failed assertion between: in order, in both modes.
CASE("output") {
  std::printf("printf before\n");
  std::cout << "cout before" << std::endl;
  CHECK(1 == 2);
  std::fprintf(stderr, "stderr after\n");
  std::cout << "cout after" << std::endl;
}

int main(int argc, char** argv) {
  char const prefix[] = "--default-limit=";
  bool check_actions = false;
  while (argc > 1) {
    if (std::strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
      quarv::monitored_test::set_default_time_limit(std::atof(argv[1] + sizeof prefix - 1));
    } else if (std::strcmp(argv[1], "--isolate") == 0) {
      quarv::monitored_test::set_isolation(quarv::monitored_test::isolation::process);
    } else if (std::strcmp(argv[1], "--check-actions") == 0) {
      check_actions = true;
    } else {
      break;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  signal_state const before = signal_state::now();
#if defined(QUARV_CASES_DOCTEST)
  doctest::Context context(argc, argv);
  int const status = context.run();
#else
  int const status = Catch::Session().run(argc, argv);
#endif
  if (check_actions) {
    std::string const changed = signal_state::now().differences(before);
    std::printf("after the run: %s\n", changed.empty()
                                           ? "the signal actions and the stack as before"
                                           : ("changed: " + changed).c_str());
  }
  return status;
}
