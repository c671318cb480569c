// SPDX-License-Identifier: MIT
// A shared object of the program's own that calls the monitor, so that a static quarv archive has
// to be linked into it: the archive must be position-independent, thread-local report state
// included.
#include <quarv/test/execution_monitor.hpp>

namespace {

struct throws_int {
  int operator()() const { throw 42; }
};

}  // namespace

// The code of the report for a callback that throws, or -1 if there was none.
__attribute__((visibility("default"))) int plugin_report_code() {
  quarv::execution_monitor monitor;
  try {
    monitor.execute(quarv::unit_test::callback0<int>(throws_int()));
  } catch (quarv::execution_exception const& e) {
    return static_cast<int>(e.code());
  }
  return -1;
}
