// SPDX-License-Identifier: MIT
// A program run by the library's main that does one thing whose outcome is the processor's to
// decide. argv[1] picks it:
//   int_divide    an integer division by zero, then print the quotient
//   float_divide  a floating-point division by zero, then print the quotient
//   builtin_trap  __builtin_trap(), the compiler's deliberate trap instruction
#include <iostream>
#include <string>

namespace {

// Volatile operands, so the compiler neither folds the division nor drops it; UndefinedBehavior-
// Sanitizer is kept out, since it would report the division instead of letting it happen.
__attribute__((noinline, no_sanitize("undefined"))) int int_divide() {
  int volatile zero = 0;
  int volatile q = 7 / zero;
  std::cout << "7 / 0 = " << q << std::endl;
  return 0;
}

__attribute__((noinline, no_sanitize("undefined"))) int float_divide() {
  double volatile zero = 0.0;
  double volatile q = 7.0 / zero;
  std::cout << "7.0 / 0 = " << q << std::endl;
  return 0;
}

}  // namespace

int cpp_main(int argc, char* argv[]) {
  std::string const mode = argc > 1 ? argv[1] : "";
  if (mode == "int_divide") return int_divide();
  if (mode == "float_divide") return float_divide();
  if (mode == "builtin_trap") __builtin_trap();
  std::cout << "unknown mode '" << mode << "'" << std::endl;
  return 2;
}
