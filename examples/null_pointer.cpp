// SPDX-License-Identifier: MIT
// A write through a null pointer raises SIGSEGV; the monitor traps it and reports it like an
// exception, so the process still ends with one line and exit code 200 instead of a crash.
// (Set QUARV_TEST_CATCH_SYSTEM_ERRORS=no to let it crash, for a debugger or a core dump.)
//
// expected exit code: 200
// expected output: **** exception(225): signal: memory access violation
#include <cstring>

namespace {

struct record {
  int count;
};

record* find(char const* name) {
  static record known = {0};
  return std::strcmp(name, "known") == 0 ? &known : nullptr;
}

}  // namespace

// The fault is the point of this example: keep the undefined-behaviour sanitizer out of its way,
// and use a volatile access so the compiler leaves the write in.
__attribute__((no_sanitize("undefined"))) int cpp_main(int, char*[]) {
  record volatile* r = find("unknown");
  r->count = 1;
  return 0;
}
