// SPDX-License-Identifier: MIT
// A program that uses an installed quarv the way its users do: it defines cpp_main, so the
// library supplies main, and it also runs callbacks of its own through the monitor.
//
// No argument: both monitored calls report, cpp_main returns 0. Argument "segv": cpp_main then
// writes through a null pointer, which main must report as a trapped signal.
#include <cstring>
#include <iostream>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

namespace {

struct returns_seven {
  int operator()() const { return 7; }
};

struct throws_c_string {
  int operator()() const { throw "from the callback"; }
};

__attribute__((no_sanitize("undefined"))) void write_through_null() {
  volatile int* p = nullptr;
  *p = 1;
}

}  // namespace

int cpp_main(int argc, char* argv[]) {
  using quarv::unit_test::callback0;
  quarv::execution_monitor monitor;

  std::cout << "result " << monitor.execute(callback0<int>(returns_seven())) << std::endl;

  // The exception is thrown inside the library and caught here: its type information has to
  // match across the library boundary.
  try {
    monitor.execute(callback0<int>(throws_c_string()));
    std::cout << "no exception" << std::endl;
  } catch (quarv::execution_exception const& e) {
    std::cout << "caught " << static_cast<int>(e.code()) << ": " << e.what() << std::endl;
  }

  if (argc > 1 && std::strcmp(argv[1], "segv") == 0) write_through_null();
  return 0;
}
