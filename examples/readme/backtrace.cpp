// SPDX-License-Identifier: MIT
// backtrace.cpp: after a trapped signal, where it happened, for a caller of execute().
#include <iostream>

#include <quarv/test/backtrace.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>  // operator<< for what()

int write_through_null() {
  int volatile* volatile p = 0;
  *p = 1;
  return 0;
}

int main() {
  quarv::execution_monitor monitor;
  try {
    monitor.execute(write_through_null);
  } catch (quarv::execution_exception const& e) {
    std::cout << e.what() << '\n';
    // null when the report came from an exception; valid until the next report on this thread
    if (quarv::signal_record const* r = quarv::last_signal_record())
      quarv::write_backtrace(std::cerr, *r);  // or write_backtrace(buffer, size, *r)
    return 1;
  }
  return 0;
}
