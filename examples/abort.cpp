// SPDX-License-Identifier: MIT
// abort() raises SIGABRT; the monitor traps it too. Here a broken invariant stops the program on
// purpose, and the report names the signal.
//
// A trapped signal leaves cpp_main by a jump, not by unwinding: objects in the abandoned frames
// are not destroyed. That is harmless at the end of a program, but it is why this example keeps
// nothing on the heap while it may fault.
//
// expected exit code: 200
// expected output: **** exception(210): signal: SIGABRT (application abort requested)
#include <cstdlib>

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

}  // namespace

int cpp_main(int, char*[]) {
  int queue[] = {3, 1, 2};
  int size = 3;
  --size;            // take the last element off
  check(size == 3);  // wrong on purpose: one element is gone
  return queue[size - 1];
}
