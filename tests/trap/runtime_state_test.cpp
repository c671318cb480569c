// SPDX-License-Identifier: MIT
// The C++ runtime after a jump: a fault inside a catch block or in a destructor that runs during
// unwinding abandons frames the runtime keeps books on. After the report, the thread must be back
// to no caught and no uncaught exception, and the abandoned exception object must be released.
#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUNTIME_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNTIME_LSAN 1
#endif
#endif
#if defined(RUNTIME_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using quarv::execution_exception;
using quarv_test::write_through_null;

int g_destroyed = 0;

struct counted_error {
  ~counted_error() { ++g_destroyed; }
};

struct faults_when_destroyed {
  ~faults_when_destroyed() { write_through_null(); }
};

int fault_inside_catch() {
  try {
    throw counted_error();
  } catch (counted_error const&) {
    write_through_null();
  }
  return 0;
}

// The exception in flight is abandoned with its frames and leaks, as documented; the leak checker
// is told so for exactly this allocation.
int fault_while_unwinding() {
  faults_when_destroyed d;
#if defined(RUNTIME_LSAN)
  __lsan_disable();
#endif
  throw std::runtime_error("unwinding");
}

void after_unwinding() {
#if defined(RUNTIME_LSAN)
  __lsan_enable();
#endif
}

struct runtime_case {
  char const* name;
  int (*callback)();
  void (*after)();
  int destroyed;  // counted_error objects released by the report
};

void nothing() {}

TEST(RuntimeState, IsPutBackAfterAFaultWhereTheRuntimeKeepsBooks) {
  runtime_case const cases[] = {
      {"inside a catch block", fault_inside_catch, nothing, 1},
      {"in a destructor during unwinding", fault_while_unwinding, after_unwinding, 0},
  };
  for (runtime_case const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      g_destroyed = 0;
      quarv::execution_monitor monitor;
      try {
        monitor.execute(c.callback);
        ADD_FAILURE() << "the fault was not reported";
      } catch (execution_exception const& e) {
        EXPECT_EQ(e.code(), execution_exception::system_fatal_error);
      }
      c.after();
      EXPECT_EQ(std::uncaught_exceptions(), 0);
      EXPECT_EQ(std::current_exception(), nullptr) << "an abandoned exception is still current";
      EXPECT_EQ(g_destroyed, c.destroyed);
    }
  }
}

TEST(RuntimeState, ACatchBlockAroundTheCallIsLeftAsItWas) {
  try {
    throw std::logic_error("outer");
  } catch (std::logic_error const&) {
    quarv::execution_monitor monitor;
    EXPECT_THROW(monitor.execute(fault_inside_catch), execution_exception);
    std::exception_ptr const current = std::current_exception();
    ASSERT_NE(current, nullptr);
    try {
      std::rethrow_exception(current);
    } catch (std::logic_error const& e) {
      EXPECT_STREQ(e.what(), "outer") << "the catch outside the call must still be current";
    }
  }
  EXPECT_EQ(std::current_exception(), nullptr);
}

}  // namespace
