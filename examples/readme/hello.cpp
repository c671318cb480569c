// SPDX-License-Identifier: MIT
// hello.cpp
#include <stdexcept>

// Fails with the first argument as the exception's text; without arguments, returns 0.
int cpp_main(int argc, char* argv[]) {
  if (argc > 1) throw std::runtime_error(argv[1]);
  return 0;
}
