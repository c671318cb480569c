// SPDX-License-Identifier: MIT
// monitor.cpp: a program with a main of its own runs one piece of work under the monitor.
#include <iostream>
#include <stdexcept>
#include <string>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>  // operator<< for what()

int run_one_case() { throw std::runtime_error("case 3 failed"); }

int main() {
  quarv::execution_monitor monitor;
  try {
    int r = monitor.execute([] { return run_one_case(); },
                            /*catch_system_errors=*/true, /*timeout=*/5);  // seconds; 0: none
    std::cout << "result " << r << '\n';
  } catch (quarv::execution_exception const& e) {
    // what() is a quarv::unit_test::const_string: a view, not a copy
    std::cout << e.code() << ": " << e.what() << '\n';
    std::string const kept(e.what());  // a copy: what() views a buffer the next report reuses
    std::cerr << "kept: " << kept << '\n';
    return 1;
  }
  return 0;
}
