// SPDX-License-Identifier: MIT
// The monitor is available to the program as well: execute() runs any function returning int
// (here lambdas) and either returns its result or throws execution_exception. A timeout in
// seconds stops a call that runs too long. Each outcome is handled here, so the program itself
// succeeds.
//
// expected exit code: 0
// expected output: quick task returned 42
#include <chrono>
#include <iostream>
#include <thread>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

int cpp_main(int, char*[]) {
  quarv::execution_monitor monitor;
  int const timeout_seconds = 1;

  int const answer = monitor.execute([] { return 42; }, true, timeout_seconds);
  std::cout << "quick task returned " << answer << '\n';

  try {
    monitor.execute(
        [] {
          std::this_thread::sleep_for(std::chrono::seconds(30));
          return 0;
        },
        true, timeout_seconds);
    std::cout << "slow task finished in time\n";
    return 1;
  } catch (quarv::execution_exception const& e) {
    // The message views a buffer that the next report reuses: print or copy it right away.
    std::cout << "slow task stopped: " << static_cast<int>(e.code()) << ' ' << e.what() << '\n';
  }
  return 0;
}
