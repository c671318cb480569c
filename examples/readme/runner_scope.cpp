// SPDX-License-Identifier: MIT
// runner_scope.cpp: a runner makes many monitored calls; one scope keeps the actions installed.
#include <iostream>

#include <quarv/test/execution_monitor.hpp>

int passes() { return 0; }
int fails() { throw 42; }

int main() {
  quarv::execution_monitor::runner_scope scope;  // for the whole run
  quarv::execution_monitor monitor;
  int failed = 0;
  for (int (*test)() : {passes, fails, passes}) {
    try {
      monitor.execute(test, true, 5);
    } catch (quarv::execution_exception const&) {
      ++failed;
    }
  }
  std::cout << failed << " of 3 failed\n";
  return failed;
}
