// SPDX-License-Identifier: MIT
// A write through a null pointer three calls deep. With QUARV_VESKAL_BACKTRACE=yes the library's
// main follows its usual lines with the backtrace of the fault on standard error, innermost first:
// the function that wrote, each caller up to cpp_main, with file and line from the debug
// information (build with -g; without it, each frame shows its module and offset instead).
//
// expected exit code: 200
// expected output: **** exception(225): signal: memory access violation
// environment: QUARV_VESKAL_BACKTRACE=yes
// expected frames: store_setting, apply_line, load_config, cpp_main
#include <cstring>

namespace {

struct setting {
  char const* name;
  int value;
};

// Out of line, so that the caller cannot see the null coming and move the write out of its way.
__attribute__((noinline)) setting* find_setting(char const* name) {
  static setting known[] = {{"threads", 4}};
  return std::strcmp(name, known[0].name) == 0 ? &known[0] : nullptr;
}

}  // namespace

// Outside the unnamed namespace, so the trace names them plainly. The fault is the point: keep the
// undefined-behaviour sanitizer out of its way, use a volatile access so the write stays in, and
// keep the three calls apart so that each shows as itself.
__attribute__((noinline, no_sanitize("undefined"))) void store_setting(char const* name,
                                                                       int value) {
  setting volatile* s = find_setting(name);
  s->value = value;
}

__attribute__((noinline)) void apply_line(char const* line) { store_setting(line, 8); }

__attribute__((noinline)) void load_config() { apply_line("timeout"); }

int cpp_main(int, char*[]) {
  load_config();
  return 0;
}
