// SPDX-License-Identifier: MIT
// The GoogleTest adapter's settings and edge cases, one test per behaviour; the process test picks
// one with --gtest_filter. "--default-limit=N" first on the command line sets the program's
// default time limit before GoogleTest starts; "--isolate" sets process isolation from the
// program; "--probe-unwinding" only says whether the monitor unwinds a faulting body's frames.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <quarv/test/gtest.hpp>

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

int throw_int() { throw 7; }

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
// monitor's unwind leaves the caller's frame behind, with what GoogleTest kept in it.
void write_through_null_noexcept() noexcept { quarv_test::write_through_null(); }

class Counter : public ::testing::Test {
 protected:
  void SetUp() override { count = 1; }
  void TearDown() override { std::printf("tear-down saw %d\n", count); }
  int count = 0;
};

class FaultingSetUp : public ::testing::Test {
 protected:
  void SetUp() override { quarv_test::write_through_null(); }
  void TearDown() override { std::printf("tear-down ran\n"); }
};

class FaultingTearDown : public ::testing::Test {
 protected:
  void TearDown() override { quarv_test::call_abort(); }
};

class FaultingConstructor : public ::testing::Test {
 protected:
  FaultingConstructor() { quarv_test::write_through_null(); }
};

class Params : public ::testing::TestWithParam<int> {};

template <typename T>
class Typed : public ::testing::Test {
 protected:
  T value = T();
};
typedef ::testing::Types<int, double> TypedTypes;
TYPED_TEST_SUITE(Typed, TypedTypes, );

}  // namespace

// Limits: the default (from the program or the environment) and a test's own.
QUARV_TEST(Limits, UsesTheDefault) { spin_forever(); }
QUARV_TIMED_TEST(Limits, OwnLimit, 1) { spin_forever(); }
// Half a second with the default at 0.5, none of its own: a 0.2 s body passes, a hang does not.
QUARV_TEST(Limits, ShortBody) { spin_for(0.2); }
// A test's own 0 means no limit, whatever the default.
QUARV_TIMED_TEST(Limits, OwnZero, 0) { spin_for(1.5); }

// Exceptions GoogleTest cannot describe get the monitor's report.
QUARV_TEST(Exceptions, ExecutionException) {
  throw quarv::execution_exception(quarv::execution_exception::user_error, "told to stop");
}
QUARV_TEST(Exceptions, NestedReport) {
  quarv::execution_monitor inner;
  inner.execute(throw_int);
}
QUARV_TEST(Exceptions, Int) { throw 7; }
QUARV_TEST(Exceptions, Aborted) {
  throw quarv::execution_aborted();  // ends the body early, as a success
}

// Plain and monitored tests share a suite and a fixture; a fault does not skip the tear-down.
TEST(Mixed, Plain) {}
QUARV_TEST(Mixed, Monitored) { quarv_test::write_through_null(); }
TEST_F(Counter, Plain) { EXPECT_EQ(1, count); }
QUARV_TEST_F(Counter, Monitored) {
  count = 2;
  quarv_test::write_through_null();
}

// Two faults in a row in one process, the second in a test after the first.
QUARV_TEST(Repeated, First) { quarv_test::write_through_null(); }
QUARV_TEST(Repeated, Second) { quarv_test::write_through_null(); }

// A death test's child dies of its fault instead of jumping back into the copied test run.
QUARV_TEST(Death, ChildDiesOfItsFault) {
  EXPECT_EXIT(quarv_test::write_through_null(), ::testing::KilledBySignal(SIGSEGV), "");
}
QUARV_TEST(Death, RunsOnce) { std::printf("runs once\n"); }

// A plain test that faults after a monitored one: nothing of the monitor is left in its way.
TEST(PlainAfter, Faults) { quarv_test::write_through_null(); }

// GoogleTest's own state in the body's frames when the fault comes: a trace, a check of
// expected failures (whose reporter stands in for the real one), a capture of the output. The
// test after each shows whether it was left behind.
QUARV_TEST(State, FaultUnderTrace) {
  SCOPED_TRACE("inside the trace");
  quarv_test::write_through_null();
}
QUARV_TEST(State, FailsAfterTrace) { EXPECT_EQ(1, 2); }
QUARV_TEST(State, FaultInFatalFailureCheck) {
  EXPECT_FATAL_FAILURE(quarv_test::write_through_null(), "never");
}
QUARV_TEST(State, FaultInNonfatalFailureCheck) {
  EXPECT_NONFATAL_FAILURE(quarv_test::write_through_null(), "never");
}
QUARV_TEST(State, FailsAfterCheck) { EXPECT_EQ(1, 2); }
QUARV_TEST(State, FaultWhileCapturing) {
  ::testing::internal::CaptureStdout();
  std::printf("captured\n");
  quarv_test::write_through_null();
}
QUARV_TEST(State, PrintsAfterCapture) { std::printf("printed after the capture\n"); }

// The same state in a frame that the fault leaves behind: the adapter puts it back itself.
QUARV_TEST(LeftBehind, FaultUnderTrace) {
  SCOPED_TRACE("inside the trace");
  write_through_null_noexcept();
}
QUARV_TEST(LeftBehind, FaultInNonfatalFailureCheck) {
  EXPECT_NONFATAL_FAILURE(write_through_null_noexcept(), "never");
}
QUARV_TEST(LeftBehind, FaultInCheckOnAllThreads) {
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(write_through_null_noexcept(), "never");
}
QUARV_TEST(LeftBehind, FaultWhileCapturing) {
  ::testing::internal::CaptureStdout();
  std::printf("captured\n");
  write_through_null_noexcept();
}
QUARV_TEST(LeftBehind, FailsAfter) { EXPECT_EQ(1, 2); }
QUARV_TEST(LeftBehind, PrintsAfter) { std::printf("printed after\n"); }

// The failure names the frames from the fault up to the body.
QUARV_TEST(Where, Failed) {
  fault_in_a_helper();
  std::printf("not reached\n");
}
QUARV_TIMED_TEST(Where, TimedOut, 0.5) {
  spin_forever();
  std::printf("not reached\n");
}

// With --gtest_break_on_failure a failed assertion traps, and ends the run, as without the adapter.
QUARV_TEST(Break, FailedAssertion) { EXPECT_EQ(1, 2); }

// A body that corrupts the heap: glibc aborts inside free. The test after it allocates.
QUARV_TEST(Heap, DoubleFree) { double_free(); }
QUARV_TEST(Heap, AllocatesAfter) {
  std::string const text(1000, 'x');
  std::printf("allocated %zu\n", text.size());
}

// What a body leaves in its process: a write to the program's memory, a thread still running. In
// a process of the test's own, both end with it.
int written_by_a_test = 0;
QUARV_TEST(Isolation, Writes) { written_by_a_test = 1; }
QUARV_TEST(Isolation, Reads) { std::printf("the earlier test's write: %d\n", written_by_a_test); }
// The thread waits for the next test to let it print: 1 started, 2 may print, 3 has printed.
std::atomic<int> left_thread(0);
QUARV_TEST(Isolation, LeavesAThread) {
  left_thread = 1;
  std::thread([] {
    while (left_thread.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("the thread a test left still runs\n");
    std::fflush(stdout);
    left_thread = 3;
  }).detach();
}
QUARV_TEST(Isolation, LooksForTheThread) {
  if (left_thread.load() != 1) return;  // no thread of an earlier test in this process
  left_thread = 2;
  for (int i = 0; i < 10000 && left_thread.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What the monitor does not take: a signal it does not trap, an exit, a body that blocks the
// limit's signal. Only a test's own process ends with them (at the limit, for the last).
QUARV_TEST(Untrapped, IllegalInstruction) { raise(SIGILL); }
QUARV_TEST(Untrapped, Exits) { std::exit(3); }
QUARV_TEST(Untrapped, BlocksTheLimit) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  spin_forever();
}
QUARV_TEST(Untrapped, After) { std::printf("the run goes on\n"); }

// Output of every kind, and an assertion result between: in order, in both modes.
QUARV_TEST(Output, Interleaved) {
  std::printf("printf before\n");
  std::cout << "cout before" << std::endl;
  ADD_FAILURE() << "in the middle";
  std::fprintf(stderr, "stderr after\n");
  std::cout << "cout after" << std::endl;
}
QUARV_TEST(Output, SkipsAfterSuccess) {
  SUCCEED();
  GTEST_SKIP() << "skipped on purpose";
}

// The fixture's parts are monitored: a fault in SetUp skips the body and TearDown still runs (in
// a test's own process only in-process: after a fault nothing more of it runs); one in TearDown
// and one in the constructor fail the test.
QUARV_TEST_F(FaultingSetUp, Body) { std::printf("body ran\n"); }
QUARV_TEST_F(FaultingTearDown, Body) { std::printf("body ran\n"); }
QUARV_TEST_F(FaultingConstructor, Body) { std::printf("body ran\n"); }

// The parameterized and typed forms: the instance whose body faults fails alone.
QUARV_TEST_P(Params, FaultsOnOne) {
  if (GetParam() == 1) quarv_test::write_through_null();
  std::printf("param %d passed\n", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Values, Params, ::testing::Values(0, 1, 2));
QUARV_TYPED_TEST(Typed, FaultsOnDouble) {
  if (sizeof(TypeParam) == sizeof(double)) quarv_test::write_through_null();
  std::printf("value %d passed\n", static_cast<int>(this->value));
}

// Whether a fault unwinds the body's frames (the destructor of a local runs) or jumps over them.
static int probe_unwinding() {
  struct flag {
    bool* ran;
    ~flag() { *ran = true; }
  };
  bool ran = false;
  auto body = [&ran]() -> int {
    flag const f = {&ran};
    static_cast<void>(f);
    quarv_test::write_through_null();
    return 0;
  };
  try {
    quarv::execution_monitor().execute(body);
  } catch (quarv::execution_exception const&) {
  }
  std::printf("%s\n", ran ? "unwinds" : "jumps");
  return 0;
}

int main(int argc, char** argv) {
  char const prefix[] = "--default-limit=";
  while (argc > 1) {
    if (std::strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
      quarv::monitored_test::set_default_time_limit(std::atof(argv[1] + sizeof prefix - 1));
    } else if (std::strcmp(argv[1], "--isolate") == 0) {
      quarv::monitored_test::set_isolation(quarv::monitored_test::isolation::process);
    } else if (std::strcmp(argv[1], "--probe-unwinding") == 0) {
      return probe_unwinding();
    } else {
      break;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
