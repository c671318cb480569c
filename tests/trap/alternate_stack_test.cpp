// SPDX-License-Identifier: MIT
// The alternate signal stack: the program's own, of any size, is the one in force after every call;
// the library's serves during a trapping call only when the program's is too small or missing, and
// a thread that has none keeps it between calls.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/test/execution_monitor.hpp>

#include "faults.hpp"

namespace {

using quarv::execution_exception;
using quarv_test::write_through_null;

stack_t current_stack() {
  stack_t s;
  sigaltstack(nullptr, &s);
  return s;
}

struct stack_case {
  char const* name;
  std::size_t size;  // 0: none
  bool used_during_call;
};

TEST(AlternateStack, TheProgramsOwnIsInForceAfterEveryCallAndNoneGetsTheLibrarys) {
  std::size_t const large = 4 * static_cast<std::size_t>(sysconf(_SC_SIGSTKSZ)) + 65536;
  stack_case const cases[] = {
      {"none", 0, false},
      {"the classic 8192 bytes, too small", 8192, false},
      {"a large one", large, true},
  };
  for (stack_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> mem(c.size == 0 ? 1 : c.size);
    stack_t own;
    std::memset(&own, 0, sizeof own);
    own.ss_sp = mem.data();
    own.ss_size = c.size;
    own.ss_flags = c.size == 0 ? SS_DISABLE : 0;
    ASSERT_EQ(sigaltstack(&own, nullptr), 0);

    for (int round = 0; round < 2; ++round) {
      stack_t during;
      quarv::execution_monitor monitor;
      try {
        monitor.execute([&] {
          during = current_stack();
          return write_through_null();
        });
        ADD_FAILURE() << "not reported";
      } catch (execution_exception const& e) {
        EXPECT_EQ(e.code(), execution_exception::system_fatal_error);
      }
      EXPECT_EQ((during.ss_flags & SS_DISABLE) == 0, true) << "no stack for a stack overflow";
      EXPECT_EQ(during.ss_sp == own.ss_sp, c.used_during_call);

      stack_t const after = current_stack();
      if (c.size == 0) {
        // The library's stays, so that the thread's next call needs no system call for it.
        EXPECT_EQ(after.ss_flags & SS_DISABLE, 0) << "the library's stack went";
        EXPECT_EQ(after.ss_sp, during.ss_sp);
      } else {
        EXPECT_EQ(after.ss_sp, own.ss_sp);
        EXPECT_EQ(after.ss_size, own.ss_size);
        EXPECT_EQ(after.ss_flags & SS_DISABLE, 0);
      }
    }
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
}

}  // namespace
