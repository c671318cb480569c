// SPDX-License-Identifier: MIT
// Prints the version that the headers carry, as the string and as its three numbers, for the
// package tests to hold against the package's own version. It has a main of its own and needs
// nothing but the headers.
#include <cstdio>

#include <quarv/version.hpp>

int main() {
  std::printf("%s %d.%d.%d\n", QUARV_VERSION, QUARV_VERSION_MAJOR, QUARV_VERSION_MINOR,
              QUARV_VERSION_PATCH);
  return 0;
}
