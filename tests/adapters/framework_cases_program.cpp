// SPDX-License-Identifier: MIT
// The doctest and Catch2 adapters' edge cases: one source, built once for each framework
// (QUARV_CASES_DOCTEST or QUARV_CASES_CATCH2), the same test cases in both. The process test
// picks them by name. "--default-limit=N" first on the command line sets the program's default
// time limit, "--isolate" sets process isolation from the program.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#if defined(QUARV_CASES_DOCTEST)
#define DOCTEST_CONFIG_IMPLEMENT
#include <quarv/test/doctest.hpp>
#define CASE(name) QUARV_TEST_CASE(name)
#define TIMED_CASE(name, seconds) QUARV_TIMED_TEST_CASE(name, seconds)
#define PART(name) SUBCASE(name)
#define FIXTURE_CASE(fixture, name) QUARV_TEST_CASE_FIXTURE(fixture, name)
#define TYPED_CASE(name, ...) QUARV_TEST_CASE_TEMPLATE(name, TestType, __VA_ARGS__)
#define SCENARIO_CASE(name) QUARV_SCENARIO(name)
#elif defined(QUARV_CASES_CATCH2)
#define CATCH_CONFIG_RUNNER
#include <quarv/test/catch2.hpp>
#define CASE(name) QUARV_TEST_CASE(name)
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

// An INFO and a CAPTURE in force at the fault; the test case after it fails an assertion, whose
// report must not show them.
CASE("info then fault") {
  int const captured = 42;
  INFO("the info");
  CAPTURE(captured);
  quarv_test::write_through_null();
}
CASE("fails after info") { CHECK(1 == 2); }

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
  while (argc > 1) {
    if (std::strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
      quarv::monitored_test::set_default_time_limit(std::atof(argv[1] + sizeof prefix - 1));
    } else if (std::strcmp(argv[1], "--isolate") == 0) {
      quarv::monitored_test::set_isolation(quarv::monitored_test::isolation::process);
    } else {
      break;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
#if defined(QUARV_CASES_DOCTEST)
  doctest::Context context(argc, argv);
  return context.run();
#else
  return Catch::Session().run(argc, argv);
#endif
}
