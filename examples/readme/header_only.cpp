// SPDX-License-Identifier: MIT
// header_only.cpp: the library compiled into the program instead of linked. This file, and no
// other file of the program, includes the implementation; its main runs cpp_main.
#include <quarv/test/impl/cpp_main.ipp>           // main
#include <quarv/test/impl/execution_monitor.ipp>  // execute() and the signal trap
#include <quarv/test/impl/symbolize.ipp>          // the backtraces' names

#include <cstdlib>
#include <cstring>
#include <stdexcept>

int cpp_main(int argc, char* argv[]) {
  if (argc > 1 && std::strcmp(argv[1], "abort") == 0) std::abort();
  if (argc > 1) throw std::runtime_error(argv[1]);
  return 0;
}
